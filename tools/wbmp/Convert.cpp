// SPDX-License-Identifier: MIT
#include "Convert.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "HostKernel.h"
#include "ImageKind.h"
#include "Luminance.h"
#include "ImageSource.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Png.h"
#include "Pnm.h"
#include "WbmpCheck.h"
#include "WbmpKernel.h"
#include "WbmpKernelFiles.h"

namespace wbmptool {

namespace {

size_t bytesForWidth(uint32_t width) {
    return width / 8 + (width % 8 != 0);
}

uint8_t lastByteMask(uint32_t width) {
    return width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFFu << (8 - width % 8));
}

std::string countOfBytes(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The lengths of row that the filter reads for `width`: the data behind the
// header, divided by the height, must round up to the row's length in host
// memory (padded to 4 bytes), so rows of that length or up to 3 bytes less
// (at least 1).
void lenientRowRange(uint32_t width, uint64_t& fewest, uint64_t& most) {
    most = (uint64_t{width} + 31) / 32 * 4;
    fewest = most > 3 ? most - 3 : 1;
}

// Whether the filter reads files of this size at all: their rows in memory
// must fit its 32-bit sums.
bool filterHoldsSize(uint32_t width, uint32_t height) {
    const uint64_t stride = (uint64_t{width} + 31) / 32 * 4;
    return uint64_t{width} + 31 <= std::numeric_limits<uint32_t>::max() &&
           stride * height <= std::numeric_limits<uint32_t>::max();
}

// Why --lenient cannot read a file of `width` x `height` pixels whose rows
// would be `rows` bytes: the filter reads none of a size whose rows in
// memory do not fit its 32-bit sums, else only rows of its range.
std::string lenientCannot(uint32_t width, uint32_t height, const std::string& rows) {
    uint64_t fewest = 0;
    uint64_t most = 0;
    lenientRowRange(width, fewest, most);
    if (!filterHoldsSize(width, height))
        return "the filter reads no file of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return "the filter reads no file whose rows would be " + rows + " (for a width of " + std::to_string(width) +
           " it reads rows of " + (fewest == most ? countOfBytes(most) : std::to_string(fewest) + " to " + countOfBytes(most)) +
           ")";
}

// A WBMP input held open by the tool for its query and its load: opened
// once, examined through its descriptor, and handed to the filter under a
// kernel name for that descriptor, so both read this very file whatever
// happens to its path meanwhile. A stream (a pipe, a FIFO, a device) is
// read whole first and handed over under a kernel name for its bytes.
struct HeldInput {
    int fd = -1;
    struct stat opened;  // at the open, to tell a rewrite during the load
    char name[KernelNameBytes] = {0};
    bool named = false;
    bool fromStream = false;
    StreamBytes stream;

    HeldInput() = default;
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    ~HeldInput() {
        if (named) kernelForgetName(name);
        if (fd >= 0) close(fd);
    }
};

// What the filter's "not a WBMP image" means: what the first bytes are,
// where they tell, else for a WBMP header of `width` x `height` pixels
// (`sized`) why no host holds that size, else the filter's sentence.
std::string badFormatReason(const unsigned char* bytes, size_t length, bool sized = false, uint32_t width = 0,
                            uint32_t height = 0) {
    std::string reason = notWbmpReason(bytes, length);
    WbmpVerdict size;
    if (reason.empty() && sized && wbmpJudgeRows(width, height, 0, &size) == WbmpFileUnread) reason = size.text;
    return reason.empty() ? describeLoadResult(ErrorBadFormat, 0) : reason;
}

std::string badFormatReason(int fd, bool sized = false, uint32_t width = 0, uint32_t height = 0) {
    unsigned char head[kImageKindBytes];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    return badFormatReason(head, got > 0 ? static_cast<size_t>(got) : 0, sized, width, height);
}

// Whether the bytes at the start of `fd` read as a WBMP type 0 header with
// a width and a height (what a file of 2 GiB or more could be).
bool looksLikeWbmp(int fd) {
    uint8_t head[12];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < 4 || head[0] != 0 || head[1] != 0) return false;
    ssize_t at = 2;
    for (int field = 0; field < 2; ++field) {
        uint64_t value = 0;
        int length = 0;
        for (;;) {
            if (at >= got || ++length > 5) return false;
            const uint8_t byte = head[at++];
            value = value << 7 | (byte & 0x7F);
            if ((byte & 0x80) == 0) break;
        }
        if (value == 0) return false;
    }
    return true;
}

// A stream's bytes, read whole and named for the filter. A terminal is
// refused rather than waited on: nobody types a WBMP image.
bool holdStream(const std::string& path, HeldInput& held, std::string& reason, const WbmpReadOptions& options) {
    if (isatty(held.fd)) {
        reason = path == "-" ? "standard input is a terminal: pipe a WBMP image in, or name a file"
                             : "is a terminal: pipe a WBMP image in, or name a file";
        return false;
    }
    if (!readWbmpStream(held.fd, kMaxWbmpFileBytes, held.stream, reason, options)) return false;
    if (held.stream.size == 0) {
        reason = isNamedFifo(held.fd, held.opened) ? kEmptyFifo
                 : path == "-"                          ? "standard input is empty"
                                                        : "the file is empty";
        return false;
    }
    const KernelName name = kernelMemoryName(held.stream.data, held.stream.size);
    std::memcpy(held.name, name.text, sizeof held.name);
    if (name.result != ResultOk) {
        reason = describeLoadResult(ErrorNoMemory, 0);
        return false;
    }
    held.named = true;
    held.fromStream = true;
    return true;
}

// Opens first, then checks what was opened: non-blocking, so a FIFO put
// in the file's place does not hold the open until a writer comes (without
// one the read ends at once).
bool holdInput(const std::string& path, HeldInput& held, std::string& reason, const WbmpReadOptions& options) {
    // "-" is standard input, read from where it stands.
    held.fd = path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)
                          : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (held.fd < 0) {
        reason = describeLoadResult(ErrorOpenRead, errno);
        return false;
    }
    if (fstat(held.fd, &held.opened) != 0) {
        reason = "cannot read the file: " + systemError(errno);
        return false;
    }
    if (S_ISDIR(held.opened.st_mode)) {
        reason = "is a directory, not a file";
        return false;
    }
    if (!S_ISREG(held.opened.st_mode)) return holdStream(path, held, reason, options);
    if (held.opened.st_size == 0) {
        reason = path == "-" ? "standard input is empty" : "the file is empty";
        return false;
    }
    // The kernel's positions stop below 2 GiB, so such a file has no length
    // there; say so rather than let it look damaged.
    if (held.opened.st_size > std::numeric_limits<int32_t>::max()) {
        reason = looksLikeWbmp(held.fd) ? "files of 2 GiB or more are not supported" : badFormatReason(held.fd);
        return false;
    }
    const KernelName name = kernelDescriptorName(held.fd);
    std::memcpy(held.name, name.text, sizeof held.name);
    if (name.result != ResultOk) {
        reason = describeLoadResult(ErrorNoMemory, 0);
        return false;
    }
    held.named = true;
    return true;
}

// Whether the file behind the descriptor is still as it was at the open.
bool unchangedSinceOpened(const HeldInput& held) {
    if (held.fromStream) return true;  // its bytes are the tool's own
    struct stat now;
    if (fstat(held.fd, &now) != 0) return false;
    const struct stat& then = held.opened;
    return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
           now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Follows a WBMP header byte by byte, as the filter decodes it: type and
// fixed header 0, then width and height as multi-byte integers (7 bits a
// byte, in 32 bits).
struct HeaderScan {
    uint64_t at = 0;  // bytes seen
    int field = 0;    // 0 width, 1 height, 2 complete
    uint32_t value = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool foreign = false;  // a type or fixed header byte that is not 0

    bool done() const { return foreign || field == 2; }

    void feed(uint8_t byte) {
        if (++at <= 2) {
            foreign = byte != 0;
            return;
        }
        value = value * 128u + (byte & 0x7Fu);
        if ((byte & 0x80u) != 0) return;
        (field == 0 ? width : height) = value;
        value = 0;
        ++field;
    }

    // Goes on through `bytes`, of which the first `at` were seen.
    void scan(const uint8_t* bytes, size_t size) {
        while (!done() && at < size) feed(bytes[at]);
    }
};

// fltInfo on a handle for the held file, and the check of its length
// against its header's size.
Outcome queryHeld(const Filter& filter, const std::string& path, const HeldInput& held, WbmpInfo& found,
                  const WbmpReadOptions& options) {
    errno = 0;
    const int32_t handle = hostOpen(held.name, HostOpenReadOnly, HostPermitRead);
    if (handle == -1) return Outcome::failure(path, describeLoadResult(ErrorOpenRead, errno));
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.handle = handle;
    request.fileInfo = &info;
    const int32_t result = filter.info(&request);
    const int savedErrno = errno;
    // fltInfo fills in the size once the header reads, before it compares
    // the file's length with it; a size that a host can hold with a length
    // that does not fit is a damaged file, whichever check refused it. The
    // verdict is the one every host gets from WbmpCheck.h.
    WbmpVerdict verdict;
    std::string damage = wbmpCheckHandle(handle, result, &info, &verdict) == WbmpFileDamaged ? verdict.text : "";
    const uint64_t dataBytes = verdict.dataBytes;
    const uint32_t width = verdict.width;
    const uint32_t height = verdict.height;
    hostClose(handle);
    if (!damage.empty() && (result != ResultOk || !options.lenient)) {
        // --lenient helps only where the filter reads the file; where it
        // does not, the row length says why.
        uint64_t fewest = 0;
        uint64_t most = 0;
        lenientRowRange(width, fewest, most);
        const uint64_t rows = dataBytes / height;
        if (!options.lenient && !options.offerLenient) {
        } else if (result == ResultOk) {
            damage += "; --lenient reads it as it stands";
        } else if (rows < fewest || rows > most) {
            damage += std::string("; --lenient cannot read it") + (options.lenient ? "" : " either") + ": " +
                      lenientCannot(width, height, countOfBytes(rows));
        }
        return Outcome::failure(path, damage);
    }
    if (result == ErrorBadFormat) {
        // The filter fills in the size once it has read the header.
        const bool sized = info.format == WbmpFormatCode;
        const std::string reason =
            held.fromStream
                ? badFormatReason(held.stream.data, std::min<size_t>(held.stream.size, kImageKindBytes), sized,
                                  info.width, info.height)
                : badFormatReason(held.fd, sized, info.width, info.height);
        return Outcome::failure(path, reason);
    }
    if (result != ResultOk) return Outcome::failure(path, describeLoadResult(result, savedErrno));
    if (!damage.empty()) {
        const std::string warning = fileMessage(path, damage + "; read as it stands, in rows of " +
                                                          std::to_string(dataBytes / height) + " bytes");
        if (options.warn)
            options.warn(warning);
        else
            printWarning(warning);
    }
    found.width = info.width;
    found.height = info.height;
    found.bitsPerPixel = info.bitsPerPixel;
    found.sizeInBytes = info.sizeInBytes;
    found.damage = damage;
    return Outcome::success();
}

// State of one load, reached from the kernel's row sink.
struct LoadJob {
    const RowReceiver* receive = nullptr;
    KernelBitmap* bitmap = nullptr;
    uint32_t width = 0;
    uint32_t rowsReceived = 0;
    std::vector<uint8_t> row;  // a cleaned copy, made only where the row needs one
    std::string error;
};

int32_t receiveRow(LoadJob& job, int32_t rowIndex, const uint8_t* row, int32_t rowBytes) {
    const size_t needed = bytesForWidth(job.width);
    const size_t available = rowBytes > 0 ? static_cast<size_t>(rowBytes) : 0;
    const bool invert = kernelBitmapOneIsBlack(job.bitmap) != 0;  // index 1 white: already 1 for white
    const uint8_t mask = lastByteMask(job.width);
    const uint8_t* handed = row;
    // The kernel's own row is handed on as it is when it is whole, in the
    // right sense and with its padding bits 0; otherwise a copy is made, so
    // a wide row is held twice only when it must be.
    if (available < needed || invert || (needed > 0 && (row[needed - 1] & ~mask) != 0)) {
        if (job.row.size() != needed) job.row.assign(needed, 0);
        // Never read behind what the kernel handed over; the rest stays 0.
        const size_t copied = available < needed ? available : needed;
        if (copied > 0) std::memcpy(job.row.data(), row, copied);
        std::memset(job.row.data() + copied, 0, needed - copied);
        if (invert)
            for (uint8_t& byte : job.row) byte = static_cast<uint8_t>(~byte);
        if (needed > 0) job.row[needed - 1] &= mask;
        handed = job.row.data();
    }
    if (rowIndex < 0 || !(*job.receive)(static_cast<uint32_t>(rowIndex), handed, job.error)) {
        if (job.error.empty()) job.error = "rows arrived out of order";
        return ErrorWrite;
    }
    ++job.rowsReceived;
    return ResultOk;
}

// No C++ exception may unwind through the filter, which is C: anything the
// receiver throws becomes a result code, its reason kept for the user.
int32_t sinkRow(void* context, int32_t rowIndex, const uint8_t* row, int32_t rowBytes) {
    LoadJob& job = *static_cast<LoadJob*>(context);
    try {
        return receiveRow(job, rowIndex, row, rowBytes);
    } catch (const std::bad_alloc&) {
        job.error = "not enough memory to write the file";
        return ErrorNoMemory;
    } catch (const std::exception& failure) {
        job.error = std::string("cannot write the file: ") + failure.what();
        return ErrorWrite;
    } catch (...) {
        job.error = "cannot write the file";
        return ErrorWrite;
    }
}

// State of one save, reached from the kernel's row source.
struct SaveJob {
    ImageSource* source = nullptr;
    pictures::HalftoneState halftone;  // grey inputs
    bool invertBits = false;  // a one-bit input with --invert
    std::vector<float> luminance;  // one span of a grey row
    int32_t nextRow = 0;
    RowProgress* progress = nullptr;
    std::string error;
};

// Grey rows go through the halftone in spans of this many pixels, so the
// tool's own buffers for them do not grow with the width.
const uint32_t kSpanPixels = 4096;

int32_t fillRow(SaveJob& job, int32_t rowIndex, uint8_t* row, int32_t rowBytes) {
    if (rowIndex != job.nextRow) {
        job.error = "rows were asked for out of order";
        return ErrorRead;
    }
    ImageSource& source = *job.source;
    const size_t needed = bytesForWidth(source.width());
    const size_t given = rowBytes > 0 ? static_cast<size_t>(rowBytes) : 0;
    if (given < needed) {
        job.error = "the row buffer is shorter than a row";
        return ErrorRead;
    }
    if (source.bilevel()) {
        if (!source.readBits(row)) {
            job.error = source.error();
            return ErrorRead;
        }
        if (job.invertBits) {
            for (size_t i = 0; i < needed; ++i) row[i] = static_cast<uint8_t>(~row[i]);
            row[needed - 1] &= lastByteMask(source.width());
        }
    } else {
        for (uint32_t x = 0; x < source.width();) {
            const uint32_t count = std::min(kSpanPixels, source.width() - x);
            if (!source.readLuminanceSpan(job.luminance.data(), count)) {
                job.error = source.error();
                return ErrorRead;
            }
            if (!pictures::halftoneSpan(job.halftone, job.luminance.data(), count, row)) {
                job.error = "not enough memory for its rows";
                return ErrorNoMemory;
            }
            x += count;
        }
    }
    std::memset(row + needed, 0, given - needed);
    ++job.nextRow;
    if (job.progress != nullptr) job.progress->done.store(static_cast<uint64_t>(job.nextRow));
    return ResultOk;
}

// Completes a written output: now, or in the batch's group.
Outcome completeSave(std::unique_ptr<OutputFile> out, const SaveOptions& save) {
    std::string error;
    if (save.group != nullptr && out->replacesTarget()) {
        if (!out->finishWriting(error)) {
            out->discard();
            return Outcome::failure(out->target(), error);
        }
        save.group->add(std::move(out), save.tag);
        return Outcome::success();
    }
    if (!out->commit(error)) return Outcome::failure(out->target(), error);
    return Outcome::success();
}

// No C++ exception may unwind through the filter, which is C: anything
// thrown below is turned into a result code with the reason kept.
int32_t sourceRow(void* context, int32_t rowIndex, uint8_t* row, int32_t rowBytes) {
    SaveJob& job = *static_cast<SaveJob*>(context);
    try {
        return fillRow(job, rowIndex, row, rowBytes);
    } catch (const std::bad_alloc&) {
        job.error = "not enough memory for its rows";
        return ErrorNoMemory;
    } catch (const std::exception& failure) {
        job.error = std::string("cannot read its rows: ") + failure.what();
        return ErrorRead;
    } catch (...) {
        job.error = "cannot read its rows";
        return ErrorRead;
    }
}

// The length of a WBMP file of this size: type and fixed header, width and
// height as multi-byte integers (7 bits a byte), then the rows.
uint64_t wbmpFileSize(uint32_t width, uint32_t height) {
    auto integerBytes = [](uint32_t value) {
        uint64_t bytes = 1;
        while (value >= 0x80) {
            value >>= 7;
            ++bytes;
        }
        return bytes;
    };
    return 2 + integerBytes(width) + integerBytes(height) + static_cast<uint64_t>(bytesForWidth(width)) * height;
}

}  // namespace

Outcome Outcome::failure(const std::string& file, const std::string& reason) {
    Outcome outcome;
    outcome.ok = false;
    outcome.message = fileMessage(file, reason);
    return outcome;
}

namespace {

// A size limit in words: "2 GiB", else in bytes.
std::string sizeInWords(uint64_t bytes) {
    const uint64_t gib = uint64_t{1} << 30;
    return bytes % gib == 0 ? std::to_string(bytes / gib) + " GiB" : countOfBytes(bytes);
}

// Grows the block of `bytes` to `capacity`.
bool reserve(StreamBytes& bytes, size_t capacity, std::string& reason) {
    uint8_t* data = static_cast<uint8_t*>(std::realloc(bytes.data, capacity));
    if (data == nullptr) {
        reason = describeLoadResult(ErrorNoMemory, 0);
        return false;
    }
    bytes.data = data;
    bytes.capacity = capacity;
    return true;
}

}  // namespace

StreamBytes::~StreamBytes() {
    std::free(data);
}

namespace {

// The sentence for a stream of `width` x `height` pixels that held at
// least `dataBytes` behind its header, enough to tell that its rows are too
// long (`rows`: the bytes of rows it needs).
std::string streamTooLong(uint32_t width, uint32_t height, uint64_t rows, uint64_t dataBytes,
                          const WbmpReadOptions& options) {
    const uint64_t extra = dataBytes - rows;
    std::string sentence = "damaged WBMP file: at least " + std::to_string(extra) +
                           (extra == 1 ? " extra byte" : " extra bytes") + " (its header's " +
                           std::to_string(width) + " x " + std::to_string(height) + " pixels need " +
                           countOfBytes(rows) + " of rows, the stream holds " + std::to_string(dataBytes) +
                           " or more)";
    uint64_t fewest = 0;
    uint64_t most = 0;
    lenientRowRange(width, fewest, most);
    const uint64_t lenientMost = (most + 1) * height - 1;
    if (!options.lenient && !options.offerLenient) {
    } else if (options.lenient || lenientMost < dataBytes || !filterHoldsSize(width, height)) {
        sentence += std::string("; --lenient cannot read it") + (options.lenient ? "" : " either") + ": " +
                    lenientCannot(width, height, "more than " + countOfBytes(most));
    } else if (options.offerLenient) {
        sentence += "; --lenient reads it if the stream holds at most " + countOfBytes(lenientMost) + " of rows";
    }
    return sentence;
}

}  // namespace

bool readWbmpStream(int fd, uint64_t limit, StreamBytes& bytes, std::string& reason, const WbmpReadOptions& options) {
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
    const std::string tooLarge = "files of " + sizeInWords(limit) + " or more are not supported";
    HeaderScan header;
    bool sized = false;
    uint64_t rows = 0;    // the bytes of rows the header's size needs
    uint64_t stopAt = 0;  // the length at which the verdict is known
    for (;;) {
        if (sized && bytes.size >= stopAt) {
            reason = streamTooLong(header.width, header.height, rows, stopAt - header.at, options);
            return false;
        }
        if (bytes.size == bytes.capacity) {
            if (bytes.capacity >= cap) {
                reason = tooLarge;
                return false;
            }
            if (!reserve(bytes, std::min(cap, std::max<size_t>(65536, bytes.capacity / 2 * 3)), reason)) return false;
        }
        // A FIFO opened without waiting reads as ended while it has no
        // writer, so a name swapped for one cannot make the tool wait; with
        // a writer, a read that would block waits for its bytes or its end.
        const ssize_t got = read(fd, bytes.data + bytes.size, bytes.capacity - bytes.size);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd ready = {fd, POLLIN, 0};
                poll(&ready, 1, -1);
                continue;
            }
            if (errno == EINTR) continue;
            reason = "cannot read the file: " + systemError(errno);
            return false;
        }
        if (got == 0) return true;
        bytes.size += static_cast<size_t>(got);
        if (sized) continue;
        header.scan(bytes.data, bytes.size);
        // What the filter refuses from its first bytes ends the read, once
        // there are enough of them to tell what they are.
        if (header.foreign && bytes.size >= kImageKindBytes) {
            reason = badFormatReason(bytes.data, kImageKindBytes);
            return false;
        }
        if (header.field < 2) continue;
        sized = true;
        if (header.width == 0 || header.height == 0) {
            reason = badFormatReason(bytes.data, std::min<size_t>(bytes.size, kImageKindBytes), true, header.width,
                                     header.height);
            return false;
        }
        rows = static_cast<uint64_t>(bytesForWidth(header.width)) * header.height;
        const uint64_t needed = header.at + rows;
        if (needed >= limit) {
            reason = "its header's " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                     " pixels need a file of " + countOfBytes(needed) + ", and " + tooLarge;
            return false;
        }
        // Reading stops where the file is damaged whatever follows: where
        // its rows come to one byte more than the width needs, or with
        // --lenient one byte more than the filter reads.
        uint64_t fewest = 0;
        uint64_t most = bytesForWidth(header.width);
        if (options.lenient) lenientRowRange(header.width, fewest, most);
        stopAt = header.at + (most + 1) * header.height;
        // Room for the whole file at once, up to that length.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(cap, stopAt));
        if (room > bytes.capacity && !reserve(bytes, room, reason)) return false;
    }
}

Outcome queryWbmp(const Filter& filter, const std::string& path, WbmpInfo& found, const WbmpReadOptions& options) {
    HeldInput held;
    std::string reason;
    if (!holdInput(path, held, reason, options)) return Outcome::failure(path, reason);
    return queryHeld(filter, path, held, found, options);
}

Outcome loadWbmp(const Filter& filter, const std::string& path,
                 const std::function<bool(const WbmpInfo&, std::string& error)>& begin, const RowReceiver& receive,
                 const std::string& sinkName, const WbmpReadOptions& options) {
    HeldInput held;
    std::string reason;
    if (!holdInput(path, held, reason, options)) return Outcome::failure(path, reason);
    WbmpInfo info;
    Outcome queried = queryHeld(filter, path, held, info, options);
    if (!queried.ok) return queried;
    if (info.height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return Outcome::failure(path, describeLoadResult(ErrorBadFormat, 0));

    LoadJob job;
    job.receive = &receive;
    job.width = info.width;
    std::string error;
    // What the receiver sets up for the size may not fit in memory; that
    // is its failure, not a crash of the tool.
    try {
        if (!begin(info, error)) return Outcome::failure(sinkName, error);
    } catch (const std::bad_alloc&) {
        return Outcome::failure(sinkName, "not enough memory to write the file");
    }

    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, info.width, static_cast<int32_t>(info.height), 0) != ResultOk)
        return Outcome::failure(path, describeLoadResult(ErrorNoMemory, 0));
    job.bitmap = &bitmap;
    bitmap.context = &job;
    bitmap.rowSink = sinkRow;
    LoadRequest request;
    kernelPrepareLoadRequest(&request, held.name, &bitmap);
    errno = 0;
    const int32_t result = filter.load(&request);
    const int savedErrno = errno;
    kernelBitmapRelease(&bitmap);
    if (!job.error.empty()) return Outcome::failure(sinkName, job.error);
    // Rewritten in place after it was opened: what was read may mix the old
    // and the new image, and a failure may come from the change.
    if (!unchangedSinceOpened(held)) return Outcome::failure(path, "the file changed while it was read");
    if (result != ResultOk) return Outcome::failure(path, describeLoadResult(result, savedErrno));
    if (job.rowsReceived != info.height) return Outcome::failure(path, "the file changed while it was read");
    return Outcome::success();
}


namespace {

// The writer's options for one output: the C name from the output's name
// unless one was given, and .c files with external names.
pictures::WriterOptions writerFor(const pictures::WriterOptions& given, const std::string& output) {
    pictures::WriterOptions options = given;
    const std::string low = [&] {
        std::string text = output;
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }();
    if (options.name.empty()) options.name = output == "-" ? "image" : pictures::cIdentifierOf(output);
    options.cSource = low.size() > 2 && low.compare(low.size() - 2, 2, ".c") == 0;
    return options;
}

// An output in any format but WBMP, written row by row into the output's
// stream; rows are given with 1 for black.
class RowOutput {
public:
    RowOutput(OutputFormat format, const pictures::WriterOptions& options) : format_(format), options_(options) {}

    bool begin(FILE* stream, uint32_t width, uint32_t height, std::string& error) {
        stream_ = stream;
        rowBytes_ = bytesForWidth(width);
        mask_ = lastByteMask(width);
        if (format_ == OutputFormat::Png) {
            png_.reset(new PngWriter(stream));
            white_.resize(rowBytes_);
            if (!png_->begin(width, height)) {
                error = png_->error();
                return false;
            }
            return true;
        }
        if (!pictures::writerHandles(format_)) {
            error = "cannot be written in this format";
            return false;
        }
        writer_ = pictures::writerBegin(format_, options_, width, height, pending_);
        return flush(false, error);
    }

    bool row(const uint8_t* black, std::string& error) {
        if (png_) {
            // PNG's grey has 1 for white; the padding bits stay 0.
            for (size_t i = 0; i < rowBytes_; ++i) white_[i] = static_cast<uint8_t>(~black[i]);
            if (rowBytes_ != 0) white_.back() &= mask_;
            if (!png_->writeRow(white_.data())) {
                error = png_->error();
                return false;
            }
            return true;
        }
        pictures::writerRow(writer_, black, pending_);
        return flush(false, error);
    }

    bool finish(std::string& error) {
        if (png_) {
            const bool done = png_->finish();
            if (!done) error = png_->error();
            png_.reset();
            return done;
        }
        pictures::writerFinish(writer_, pending_);
        return flush(true, error);
    }

private:
    // The bytes so far go out in blocks of 64 KiB, the rest at the end.
    bool flush(bool all, std::string& error) {
        if (pending_.size() < 65536 && !all) return true;
        if (!pending_.empty() && std::fwrite(pending_.data(), 1, pending_.size(), stream_) != pending_.size()) {
            error = "cannot write the file: " + systemError(errno);
            return false;
        }
        pending_.clear();
        return true;
    }

    OutputFormat format_;
    pictures::WriterOptions options_;
    FILE* stream_ = nullptr;
    size_t rowBytes_ = 0;
    uint8_t mask_ = 0xFF;
    pictures::BitmapWriter writer_;
    std::unique_ptr<PngWriter> png_;
    std::string pending_;
    std::vector<uint8_t> white_;
};

}  // namespace

Outcome otsuLevelOfFile(const std::string& path, const ReadLimits& limits, uint8_t& level,
                        const PictureGeometry& geometry) {
    struct stat info;
    if (path == "-" || (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)))
        return Outcome::failure(path, "--threshold auto reads the picture twice, and a stream can be read once: "
                                      "save it to a file first, or give --threshold N");
    std::string reason;
    std::unique_ptr<ImageSource> source = openPicture(path, limits, geometry, reason);
    if (!source) return Outcome::failure(path, reason);
    level = 128;
    if (source->bilevel()) return Outcome::success();
    uint64_t histogram[256] = {0};
    std::vector<float> span;
    try {
        span.assign(std::min(kSpanPixels, source->width()), 0.0f);
    } catch (const std::bad_alloc&) {
        return Outcome::failure(path, "not enough memory for its rows");
    }
    for (uint32_t y = 0; y < source->height(); ++y) {
        for (uint32_t x = 0; x < source->width();) {
            const uint32_t count = std::min(kSpanPixels, source->width() - x);
            if (!source->readLuminanceSpan(span.data(), count)) return Outcome::failure(path, source->error());
            for (uint32_t i = 0; i < count; ++i) ++histogram[pictures::levelOfLinear(span[i])];
            x += count;
        }
    }
    level = pictures::otsuLevel(histogram);
    return Outcome::success();
}

Outcome decodeFile(const Filter& filter, const std::string& input, const std::string& output, OutputFormat format,
                   const SaveOptions& save, const WbmpReadOptions& read, const OutputOptions& options) {
    if (format == OutputFormat::Wbmp) return Outcome::failure(output, "decode writes other formats than WBMP");
    const pictures::WriterOptions writer = writerFor(options.writer, output);
    std::unique_ptr<OutputFile> out(new OutputFile(output, save.plan));
    RowOutput rows(format, writer);
    std::vector<uint8_t> black;
    uint8_t mask = 0xFF;
    auto begin = [&](const WbmpInfo& info, std::string& error) {
        if (save.progress != nullptr) save.progress->total.store(info.height);
        error = pictures::sizeProblem(format, writer, info.width, info.height);
        if (!error.empty()) return false;
        if (!out->open(error)) return false;
        FILE* stream = out->stream(error);
        if (stream == nullptr) return false;
        black.resize(bytesForWidth(info.width));
        mask = lastByteMask(info.width);
        return rows.begin(stream, info.width, info.height, error);
    };
    auto receive = [&](uint32_t rowIndex, const uint8_t* row, std::string& error) {
        if (save.progress != nullptr) save.progress->done.store(uint64_t{rowIndex} + 1);
        // The rows come with 1 for white; inverted, white is what is black.
        for (size_t i = 0; i < black.size(); ++i) black[i] = options.invert ? row[i] : static_cast<uint8_t>(~row[i]);
        if (!black.empty()) black.back() &= mask;
        return rows.row(black.data(), error);
    };
    Outcome loaded = loadWbmp(filter, input, begin, receive, output, read);
    if (!loaded.ok) {
        out->discard();
        return loaded;
    }
    std::string error;
    if (!rows.finish(error)) {
        out->discard();
        return Outcome::failure(output, error);
    }
    return completeSave(std::move(out), save);
}

namespace {

// The rows of `job` into a WBMP file through the filter's save.
Outcome saveAsWbmp(const Filter& filter, const std::string& input, std::unique_ptr<OutputFile> out, SaveJob& job,
                   const SaveOptions& save) {
    ImageSource& source = *job.source;
    const std::string output = out->target();
    std::string fileName;
    std::string reason;
    if (!out->nameForFilter(fileName, reason)) return Outcome::failure(output, reason);
    KernelBitmap bitmap;
    if (kernelBitmapInit(&bitmap, source.width(), static_cast<int32_t>(source.height()), 0) != ResultOk) {
        out->discard();
        return Outcome::failure(output, describeSaveResult(ErrorNoMemory, 0));
    }
    // The rows come with 1 for black, as in PBM: index 0 white, 1 black,
    // so the save inverts them into WBMP's 1 for white.
    const uint8_t whiteBlack[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    std::memcpy(bitmap.colorTable, whiteBlack, sizeof whiteBlack);
    bitmap.colorCount = 2;
    bitmap.context = &job;
    bitmap.rowSource = sourceRow;
    SaveRequest request;
    kernelPrepareSaveRequest(&request, fileName.c_str(), &bitmap);
    // The report brackets the save: its writes are buffered, and a failure
    // that only the final flush or close sees still fails the save.
    kernelBeginWriteReport();
    errno = 0;
    const int32_t result = filter.save(&request);
    const int savedErrno = errno;
    const int writeError = kernelEndWriteReport();
    kernelBitmapRelease(&bitmap);
    out->forgetFilterName();
    if (result != ResultOk) {
        out->discard();
        if (!job.error.empty()) return Outcome::failure(input, job.error);
        return Outcome::failure(output, describeSaveResult(result, savedErrno != 0 ? savedErrno : writeError));
    }
    if (writeError != 0) {
        out->discard();
        return Outcome::failure(output, "cannot write the file: " + systemError(writeError));
    }
    if (job.nextRow != static_cast<int32_t>(source.height())) {
        out->discard();
        return Outcome::failure(output, "not every row was written");
    }
    return completeSave(std::move(out), save);
}

// The rows of `job` into `out` in another format than WBMP.
Outcome saveAsRows(const std::string& input, std::unique_ptr<OutputFile> out, SaveJob& job, OutputFormat format,
                   const pictures::WriterOptions& writer, const SaveOptions& save) {
    ImageSource& source = *job.source;
    const std::string output = out->target();
    std::string error;
    FILE* stream = out->stream(error);
    RowOutput rows(format, writer);
    if (stream == nullptr || !rows.begin(stream, source.width(), source.height(), error)) {
        out->discard();
        return Outcome::failure(output, error);
    }
    const size_t rowBytes = bytesForWidth(source.width());
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint32_t y = 0; y < source.height(); ++y) {
        if (sourceRow(&job, static_cast<int32_t>(y), row.data(), static_cast<int32_t>(rowBytes)) != ResultOk) {
            out->discard();
            return Outcome::failure(input, job.error);
        }
        if (!rows.row(row.data(), error)) {
            out->discard();
            return Outcome::failure(output, error);
        }
    }
    if (!rows.finish(error)) {
        out->discard();
        return Outcome::failure(output, error);
    }
    return completeSave(std::move(out), save);
}

}  // namespace

namespace {

// The picture of `input` as encode reads it, brought to the geometry, and
// the halftone of `job` that turns its rows into bits.
Outcome openPictureJob(const std::string& input, const EncodeOptions& options, const ReadLimits& limits,
                       std::unique_ptr<ImageSource>& source, SaveJob& job) {
    pictures::HalftoneOptions halftone = options.halftone;
    if (options.otsu) {
        uint8_t level = 128;
        const Outcome found = otsuLevelOfFile(input, limits, level, options.geometry);
        if (!found.ok) return found;
        halftone.threshold = pictures::linearOfLevel(level);
    }
    std::string reason;
    source = openPicture(input, limits, options.geometry, reason);
    if (!source) return Outcome::failure(input, reason);
    job.source = source.get();
    job.invertBits = halftone.invert;
    try {
        if (!source->bilevel()) {
            job.luminance.assign(std::min(kSpanPixels, source->width()), 0.0f);
            job.halftone = pictures::halftoneBegin(source->width(), halftone);
        }
    } catch (const std::bad_alloc&) {
        return Outcome::failure(input, "not enough memory for its rows");
    }
    return Outcome::success();
}

}  // namespace

Outcome encodeFile(const Filter& filter, const std::string& input, const std::string& output, OutputFormat format,
                   const EncodeOptions& options, const ReadLimits& limits, const SaveOptions& save) {
    std::string reason;
    std::unique_ptr<ImageSource> source;
    SaveJob job;
    const Outcome opened = openPictureJob(input, options, limits, source, job);
    if (!opened.ok) return opened;

    // Refused before the output exists: a WBMP file stops below 2 GiB, and
    // some formats count the size in 16 bits.
    const pictures::WriterOptions writer = writerFor(options.writer, output);
    if (format == OutputFormat::Wbmp) {
        const uint64_t fileSize = wbmpFileSize(source->width(), source->height());
        if (fileSize > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return Outcome::failure(output, "an image of " + std::to_string(source->width()) + " x " +
                                                std::to_string(source->height()) + " pixels needs a WBMP file of " +
                                                std::to_string(fileSize) +
                                                " bytes, and files of 2 GiB or more are not supported");
    } else {
        reason = pictures::sizeProblem(format, writer, source->width(), source->height());
        if (!reason.empty()) return Outcome::failure(output, reason);
    }

    job.progress = save.progress;
    if (save.progress != nullptr) save.progress->total.store(source->height());

    std::unique_ptr<OutputFile> out(new OutputFile(output, save.plan));
    if (!out->open(reason)) return Outcome::failure(output, reason);
    if (format == OutputFormat::Wbmp) return saveAsWbmp(filter, input, std::move(out), job, save);
    return saveAsRows(input, std::move(out), job, format, writer, save);
}

Outcome renderPicture(const std::string& input, const EncodeOptions& options, const ReadLimits& limits,
                      const std::function<bool(const WbmpInfo&, std::string& error)>& begin,
                      const RowReceiver& receive, const std::string& sinkName) {
    std::unique_ptr<ImageSource> source;
    SaveJob job;
    const Outcome opened = openPictureJob(input, options, limits, source, job);
    if (!opened.ok) return opened;
    WbmpInfo info;
    info.width = source->width();
    info.height = source->height();
    info.bitsPerPixel = 1;
    std::string reason;
    std::vector<uint8_t> row;
    try {
        row.assign(bytesForWidth(source->width()), 0);
        if (!begin(info, reason)) return Outcome::failure(sinkName, reason);
    } catch (const std::bad_alloc&) {
        return Outcome::failure(input, "not enough memory for its rows");
    }
    const uint8_t mask = lastByteMask(source->width());
    for (uint32_t y = 0; y < info.height; ++y) {
        // The rows the save would take, 1 for black, turned to 1 for white.
        const int32_t filled = sourceRow(&job, static_cast<int32_t>(y), row.data(), static_cast<int32_t>(row.size()));
        if (filled != ResultOk) return Outcome::failure(input, job.error);
        for (uint8_t& byte : row) byte = static_cast<uint8_t>(~byte);
        if (!row.empty()) row.back() &= mask;
        try {
            if (!receive(y, row.data(), reason)) return Outcome::failure(sinkName, reason);
        } catch (const std::bad_alloc&) {
            return Outcome::failure(sinkName, "not enough memory for the preview");
        }
    }
    return Outcome::success();
}

}  // namespace wbmptool
