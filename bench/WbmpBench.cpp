// SPDX-License-Identifier: MIT
// Benchmarks of the WBMP filter, driven by the reference kernel as a host
// drives it, against the peer codecs and the system's floors, all in one
// process on the same files; and of the wbmp tool on a batch of files.
//
// The filter is loaded with dlopen from the lib folder beside this
// program's bin folder (or the file named by WBMP_FILTER) and its three
// entry points are resolved by name, as a host does. This program links the
// kernel and exports its ten host operations for the filter to bind to.
//
// Own options (before Google Benchmark's):
//   --smoke              one iteration of each work on the smallest images,
//                        no goal verdicts
//   --table=FILE         also write the result table (Markdown) to FILE
//   --chart=FILE         also write the table's times for the chart to FILE
//   --tool-only          only the tool as a whole process (start-up, peak
//                        memory), no benchmark
//   --decode-once=WxH    one decode (query and load) of a generated image
//                        of that size, then exit
//   --encode-once=WxH    one encode of a generated image, then exit
//   --repeat=N           with the two above: N decodes or N encodes, for
//                        counting the system calls of one
//   --opened-once        with --decode-once: the file opened once, its
//                        descriptor named for the query and the load
//   --previous=FILE      the RESULTS.md of the previous full run, whose
//                        project figures this run's are compared with
//   --write-image=WxH:FILE  write a generated image to FILE (PBM when FILE
//                        ends in .pbm, otherwise WBMP), then exit
//
// Every work checks its result once (the rows decoded, the file written,
// the dimensions a peer read). The exit status is 1 when the project's
// work, a floor or the tool failed; a peer's failure is listed in the table.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchImages.h"
#include "BenchPeers.h"
#include "BenchPictures.h"
#include "BenchTable.h"
#include "BenchTool.h"
#include "HostKernel.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"

namespace {

using bench::Image;

struct Filter {
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
};

Filter filter;

// The kernel's operations, referenced so that the linker keeps all ten for
// the filter to bind to when it is loaded.
void* const kernelOperations[] = {
    reinterpret_cast<void*>(&hostOpen),       reinterpret_cast<void*>(&hostClose),
    reinterpret_cast<void*>(&hostSeek),       reinterpret_cast<void*>(&hostRead),
    reinterpret_cast<void*>(&hostWrite),      reinterpret_cast<void*>(&hostAlloc),
    reinterpret_cast<void*>(&hostFree),       reinterpret_cast<void*>(&hostFill),
    reinterpret_cast<void*>(&hostSetPalette), reinterpret_cast<void*>(&hostAdjustBitmap),
};

std::string programFolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string text(path);
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

bool loadFilter() {
    benchmark::DoNotOptimize(kernelOperations);
    const char* chosen = getenv("WBMP_FILTER");
    const std::string path = chosen != nullptr && *chosen != 0 ? chosen : programFolder() + "/../lib/wbmp/libwbmpfilter.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(stderr, "cannot load the filter %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    filter.info = reinterpret_cast<FltInfoFunction>(dlsym(library, "fltInfo"));
    filter.load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
    filter.save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
    if (filter.info == nullptr || filter.load == nullptr || filter.save == nullptr) {
        fprintf(stderr, "the filter %s lacks an entry point\n", path.c_str());
        return false;
    }
    return true;
}

// ---- The project's work, as a host does it --------------------------------

// Query on a handle of the host's own, then a load into a bitmap with its
// rows in memory. With `keep` the loaded bitmap is handed over (the caller
// releases it); otherwise it is released here.
bool projectDecode(const char* path, KernelBitmap* keep) {
    const int32_t handle = hostOpen(path, HostOpenReadOnly, HostPermitRead);
    if (handle < 0) return false;
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &info;
    const int32_t queried = filter.info(&query);
    hostClose(handle);
    if (queried != ResultOk) return false;

    KernelBitmap local;
    KernelBitmap* bitmap = keep != nullptr ? keep : &local;
    if (kernelBitmapInit(bitmap, info.width, static_cast<int32_t>(info.height), 1) != ResultOk) return false;
    LoadRequest load;
    kernelPrepareLoadRequest(&load, path, bitmap);
    const int32_t loaded = filter.load(&load);
    if (keep == nullptr || loaded != ResultOk) kernelBitmapRelease(bitmap);
    return loaded == ResultOk;
}

// The same decode by a host that opens the file once: its descriptor,
// named for the kernel, serves both the query and the load.
bool projectDecodeOnce(const char* path, KernelBitmap* keep) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const KernelName name = kernelDescriptorName(fd);
    const bool ok = name.result == ResultOk && projectDecode(name.text, keep);
    kernelForgetName(name.text);
    close(fd);
    return ok;
}

// A save bracketed by the kernel's write report: it succeeded only when
// every byte reached the file, its close included.
bool projectEncode(KernelBitmap* bitmap, const char* path) {
    SaveRequest save;
    kernelPrepareSaveRequest(&save, path, bitmap);
    kernelBeginWriteReport();
    const int32_t saved = filter.save(&save);
    const int written = kernelEndWriteReport();
    return saved == ResultOk && written == 0;
}

// The same save without the report: the kernel buffers only the writes of
// a save inside a report, so this one writes each piece the filter hands
// over as it comes. For the figure without write buffering.
bool projectEncodeUnbuffered(KernelBitmap* bitmap, const char* path) {
    SaveRequest save;
    kernelPrepareSaveRequest(&save, path, bitmap);
    return filter.save(&save) == ResultOk;
}

// ---- The project in memory --------------------------------------------------

// A decode of the file's bytes in memory: the bytes are named for the
// kernel, then queried and loaded under that name as a file would be.
bool projectDecodeMemory(const std::vector<uint8_t>& bytes, KernelBitmap* keep) {
    const KernelName name = kernelMemoryName(bytes.data(), bytes.size());
    if (name.result != ResultOk) return false;
    const bool ok = projectDecode(name.text, keep);
    kernelForgetName(name.text);
    return ok;
}

// An encode into a growable block of the kernel's, taken back afterwards;
// with `copy`, its bytes are kept there.
bool projectEncodeMemory(KernelBitmap* bitmap, std::vector<uint8_t>* copy) {
    const KernelName name = kernelMemorySinkName();
    if (name.result != ResultOk) return false;
    SaveRequest save;
    kernelPrepareSaveRequest(&save, name.text, bitmap);
    bool ok = filter.save(&save) == ResultOk;
    void* bytes = nullptr;
    size_t size = 0;
    ok = kernelTakeMemorySink(name.text, &bytes, &size) == ResultOk && ok;
    if (ok && copy != nullptr) copy->assign(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
    kernelFreeMemory(bytes);
    kernelForgetName(name.text);
    return ok;
}

// A bitmap in memory holding the image's rows, the source of the encodes.
bool bitmapOf(const Image& image, KernelBitmap* bitmap) {
    if (kernelBitmapInit(bitmap, image.width, static_cast<int32_t>(image.height), 1) != ResultOk) return false;
    for (uint32_t r = 0; r < image.height; ++r)
        memcpy(kernelBitmapRow(bitmap, static_cast<int32_t>(r)), &image.rows[size_t{r} * image.rowBytes],
               image.rowBytes);
    return true;
}

bool sameRows(KernelBitmap* bitmap, const Image& image) {
    for (uint32_t r = 0; r < image.height; ++r) {
        const uint8_t* row = kernelBitmapRow(bitmap, static_cast<int32_t>(r));
        if (row == nullptr || memcmp(row, &image.rows[size_t{r} * image.rowBytes], image.rowBytes) != 0) return false;
    }
    return true;
}

// Whether `path` holds a WBMP of the image (any header form, same rows).
bool fileHoldsImage(const std::string& path, const Image& image) {
    std::vector<uint8_t> bytes;
    if (!bench::readFile(path, &bytes) || bytes.size() < image.rows.size()) return false;
    return memcmp(bytes.data() + bytes.size() - image.rows.size(), image.rows.data(), image.rows.size()) == 0;
}

// The file that decode number `i` reads: the image's and its copy by turns.
const char* decodePath(const Image& image, size_t i) {
    return (i % 2 == 0 || image.copyPath.empty() ? image.path : image.copyPath).c_str();
}

// Encodes write a new file each time: the previous one is removed outside
// the timed part, so no encode pays for truncating its predecessor (which
// on ext4 also starts the write-back of the truncated file's pages).
void removeUntimed(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
}

// ---- Floors ---------------------------------------------------------------

// The floor of a decode: the file's bytes read into fresh memory, as a
// decoder's new image takes it, then given back.
bool readFresh(const char* path, size_t size) {
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
    if (buffer == nullptr) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < size) {
        const ssize_t n = read(fd, buffer + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
    free(buffer);
    return done == size;
}

bool writeWhole(const char* path, const uint8_t* bytes, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == size;
}

using bench::runProgram;

// ---- Registration ---------------------------------------------------------

enum class Cost {
    Fast,     // repeated for 7 medians, each at least 0.2 s long
    Slow,     // one iteration, 3 repetitions
    Batch,    // one iteration, 5 repetitions: a batch and its floor move
              // with the file system's other work, more than the rest
    VerySlow  // one iteration, once
};

struct Options {
    bool smoke = false;
    std::string tableFile;
    std::string chartFile;
    bool toolOnly = false;
    std::string decodeOnce;
    std::string encodeOnce;
    std::string writeImage;
    std::string previousFile;
    bool openedOnce = false;
    long repeat = 1;
};

Options options;

benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* b, Cost cost) {
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (options.smoke) return b->Iterations(1)->Repetitions(1);
    switch (cost) {
    case Cost::Fast:
        return b->MinTime(0.2)->Repetitions(7);
    case Cost::Slow:
        return b->Iterations(1)->Repetitions(3);
    case Cost::Batch:
        return b->Iterations(1)->Repetitions(5);
    case Cost::VerySlow:
        return b->Iterations(1)->Repetitions(1);
    }
    return b;
}

void countWork(benchmark::State& state, const Image& image) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * image.height);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.file.size()));
}

std::string failure(const bench::Peer* peer, const std::string& what) {
    std::string text = "the peer's " + what + " failed";
    if (!peer->lastError().empty()) text += ": " + peer->lastError();
    return text;
}

// A peer's decode of the image, from its file or from memory; a decode
// that gives another size than the image's is reported, not timed as success.
void runPeerDecode(benchmark::State& state, bench::Peer* peer, const Image& image, bool fromMemory) {
    uint32_t w = 0, h = 0;
    size_t i = 0;
    for (auto _ : state) {
        const bool decoded = fromMemory ? peer->decodeMemory(image.file.data(), image.file.size(), &w, &h)
                                        : peer->decodeFile(decodePath(image, i++), &w, &h);
        if (!decoded) {
            state.SkipWithError(failure(peer, "decode").c_str());
            break;
        }
    }
    if (w != image.width || h != image.height)
        state.SkipWithError(("the peer read " + std::to_string(w) + "x" + std::to_string(h)).c_str());
    countWork(state, image);
}

// The peer's source for encodes, read from the image's file; an encode of a
// source read wrongly would time other work.
bool preparePeerEncode(benchmark::State& state, bench::Peer* peer, const Image& image) {
    uint32_t w = 0, h = 0;
    if (!peer->prepareEncode(image.path, &w, &h)) {
        state.SkipWithError(failure(peer, "decode of the source").c_str());
        return false;
    }
    if (w != image.width || h != image.height) {
        peer->releaseEncode();
        state.SkipWithError(("the peer read the source as " + std::to_string(w) + "x" + std::to_string(h)).c_str());
        return false;
    }
    return true;
}

// The project's decode from memory and encode to memory, each checked once.
void registerProjectMemory(const Image* image) {
    using bench::benchName;
    configure(benchmark::RegisterBenchmark(benchName("decode_mem", image->name, "project").c_str(),
                                           [image](benchmark::State& state) {
                                               KernelBitmap check;
                                               if (!projectDecodeMemory(image->file, &check)) {
                                                   state.SkipWithError("the project's decode failed");
                                                   return;
                                               }
                                               const bool same = sameRows(&check, *image);
                                               kernelBitmapRelease(&check);
                                               if (!same) {
                                                   state.SkipWithError("the project decoded other rows");
                                                   return;
                                               }
                                               for (auto _ : state) {
                                                   if (!projectDecodeMemory(image->file, nullptr)) {
                                                       state.SkipWithError("the project's decode failed");
                                                       break;
                                                   }
                                               }
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    configure(benchmark::RegisterBenchmark(benchName("encode_mem", image->name, "project").c_str(),
                                           [image](benchmark::State& state) {
                                               KernelBitmap source;
                                               if (!bitmapOf(*image, &source)) {
                                                   state.SkipWithError("no memory for the source bitmap");
                                                   return;
                                               }
                                               std::vector<uint8_t> bytes;
                                               std::string why;
                                               if (!projectEncodeMemory(&source, &bytes) ||
                                                   !bench::isWbmpOf(bytes, *image, &why)) {
                                                   kernelBitmapRelease(&source);
                                                   state.SkipWithError(("the project's encode failed " + why).c_str());
                                                   return;
                                               }
                                               for (auto _ : state) {
                                                   if (!projectEncodeMemory(&source, nullptr)) {
                                                       state.SkipWithError("the project's encode failed");
                                                       break;
                                                   }
                                               }
                                               kernelBitmapRelease(&source);
                                               countWork(state, *image);
                                           }),
              Cost::Fast);
}

// A peer's encode that is not a WBMP of the image keeps its time in the
// table, marked ‡, with a note that says what is wrong with it.
void checkPeerOutput(benchmark::State& state, const bench::Peer* peer, const Image& image,
                     const std::vector<uint8_t>& bytes, const char* where, std::vector<std::string>* notes) {
    std::string why;
    if (bench::isWbmpOf(bytes, image, &why)) return;
    state.counters["wrong_output"] = 1;
    const std::string note =
        "‡ " + std::string(peer->title()) + "'s encode of " + image.name + " " + where + " writes " + why + ".";
    if (std::find(notes->begin(), notes->end(), note) == notes->end()) notes->push_back(note);
}

bool isLarge(const Image& image) {
    return image.rows.size() > (1u << 20) || image.height > 100000;
}

void registerImage(const Image* image, const std::string& folder, bench::Peer* const* peerList, size_t peerCount,
                   std::vector<std::string>* notes) {
    using bench::benchName;
    const std::string& id = image->name;
    const std::string out = folder + "/out-" + id;

    configure(benchmark::RegisterBenchmark(benchName("decode_disk", id, "project").c_str(),
                                           [image](benchmark::State& state) {
                                               KernelBitmap check;
                                               if (!projectDecode(image->path.c_str(), &check)) {
                                                   state.SkipWithError("the project's decode failed");
                                                   return;
                                               }
                                               const bool same = sameRows(&check, *image);
                                               kernelBitmapRelease(&check);
                                               if (!same) {
                                                   state.SkipWithError("the project decoded other rows");
                                                   return;
                                               }
                                               size_t i = 0;
                                               for (auto _ : state) {
                                                   if (!projectDecode(decodePath(*image, i++), nullptr)) {
                                                       state.SkipWithError("the project's decode failed");
                                                       break;
                                                   }
                                               }
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    configure(benchmark::RegisterBenchmark(benchName("encode_disk", id, "project").c_str(),
                                           [image, out](benchmark::State& state) {
                                               KernelBitmap source;
                                               if (!bitmapOf(*image, &source)) {
                                                   state.SkipWithError("no memory for the source bitmap");
                                                   return;
                                               }
                                               const std::string path = out + "-project.wbmp";
                                               for (auto _ : state) {
                                                   removeUntimed(state, path);
                                                   if (!projectEncode(&source, path.c_str())) {
                                                       state.SkipWithError("the project's encode failed");
                                                       break;
                                                   }
                                               }
                                               kernelBitmapRelease(&source);
                                               std::vector<uint8_t> written;
                                               std::string why;
                                               if (!bench::readFile(path, &written) ||
                                                   !bench::isWbmpOf(written, *image, &why))
                                                   state.SkipWithError(("the project wrote " + why).c_str());
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    configure(benchmark::RegisterBenchmark(benchName("decode_once", id, "project").c_str(),
                                           [image](benchmark::State& state) {
                                               KernelBitmap check;
                                               if (!projectDecodeOnce(image->path.c_str(), &check)) {
                                                   state.SkipWithError("the project's decode failed");
                                                   return;
                                               }
                                               const bool same = sameRows(&check, *image);
                                               kernelBitmapRelease(&check);
                                               if (!same) {
                                                   state.SkipWithError("the project decoded other rows");
                                                   return;
                                               }
                                               size_t i = 0;
                                               for (auto _ : state) {
                                                   if (!projectDecodeOnce(decodePath(*image, i++), nullptr)) {
                                                       state.SkipWithError("the project's decode failed");
                                                       break;
                                                   }
                                               }
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    configure(benchmark::RegisterBenchmark(benchName("encode_disk", id, "project-unbuffered").c_str(),
                                           [image, out](benchmark::State& state) {
                                               KernelBitmap source;
                                               if (!bitmapOf(*image, &source)) {
                                                   state.SkipWithError("no memory for the source bitmap");
                                                   return;
                                               }
                                               const std::string path = out + "-unbuffered.wbmp";
                                               for (auto _ : state) {
                                                   removeUntimed(state, path);
                                                   if (!projectEncodeUnbuffered(&source, path.c_str())) {
                                                       state.SkipWithError("the project's encode failed");
                                                       break;
                                                   }
                                               }
                                               kernelBitmapRelease(&source);
                                               std::vector<uint8_t> written;
                                               std::string why;
                                               if (!bench::readFile(path, &written) ||
                                                   !bench::isWbmpOf(written, *image, &why))
                                                   state.SkipWithError(("the project wrote " + why).c_str());
                                               countWork(state, *image);
                                           }),
              // One write per row: 4,000,000 of them take seconds.
              image->height > 100000 ? Cost::VerySlow : isLarge(*image) ? Cost::Slow : Cost::Fast);

    registerProjectMemory(image);

    configure(benchmark::RegisterBenchmark(benchName("floor_read", id, "floor").c_str(),
                                           [image](benchmark::State& state) {
                                               size_t i = 0;
                                               for (auto _ : state) {
                                                   if (!readFresh(decodePath(*image, i++), image->file.size())) {
                                                       state.SkipWithError("read failed");
                                                       break;
                                                   }
                                               }
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    configure(benchmark::RegisterBenchmark(benchName("floor_write", id, "floor").c_str(),
                                           [image, out](benchmark::State& state) {
                                               const std::string path = out + "-floor.wbmp";
                                               for (auto _ : state) {
                                                   removeUntimed(state, path);
                                                   if (!writeWhole(path.c_str(), image->file.data(),
                                                                   image->file.size())) {
                                                       state.SkipWithError("write failed");
                                                       break;
                                                   }
                                               }
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    // The floor in memory: the rows copied into fresh memory, as a decode's
    // new image or an encode's growing block takes it.
    configure(benchmark::RegisterBenchmark(benchName("floor_memcpy", id, "floor").c_str(),
                                           [image](benchmark::State& state) {
                                               for (auto _ : state) {
                                                   void* target = malloc(image->rows.size());
                                                   if (target == nullptr) {
                                                       state.SkipWithError("no memory");
                                                       break;
                                                   }
                                                   memcpy(target, image->rows.data(), image->rows.size());
                                                   benchmark::DoNotOptimize(target);
                                                   benchmark::ClobberMemory();
                                                   free(target);
                                               }
                                               countWork(state, *image);
                                           }),
              Cost::Fast);

    const bool largeSquare = image->width >= 16384 && image->height >= 16384;
    for (size_t p = 0; p < peerCount; ++p) {
        bench::Peer* peer = peerList[p];
        const std::string skipDecode = peer->skipReason(image->width, image->height, false);
        const std::string skipEncode = peer->skipReason(image->width, image->height, true);
        for (const std::string* skip : {&skipDecode, &skipEncode})
            if (!skip->empty() && std::find(notes->begin(), notes->end(), *skip) == notes->end())
                notes->push_back(*skip);
        const bool slowPeer = std::string(peer->name()) != "freeimage";
        const Cost decodeCost = slowPeer && isLarge(*image) ? Cost::Slow : Cost::Fast;
        Cost encodeCost = decodeCost;
        // ImageMagick takes the better part of a minute per encode here.
        if (std::string(peer->name()) == "imagemagick" && largeSquare) {
            encodeCost = Cost::VerySlow;
            notes->push_back("ImageMagick's encode of " + id + " runs once (one iteration, one repetition).");
        }

        if (skipDecode.empty()) {
            configure(benchmark::RegisterBenchmark(benchName("decode_disk", id, peer->name()).c_str(),
                                                   [image, peer](benchmark::State& state) {
                                                       runPeerDecode(state, peer, *image, false);
                                                   }),
                      decodeCost);

            configure(benchmark::RegisterBenchmark(benchName("decode_mem", id, peer->name()).c_str(),
                                                   [image, peer](benchmark::State& state) {
                                                       runPeerDecode(state, peer, *image, true);
                                                   }),
                      decodeCost);
        }
        if (skipEncode.empty()) {
            configure(benchmark::RegisterBenchmark(benchName("encode_disk", id, peer->name()).c_str(),
                                                   [image, peer, out, notes](benchmark::State& state) {
                                                       if (!preparePeerEncode(state, peer, *image)) return;
                                                       const std::string path = out + "-" + peer->name() + ".wbmp";
                                                       bool encoded = true;
                                                       for (auto _ : state) {
                                                           removeUntimed(state, path);
                                                           if (!peer->encodeFile(path)) {
                                                               state.SkipWithError("the peer's encode failed");
                                                               encoded = false;
                                                               break;
                                                           }
                                                       }
                                                       peer->releaseEncode();
                                                       std::vector<uint8_t> written;
                                                       if (encoded && bench::readFile(path, &written))
                                                           checkPeerOutput(state, peer, *image, written, "to a file", notes);
                                                       countWork(state, *image);
                                                   }),
                      encodeCost);

            configure(benchmark::RegisterBenchmark(benchName("encode_mem", id, peer->name()).c_str(),
                                                   [image, peer, notes](benchmark::State& state) {
                                                       if (!preparePeerEncode(state, peer, *image)) return;
                                                       size_t size = 0;
                                                       // The bytes of one encode, kept outside the timed loop.
                                                       std::vector<uint8_t> bytes;
                                                       if (!peer->encodeMemory(&size, &bytes)) {
                                                           peer->releaseEncode();
                                                           state.SkipWithError("the peer's encode failed");
                                                           return;
                                                       }
                                                       checkPeerOutput(state, peer, *image, bytes, "to memory", notes);
                                                       for (auto _ : state) {
                                                           if (!peer->encodeMemory(&size, nullptr)) {
                                                               state.SkipWithError("the peer's encode failed");
                                                               break;
                                                           }
                                                       }
                                                       peer->releaseEncode();
                                                       countWork(state, *image);
                                                   }),
                      encodeCost);
        }
    }
}

// A batch of copies of one small image, decoded and encoded by the tool.
struct Batch {
    std::string tool;
    const Image* image = nullptr;
    std::string folder;
    int files = 0;
    bool prepared = false;
    bool usable = false;
    std::vector<std::string> wbmpFiles;
    std::vector<std::string> pbmFiles;
    std::string decodeOut;
    std::string encodeOut;
};

// Writes the batch's files when the first batch benchmark runs, so that a
// run without the batch does not pay for them.
bool prepareBatch(Batch* batch) {
    if (batch->prepared) return batch->usable;
    batch->prepared = true;
    const Image& image = *batch->image;
    const std::string& folder = batch->folder;
    const int files = batch->files;
    const std::string in = folder + "/batch";
    batch->decodeOut = folder + "/batch-decoded";
    batch->encodeOut = folder + "/batch-encoded";
    if (mkdir(in.c_str(), 0755) != 0 || mkdir(batch->decodeOut.c_str(), 0755) != 0 ||
        mkdir(batch->encodeOut.c_str(), 0755) != 0)
        return false;
    const std::vector<uint8_t> pbm = bench::pbmOf(image);
    for (int i = 0; i < files; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%05d", i);
        batch->wbmpFiles.push_back(in + name + ".wbmp");
        batch->pbmFiles.push_back(in + name + ".pbm");
        if (!bench::writeFile(batch->wbmpFiles.back(), image.file) || !bench::writeFile(batch->pbmFiles.back(), pbm))
            return false;
    }
    batch->usable = true;
    return true;
}

// Each batch starts on a file system with nothing left to write back, so
// that no batch (or floor) pays for the writes of the work before it.
void syncUntimed(benchmark::State& state, const std::string& folder) {
    state.PauseTiming();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    state.ResumeTiming();
}

// The floor of each batch, with the bytes of the batch's outputs (PBM for
// the decode, WBMP for the encode), on as many threads as the batch's jobs,
// into a folder of its own. The groups are the tool's: 64 outputs a job.
void registerBatchFloor(Batch* batch, const std::string& id, const std::vector<int>& jobList) {
    for (int jobs : jobList) {
        for (int encode = 0; encode < 2; ++encode) {
            const std::string work = encode ? "floor_batch_encode" : "floor_batch_decode";
            configure(benchmark::RegisterBenchmark(
                          bench::benchName(work, id, "jobs:" + std::to_string(jobs)).c_str(),
                          [batch, encode, work, jobs](benchmark::State& state) {
                              const std::vector<uint8_t> bytes =
                                  encode ? batch->image->file : bench::pbmOf(*batch->image);
                              const std::string folder = batch->folder + "/" + work;
                              if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                                  state.SkipWithError("the floor's folder could not be made");
                                  return;
                              }
                              for (auto _ : state) {
                                  syncUntimed(state, folder);
                                  if (!bench::writeBatchFloor(folder, bytes, batch->files, jobs, 64)) {
                                      state.SkipWithError("the floor's writes failed");
                                      break;
                                  }
                              }
                              state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch->files);
                          }),
                      Cost::Batch);
        }
    }
}

void registerBatch(Batch* batch, const std::string& id, const std::vector<int>& jobList) {
    for (int jobs : jobList) {
        for (int encode = 0; encode < 2; ++encode) {
            const std::string work = encode ? "batch_encode" : "batch_decode";
            configure(benchmark::RegisterBenchmark(
                          bench::benchName(work, id, "jobs:" + std::to_string(jobs)).c_str(),
                          [batch, jobs, encode](benchmark::State& state) {
                              if (!prepareBatch(batch)) {
                                  state.SkipWithError("the batch's files could not be written");
                                  return;
                              }
                              // Decoded files are written as PBM: the batch measures the WBMP
                              // side, not PNG's compression.
                              std::vector<std::string> arguments = {batch->tool};
                              if (encode)
                                  arguments.insert(arguments.end(), {"encode", "--out-dir", batch->encodeOut});
                              else
                                  arguments.insert(arguments.end(),
                                                   {"decode", "--format", "pbm", "--out-dir", batch->decodeOut});
                              arguments.insert(arguments.end(), {"--jobs", std::to_string(jobs)});
                              const std::vector<std::string>& inputs = encode ? batch->pbmFiles : batch->wbmpFiles;
                              arguments.insert(arguments.end(), inputs.begin(), inputs.end());
                              for (auto _ : state) {
                                  syncUntimed(state, batch->folder);
                                  if (!runProgram(arguments)) {
                                      state.SkipWithError("the tool failed");
                                      break;
                                  }
                              }
                              state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                                                      static_cast<int64_t>(inputs.size()));
                          }),
                      Cost::Batch);
        }
    }
}

// `wbmp decode IMAGE.wbmp -` against netpbm's `wbmptopbm IMAGE.wbmp`, both
// writing the PBM to /dev/null, and the tool's variants without its start-up
// choices: on the shared kernel and C++ runtime, and with libpng, libchafa
// or libvips linked in instead of loaded on first use. All run by turns;
// the medians go to the table.
void measureStartup(const Image* image, bench::TableReporter* reporter, bench::TableInput* input) {
    const std::string tool = programFolder() + "/wbmp";
    const std::string netpbm = bench::findProgram("wbmptopbm");
    if (access(tool.c_str(), X_OK) != 0) {
        input->startupMissing = "the wbmp tool was not built";
        return;
    }
    if (netpbm.empty()) {
        input->startupMissing = "netpbm's wbmptopbm is not installed";
        return;
    }
    struct Run {
        std::string name;
        std::vector<std::string> arguments;
    };
    const std::string& in = image->path;
    std::vector<Run> runs = {
        {bench::benchName("startup", image->name, "project"), {tool, "decode", in, "-"}},
        {bench::benchName("startup", image->name, "netpbm"), {netpbm, in}},
    };
    const std::string shared = programFolder() + "/wbmp-shared-runtime";
    if (access(shared.c_str(), X_OK) == 0)
        runs.push_back({bench::benchName("startup", image->name, "shared-runtime"), {shared, "decode", in, "-"}});
    // Each module's variant on the PBM decode, which needs no module, and on
    // the command that loads the module (but libvips, which would need a
    // picture of another format).
    for (const char* module : {"png", "show", "vips"}) {
        const std::string linked = programFolder() + "/wbmp-linked-" + module;
        if (access(linked.c_str(), X_OK) != 0) continue;
        const std::string who = std::string("linked-") + module;
        runs.push_back({bench::benchName("startup", image->name, who), {linked, "decode", in, "-"}});
        if (std::string(module) == "png") {
            runs.push_back({bench::benchName("startup_png", image->name, "project"),
                            {tool, "decode", "--format", "png", in, "-"}});
            runs.push_back({bench::benchName("startup_png", image->name, who),
                            {linked, "decode", "--format", "png", in, "-"}});
        } else if (std::string(module) == "show") {
            runs.push_back({bench::benchName("startup_show", image->name, "project"), {tool, "show", in}});
            runs.push_back({bench::benchName("startup_show", image->name, who), {linked, "show", in}});
        }
    }
    const int rounds = options.smoke ? 5 : 301;
    std::vector<std::vector<std::string>> programs;
    for (const Run& run : runs) programs.push_back(run.arguments);
    std::vector<std::vector<double>> times;
    if (!bench::alternateRuns(programs, rounds, &times)) {
        reporter->fail(runs.front().name, "a run of the tool, a variant of it or wbmptopbm failed");
    } else {
        for (size_t i = 0; i < runs.size(); ++i) reporter->add(runs[i].name, times[i]);
    }
    input->startupImage = image->name;
    input->startupRuns = rounds;
}

// The tool's peak memory on the large image: decode to PBM and to PNG, and
// encode from PBM.
void measurePeakMemory(const Image* big, const std::string& folder, bench::TableInput* input) {
    const std::string tool = programFolder() + "/wbmp";
    if (big == nullptr) {
        input->peakMissing = options.smoke ? "not measured with --smoke" : "no 16384×16384 image in this run";
        return;
    }
    if (access(tool.c_str(), X_OK) != 0) {
        input->peakMissing = "the wbmp tool was not built";
        return;
    }
    const std::string pbm = folder + "/peak-in.pbm";
    if (!bench::writeFile(pbm, bench::pbmOf(*big))) {
        input->peakMissing = "the PBM source could not be written";
        return;
    }
    struct Run {
        const char* shown;
        std::vector<std::string> arguments;
    };
    const Run runs[] = {
        {"wbmp decode IN.wbmp OUT.pbm", {tool, "decode", big->path, folder + "/peak-out.pbm"}},
        {"wbmp decode IN.wbmp OUT.png", {tool, "decode", big->path, folder + "/peak-out.png"}},
        {"wbmp encode IN.pbm OUT.wbmp", {tool, "encode", pbm, folder + "/peak-out.wbmp"}},
    };
    for (const Run& run : runs) {
        std::string why;
        const long kib = bench::peakMemoryOf(run.arguments, folder + "/peak-time.txt", &why);
        if (kib == 0 && why.find("/usr/bin/time") != std::string::npos) {
            input->peakMissing = why;
            input->peaks.clear();
            break;
        }
        input->peaks.push_back({run.shown, kib, why});
    }
    input->peakImage = big->name;
    for (const char* name : {"/peak-in.pbm", "/peak-out.pbm", "/peak-out.png", "/peak-out.wbmp"})
        unlink((folder + name).c_str());
}

bool parseOptions(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            options.smoke = true;
        else if (a.rfind("--table=", 0) == 0)
            options.tableFile = a.substr(8);
        else if (a == "--tool-only")
            options.toolOnly = true;
        else if (a.rfind("--chart=", 0) == 0)
            options.chartFile = a.substr(8);
        else if (a.rfind("--decode-once=", 0) == 0)
            options.decodeOnce = a.substr(14);
        else if (a.rfind("--encode-once=", 0) == 0)
            options.encodeOnce = a.substr(14);
        else if (a.rfind("--write-image=", 0) == 0)
            options.writeImage = a.substr(14);
        else if (a == "--opened-once")
            options.openedOnce = true;
        else if (a.rfind("--previous=", 0) == 0)
            options.previousFile = a.substr(11);
        else if (a.rfind("--repeat=", 0) == 0)
            options.repeat = std::max(1L, std::atol(a.c_str() + 9));
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    argv[kept] = nullptr;
    return true;
}

// "WxH" as a width and a height.
bool parseSize(const std::string& text, uint32_t* width, uint32_t* height) {
    unsigned long w = 0, h = 0;
    char extra = 0;
    if (sscanf(text.c_str(), "%lux%lu%c", &w, &h, &extra) != 2 || w == 0 || h == 0 || w > UINT32_MAX ||
        h > INT32_MAX)
        return false;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

// Decodes or encodes one generated image `repeat` times, for counting the
// system calls of one decode or encode (the difference of two counts).
int runOnce() {
    const bool decode = !options.decodeOnce.empty();
    uint32_t width = 0, height = 0;
    if (!parseSize(decode ? options.decodeOnce : options.encodeOnce, &width, &height)) {
        fprintf(stderr, "give the image as WIDTHxHEIGHT\n");
        return 2;
    }
    bench::TempDir folder;
    Image image = bench::makeImage(width, height, width ^ height);
    image.path = folder.file("image.wbmp");
    image.copyPath = folder.file("image-copy.wbmp");
    if (!bench::writeFile(image.path, image.file) || !bench::writeFile(image.copyPath, image.file)) return 2;
    bool ok = true;
    if (decode) {
        for (long i = 0; i < options.repeat && ok; ++i)
            ok = options.openedOnce ? projectDecodeOnce(decodePath(image, i), nullptr)
                                    : projectDecode(decodePath(image, i), nullptr);
    } else {
        KernelBitmap bitmap;
        if (!bitmapOf(image, &bitmap)) return 2;
        const std::string out = folder.file("encoded.wbmp");
        for (long i = 0; i < options.repeat && ok; ++i) ok = projectEncode(&bitmap, out.c_str());
        kernelBitmapRelease(&bitmap);
        ok = ok && fileHoldsImage(out, image);
    }
    fprintf(stderr, "%ld %s of %s: %s\n", options.repeat, decode ? "decodes" : "encodes", image.name.c_str(),
            ok ? "ok" : "failed");
    return ok ? 0 : 1;
}

// Writes a generated image as WBMP, or as PBM when the name ends in .pbm.
int writeImage() {
    const size_t colon = options.writeImage.find(':');
    uint32_t width = 0, height = 0;
    if (colon == std::string::npos || !parseSize(options.writeImage.substr(0, colon), &width, &height)) {
        fprintf(stderr, "give --write-image=WIDTHxHEIGHT:FILE\n");
        return 2;
    }
    const std::string path = options.writeImage.substr(colon + 1);
    const Image image = bench::makeImage(width, height, width ^ height);
    const bool pbm = path.size() > 4 && path.compare(path.size() - 4, 4, ".pbm") == 0;
    if (!bench::writeFile(path, pbm ? bench::pbmOf(image) : image.file)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    parseOptions(&argc, argv);
    if (!options.writeImage.empty()) return writeImage();
    if (!loadFilter()) return 2;
    if (!options.decodeOnce.empty() || !options.encodeOnce.empty()) return runOnce();

    int status = 0;
    {
        bench::TempDir folder;
        bench::startPeers(folder.path());
        std::vector<std::unique_ptr<Image>> images;
        const std::pair<uint32_t, uint32_t> sizes[] = {
            {96, 65}, {100, 50}, {16384, 16384}, {8, 4000000}, {4000000, 1}};
        for (const auto& size : sizes) {
            if (options.smoke && size.first * uint64_t{size.second} > 10000) continue;
            images.emplace_back(new Image(bench::makeImage(size.first, size.second, size.first ^ size.second)));
            Image& image = *images.back();
            image.path = folder.file(image.name + ".wbmp");
            image.copyPath = folder.file(image.name + "-copy.wbmp");
            if (!bench::writeFile(image.path, image.file) || !bench::writeFile(image.copyPath, image.file)) {
                fprintf(stderr, "cannot write %s\n", image.path.c_str());
                return 2;
            }
        }

        std::vector<std::unique_ptr<bench::Peer>> peers = bench::peers();
        std::vector<bench::Peer*> peerList;
        for (auto& p : peers) peerList.push_back(p.get());

        bench::TableInput input;
        input.tempFolder = folder.path();
        std::vector<uint8_t> previous;
        if (!options.previousFile.empty() && bench::readFile(options.previousFile, &previous))
            input.previous = bench::readPreviousFigures(std::string(previous.begin(), previous.end()));
        for (const auto& image : images) {
            input.images.push_back(image->name);
            registerImage(image.get(), folder.path(), peerList.data(), peerList.size(), &input.notes);
        }
        for (bench::Peer* peer : peerList) input.peers.push_back({peer->name(), peer->title()});
        input.missingPeers = bench::missingPeers();
        for (const std::string& note : bench::peerNotes()) input.notes.push_back(note);

        // The batch: the tool beside this program, on 1, 2, 4, 8 and all cores.
        input.cores = static_cast<int>(std::thread::hardware_concurrency());
        Batch batch;
        batch.tool = programFolder() + "/wbmp";
        const int files = options.smoke ? 100 : 10000;
        if (access(batch.tool.c_str(), X_OK) != 0) {
            input.notes.push_back("The wbmp tool was not built: no batch.");
        } else {
            batch.image = images.front().get();
            batch.folder = folder.path();
            batch.files = files;
            // 1, 2, 4 and 8 jobs, and every core where there are more.
            std::vector<int> jobList = {1, 2};
            if (!options.smoke) {
                jobList.insert(jobList.end(), {4, 8});
                if (input.cores > 8) jobList.push_back(input.cores);
            }
            input.batchImage = images.front()->name;
            input.batchJobs = jobList;
            input.batchFiles = files;
            registerBatch(&batch, input.batchImage, jobList);
            registerBatchFloor(&batch, input.batchImage, jobList);
        }

        bool filtered = false;
        for (int i = 1; i < argc; ++i) filtered = filtered || strncmp(argv[i], "--benchmark_filter", 18) == 0;
        benchmark::Initialize(&argc, argv);
        bench::TableReporter reporter;
        if (!options.toolOnly) benchmark::RunSpecifiedBenchmarks(&reporter);
        // The tool as a whole process, unless only some benchmarks were asked for.
        if (filtered) {
            input.startupMissing = input.peakMissing = "not measured (a benchmark filter was given)";
        } else {
            measureStartup(images.front().get(), &reporter, &input);
            const Image* big = nullptr;
            for (const auto& image : images)
                if (image->name == "16384x16384") big = image.get();
            measurePeakMemory(big, folder.path(), &input);
            for (const bench::PeakMemory& peak : input.peaks)
                if (peak.kib == 0) {
                    fprintf(stderr, "%s: %s\n", peak.command.c_str(), peak.why.c_str());
                    status = 1;
                }
        }
        // Photos through the tool, against convert and vipsthumbnail.
        const std::string pictures =
            filtered ? std::string() : bench::measurePictures(programFolder() + "/wbmp", folder.path(), options.smoke);
        // One iteration on the smallest images says nothing about the goals,
        // so a smoke run shows no verdicts.
        const std::string table =
            bench::makeTable(reporter, input) + "\nEach optimisation that remains, with it and without it in this run:\n\n" +
            bench::makeWithAndWithout(reporter, input) + "\n" +
            (options.smoke ? std::string("Goals: judged by a full run only (bench/run without --smoke).\n")
                           : bench::makeGoals(reporter, input)) +
            pictures;
        printf("\n%s", table.c_str());
        if (!options.tableFile.empty() &&
            !bench::writeFile(options.tableFile, std::vector<uint8_t>(table.begin(), table.end()))) {
            fprintf(stderr, "cannot write %s\n", options.tableFile.c_str());
            status = 1;
        }
        const std::string chart = bench::makeChartData(reporter, input);
        if (!options.chartFile.empty() &&
            !bench::writeFile(options.chartFile, std::vector<uint8_t>(chart.begin(), chart.end()))) {
            fprintf(stderr, "cannot write %s\n", options.chartFile.c_str());
            status = 1;
        }
        // A wrong result of the project's own work (or of the tool, or a
        // floor) fails the run; a peer's failure is only reported.
        for (const auto& entry : reporter.all()) {
            const std::string& name = entry.first;
            const bool own = name.find("/project") != std::string::npos || name.rfind("floor_", 0) == 0 ||
                             name.rfind("batch_", 0) == 0;
            if (own && entry.second.failed) {
                fprintf(stderr, "%s: %s\n", name.c_str(), entry.second.message.c_str());
                status = 1;
            }
        }
        benchmark::Shutdown();
        peers.clear();
    }
    bench::stopPeers();
    return status;
}
