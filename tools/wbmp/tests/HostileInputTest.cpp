// SPDX-License-Identifier: MIT
// Inputs made to hurt the tool: headers of a few bytes that declare huge
// images, chunks that claim gigabytes, files of 2 GiB, pipes in the place of
// files, a file replaced or rewritten while it is read. The tool must stay
// within a small amount of memory, exit 1 with a message that names the file,
// leave no output behind and never read one file for its query and another
// for its load.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Convert.h"
#include "FilterLoader.h"
#include "ImageSource.h"
#include "ToolTestSupport.h"

extern char** environ;

using namespace tooltest;

namespace {

const int64_t kMiB = 1024 * 1024;

// What each byte the tool writes costs in resident memory: ThreadSanitizer
// keeps several bytes of shadow for it.
#if defined(__SANITIZE_THREAD__)
const int64_t kTouchedCost = 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const int64_t kTouchedCost = 6;
#else
const int64_t kTouchedCost = 1;
#endif
#else
const int64_t kTouchedCost = 1;
#endif

// What a child run of the tool did, with its peak resident memory.
struct MeasuredRun {
    RunResult result;
    int64_t peakBytes = 0;
};

// Runs the tool with `input` on standard input, as a pipe when `piped`
// (filled before the start, so the tool finds it whole and then its end;
// when `endless`, followed by zeros from a thread until the tool stops
// reading), else as a file, and takes the child's own peak memory from
// wait4.
MeasuredRun runMeasured(const std::vector<std::string>& args, const std::string& input, bool piped,
                        bool endless = false) {
    ScratchDir io;
    MeasuredRun measured;
    int ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::thread writer;
    if (piped && endless) {
        if (pipe(ends) != 0) {
            measured.result.err = "cannot make a pipe";
            return measured;
        }
        const int end = ends[1];
        writer = std::thread([end, input] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // the tool gone gives EPIPE
            std::string bytes = input;
            for (;;) {
                for (size_t done = 0; done < bytes.size();) {
                    const ssize_t put = write(end, bytes.data() + done, bytes.size() - done);
                    if (put <= 0) {
                        close(end);
                        return;
                    }
                    done += static_cast<size_t>(put);
                }
                bytes.assign(1 << 16, '\0');
            }
        });
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        if (ends[0] != 0) posix_spawn_file_actions_addclose(&actions, ends[0]);
    } else if (piped) {
        if (input.size() > 60000 || pipe(ends) != 0 ||
            write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            measured.result.err = "cannot fill a pipe";
            return measured;
        }
        close(ends[1]);
        // With standard input closed here, the pipe may already be 0.
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        if (ends[0] != 0) posix_spawn_file_actions_addclose(&actions, ends[0]);
    } else {
        writeFile(io / "in", input);
        posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = toolPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // AddressSanitizer holds freed blocks in a quarantine of up to 256 MiB,
    // which would count as the tool's memory; the child runs without one.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) environment.emplace_back(*entry);
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions : "") +
                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The writer's end is not the tool's: it would never see its end.
    if (writer.joinable()) posix_spawn_file_actions_addclose(&actions, ends[1]);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (ends[0] > 0) close(ends[0]);
    if (spawned != 0) {
        if (writer.joinable()) writer.join();
        measured.result.err = "cannot start " + program + ": " + std::strerror(spawned);
        return measured;
    }
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    if (writer.joinable()) writer.join();
    measured.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    measured.result.out = readFile(io / "out");
    measured.result.err = readFile(io / "err");
    measured.peakBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB
    return measured;
}

// The peak memory of a run that does next to nothing in this build (the
// sanitizers' builds start larger), which every bound below adds to.
// A child's peak also counts the resident memory of this process when it
// started it (the kernel keeps the larger across the exec), so a test that
// grows between its runs takes a fresh one.
int64_t measureBaselinePeak() {
    ScratchDir dir;
    writeFile(dir / "small.pgm", std::string("P5\n2 1\n255\n\x10\xf0", 13));
    return runMeasured({"encode", dir / "small.pgm", dir / "small.wbmp"}, "", false).peakBytes;
}
int64_t baselinePeak() {
    static const int64_t peak = measureBaselinePeak();
    return peak;
}

// PNG pieces, built here so that each file says exactly what it claims.
std::string bigEndian32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    return bytes;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return bigEndian32(static_cast<uint32_t>(data.size())) + type + data + bigEndian32(static_cast<uint32_t>(crc));
}

// Deflates `count` zero bytes without holding them.
std::string deflateZeros(uint64_t count) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("deflateInit");
    const std::vector<Bytef> zeros(1 << 20, 0);
    std::string out;
    std::vector<Bytef> buffer(1 << 16);
    int flush = Z_NO_FLUSH;
    do {
        if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
            const uint64_t piece = count < zeros.size() ? count : zeros.size();
            stream.next_in = const_cast<Bytef*>(zeros.data());
            stream.avail_in = static_cast<uInt>(piece);
            count -= piece;
            if (count == 0) flush = Z_FINISH;
        }
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        const int result = deflate(&stream, flush);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
        if (result == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&stream);
    return out;
}

std::string pngHeader(uint32_t width, uint32_t height, int bitDepth, int colorType, bool interlaced) {
    std::string ihdr = bigEndian32(width) + bigEndian32(height);
    ihdr += static_cast<char>(bitDepth);
    ihdr += static_cast<char>(colorType);
    ihdr += std::string(2, '\0');
    ihdr += static_cast<char>(interlaced ? 1 : 0);
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr);
}

std::string tinyPng(uint32_t width, uint32_t height, bool interlaced) {
    return pngHeader(width, height, 8, 0, interlaced) + pngChunk("IDAT", deflateZeros(64)) + pngChunk("IEND", "");
}

std::string tinyPng16Rgba(uint32_t width, uint32_t height) {
    return pngHeader(width, height, 16, 6, false) + pngChunk("IDAT", deflateZeros(64)) + pngChunk("IEND", "");
}

// A WBMP multi-byte integer.
std::string multiByte(uint32_t value) {
    std::string groups;
    do {
        groups.insert(groups.begin(), static_cast<char>(value & 0x7F));
        value >>= 7;
    } while (value != 0);
    for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] = static_cast<char>(groups[i] | 0x80);
    return groups;
}

// A file that holds `head` and then zeros up to `size` bytes, without
// writing them (a sparse file where the file system has them).
void writeSparse(const std::string& path, const std::string& head, uint64_t size) {
    writeFile(path, head);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
}

struct HostileInput {
    const char* name;
    std::string bytes;              // the input's content
    std::vector<std::string> args;  // "@" is the input, "%" the output
    bool piped;                     // the input comes through a pipe as /dev/fd/0
    std::string reason;             // what the tool says after "wbmp: INPUT: "
    int64_t extraBytes;             // memory the run may take above the baseline
    // A file input may go on as a sparse file: these pieces at their
    // offsets, zeros up to `size` bytes.
    std::vector<std::pair<uint64_t, std::string>> pieces = {};
    uint64_t size = 0;
    bool endless = false;  // a piped input followed by zeros for as long as it is read
    bool reasonIsPrefix = false;  // the rest of the sentence is the library's
};

// Writes `bytes` at `offset` of the file `path`.
void writeAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// A PNG of 8 x 8 grey pixels behind `count` private chunks of `length`
// zero bytes each, with their CRCs: the file's header and the pieces to
// write where the chunks' zeros end.
std::pair<std::string, std::vector<std::pair<uint64_t, std::string>>> pngBehindChunks(int count, uint32_t length,
                                                                                        uint64_t& size) {
    const std::vector<Bytef> zeros(1 << 20, 0);
    uLong zerosCrc = crc32(0, Z_NULL, 0);
    for (uint64_t done = 0; done < length;) {
        const uInt piece = static_cast<uInt>(std::min<uint64_t>(zeros.size(), length - done));
        zerosCrc = crc32(zerosCrc, zeros.data(), piece);
        done += piece;
    }
    const std::string type = "prVt";
    const uLong crc = crc32_combine(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4), zerosCrc, length);
    const std::string head = pngHeader(8, 8, 8, 0, false);
    std::vector<std::pair<uint64_t, std::string>> pieces;
    uint64_t at = head.size();
    for (int i = 0; i < count; ++i) {
        pieces.push_back({at, bigEndian32(length) + type});
        pieces.push_back({at + 8 + length, bigEndian32(static_cast<uint32_t>(crc))});
        at += 12 + uint64_t{length};
    }
    const std::string tail = pngChunk("IDAT", deflateZeros(72)) + pngChunk("IEND", "");
    pieces.push_back({at, tail});
    size = at + tail.size();
    return {head, pieces};
}

// A JPEG that declares `width` x `height` pixels (its frame header) and
// holds no image data.
std::string jpegDeclaring(uint16_t width, uint16_t height) {
    std::string jpeg = "\xFF\xD8\xFF\xC0";
    jpeg += std::string("\x00\x0B\x08", 3);
    jpeg += static_cast<char>(height >> 8);
    jpeg += static_cast<char>(height & 0xFF);
    jpeg += static_cast<char>(width >> 8);
    jpeg += static_cast<char>(width & 0xFF);
    jpeg += std::string("\x01\x01\x11\x00", 4);
    return jpeg + std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\xFF\xD9", 12);
}

// A GIF whose screen and only frame are 65535 x 65535 pixels.
std::string gifOf65535() {
    return std::string("GIF89a\xFF\xFF\xFF\xFF\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
                       "\x2C\x00\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x02\x02\x44\x01\x00\x3B",
                       35);
}

// A little-endian TIFF of 65535 x 65535 8-bit grey pixels in one strip that
// the file does not hold.
std::string tiffOf65535() {
    auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; };
    auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    const uint32_t strip = 8 + 2 + 9 * 12 + 4;
    const std::vector<std::vector<uint32_t>> entries = {
        {256, 3, 65535}, {257, 3, 65535}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
        {273, 4, strip}, {277, 3, 1}, {278, 4, 65535}, {279, 4, 65535u * 65535u},
    };
    std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(static_cast<uint32_t>(entries.size()));
    for (const std::vector<uint32_t>& e : entries) tiff += le16(e[0]) + le16(e[1]) + le32(1) + le32(e[2]);
    return tiff + le32(0) + std::string(16, '\0');
}

// An SVG of entities that expand tenfold, ten times over, in its text.
std::string svgEntityChain() {
    std::string svg = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a \"" + std::string(64, 'a') + "\">\n";
    for (char name = 'b'; name <= 'k'; ++name) {
        svg += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i) svg += std::string("&") + static_cast<char>(name - 1) + ";";
        svg += "\">\n";
    }
    return svg + "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"><text y=\"20\">&k;</text></svg>\n";
}

std::vector<HostileInput> hostileInputs() {
    const int64_t small = 16 * kMiB;
    const int64_t vips = 64 * kMiB;
    // 1.1 GB of text claimed in a 160-byte file.
    const std::string textBomb =
        pngHeader(8, 8, 8, 0, false) + bigEndian32(1100000000) + "tEXta" + std::string(1, '\0') + std::string(100, 'x');
    // 64 MiB of text and of a colour profile that inflate from about 64 KiB each.
    const std::string zeros = deflateZeros(64 * kMiB);
    const std::string inflatingChunks = pngHeader(8, 8, 8, 0, false) +
                                        pngChunk("zTXt", std::string("k\0\0", 3) + zeros) +
                                        pngChunk("iCCP", std::string("p\0\0", 3) + zeros);
    // Two hundred private chunks of 2 GiB before the image data: 400 GiB.
    uint64_t chunksSize = 0;
    const auto behindChunks = pngBehindChunks(200, 0x7FFFFFFFu, chunksSize);
    const uint64_t tebibyte = uint64_t{1} << 40;
    return {
        {"PGM comment that runs through a sparse file of 1 TiB", "P5\n#", {"encode", "@", "%"}, false,
         "its header and comments run past 1 MiB before the pixels", small, {}, tebibyte},
        {"plain PGM comment between samples through 1 TiB", "P2 2 1 255\n0 #", {"encode", "@", "%"}, false,
         "the space and comments between two samples run past 1 MiB", small, {}, tebibyte},
        {"PNG behind 200 private chunks of 2 GiB", behindChunks.first, {"encode", "@", "%"}, false,
         "its chunks before the image data run past 64 MiB", small, behindChunks.second, chunksSize},
        // 2^29 x 2^29 pixels of 64 bits: 2^64 bits, 0 in 64-bit arithmetic.
        {"68-byte PNG whose size in bits wraps to 0", tinyPng16Rgba(536870912, 536870912),
         {"encode", "--max-pixels", "4611686018427387904", "@", "%"}, false,
         "the file is too short for an image of 536870912 x 536870912 pixels", small},
        // A stream's verdict comes as soon as its bytes make it damaged
        // whatever follows: an 8 x 1 image followed by endless zeros.
        {"WBMP stream of 8 x 1 pixels followed by endless zeros", std::string("\0\0\x08\x01\xff", 5), {"info", "@"},
         true,
         "damaged WBMP file: at least 1 extra byte (its header's 8 x 1 pixels need 1 byte of rows, the stream holds 2 "
         "or more); --lenient reads it if the stream holds at most 4 bytes of rows",
         4 * kMiB, {}, 0, true},
        {"the same, decoded with --lenient", std::string("\0\0\x08\x01\xff", 5), {"decode", "--lenient", "@", "-"},
         true,
         "damaged WBMP file: at least 4 extra bytes (its header's 8 x 1 pixels need 1 byte of rows, the stream holds 5 "
         "or more); --lenient cannot read it: the filter reads no file whose rows would be more than 4 bytes (for a "
         "width of 8 it reads rows of 1 to 4 bytes)",
         4 * kMiB, {}, 0, true},
        {"PGM header of 500,000,000 pixels, dithered", "P5 500000000 1 255\n", {"encode", "--dither", "@", "%"}, false,
         "the file ends inside its rows", small},
        {"PPM header of 300,000,000 16-bit pixels", "P6 300000000 1 65535\n", {"encode", "@", "%"}, false,
         "the file ends inside its rows", small},
        {"plain PGM header of 200,000,000 pixels", "P2 200000000 1 255\n0 ", {"encode", "--dither", "@", "%"}, false,
         "the file ends inside its rows", small},
        {"piped PGM header of 200,000,000 pixels, dithered", "P5 200000000 1 255\n", {"encode", "--dither", "@", "%"},
         true, "the file ends inside its rows", 2 * small},
        {"piped PPM header of 268,435,456 16-bit pixels", "P6 268435456 1 65535\n\x01\x02", {"encode", "@", "%"}, true,
         "the file ends inside its rows", 3 * small},
        {"piped PGM header above the pixel limit", "P5 16385 16384 255\n", {"encode", "@", "%"}, true,
         "the image has 16385 x 16384 pixels, more than the limit of 268435456 (--max-pixels raises it)", small},
        {"interlaced PNG of 50000 x 50000", tinyPng(50000, 50000, true), {"encode", "@", "%"}, false,
         "the file is too short for an image of 50000 x 50000 pixels", small},
        {"PNG of 1 x 300,000,000", tinyPng(1, 300000000, false), {"encode", "--dither", "@", "%"}, false,
         "the file is too short for an image of 1 x 300000000 pixels", small},
        {"PNG of 268,435,456 x 1", tinyPng(268435456, 1, false), {"encode", "@", "%"}, false,
         "the file is too short for an image of 268435456 x 1 pixels", small},
        {"piped PNG above the pixel limit", tinyPng(50000, 50000, true), {"encode", "@", "%"}, true,
         "the image has 50000 x 50000 pixels, more than the limit of 268435456 (--max-pixels raises it)", small},
        {"piped interlaced PNG of 16384 x 16384 grey and alpha", pngHeader(16384, 16384, 8, 4, true) +
             pngChunk("IDAT", deflateZeros(64)), {"encode", "@", "%"}, true,
         "an interlaced PNG image is held whole in memory, and this one needs 536870912 bytes, more than the limit of "
         "268435456 (--max-pixels raises it)", small},
        {"piped PNG of 268,435,456 x 1 in 16-bit RGBA", pngHeader(268435456, 1, 16, 6, false) +
             pngChunk("IDAT", deflateZeros(64)), {"encode", "@", "%"}, true,
         "a row of this PNG image takes 2147483648 bytes in memory, more than the limit of 268435456 "
         "(--max-pixels raises it)", small},
        {"PNG text chunk claiming 1.1 GB", textBomb, {"encode", "@", "%"}, false, "the file ends inside its image data",
         small},
        {"PNG chunks inflating to 64 MiB each", inflatingChunks, {"encode", "@", "%"}, false,
         "the file ends inside its image data", small},
        {"PAM", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01", {"encode", "@", "%"},
         false, "PAM is not supported (convert it to PBM, PGM or PPM, e.g. with pamtopnm)", small},
        // Pictures through libvips, which takes some 40 MiB to start.
        {"JPEG of 65535 x 65535", jpegDeclaring(65535, 65535), {"encode", "--fit", "296x128", "@", "%"}, false,
         "cannot read the JPEG file: Maximum supported image dimension is 65500 pixels", vips},
        {"JPEG of 65500 x 65500", jpegDeclaring(65500, 65500), {"encode", "--fit", "296x128", "@", "%"}, false,
         "the image has 65500 x 65500 pixels, more than the limit of 268435456 (--max-pixels raises it)", vips},
        {"piped JPEG of 65500 x 65500", jpegDeclaring(65500, 65500), {"encode", "@", "%"}, true,
         "the image has 65500 x 65500 pixels, more than the limit of 268435456 (--max-pixels raises it)", vips},
        {"GIF of 65535 x 65535", gifOf65535(), {"encode", "--dither", "@", "%"}, false,
         "the image has 65535 x 65535 pixels, more than the limit of 268435456 (--max-pixels raises it)", vips},
        {"TIFF of 65535 x 65535", tiffOf65535(), {"encode", "--fit", "296x128", "@", "%"}, false,
         "the image has 65535 x 65535 pixels, more than the limit of 268435456 (--max-pixels raises it)", vips},
        {"SVG of 65535 x 65535", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"65535\" height=\"65535\"/>",
         {"encode", "--fit", "296x128", "@", "%"}, false,
         "the image has 65535 x 65535 pixels, more than the limit of 268435456 (--max-pixels raises it)", vips},
        {"SVG entity chain of 640 GB", svgEntityChain(), {"encode", "--fit", "296x128", "@", "%"}, false,
         "cannot read the SVG file: ", vips, {}, 0, false, true},
    };
}

class HostileInputTest : public ::testing::Test {
protected:
    // The previews here are of block symbols, which a UTF-8 locale gets.
    void SetUp() override {
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
    }

    ScratchDir dir;
};

TEST_F(HostileInputTest, DeclaredSizesAreCheckedBeforeMemoryIsTaken) {
    for (const HostileInput& input : hostileInputs()) {
        SCOPED_TRACE(input.name);
        const int64_t baseline = measureBaselinePeak();
        ASSERT_GT(baseline, 0);
        const std::string path = input.piped ? "/dev/fd/0" : dir / "input";
        if (!input.piped) {
            writeFile(path, input.bytes);
            for (const auto& piece : input.pieces) writeAt(path, piece.first, piece.second);
            if (input.size > input.bytes.size()) {
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(input.size)), 0) << std::strerror(errno);
            }
        }
        std::vector<std::string> args = input.args;
        for (std::string& arg : args) {
            if (arg == "@") arg = path;
            if (arg == "%") arg = dir / "out.wbmp";
        }
        const MeasuredRun run = runMeasured(args, input.piped ? input.bytes : "", input.piped, input.endless);
        EXPECT_EQ(run.result.status, 1) << describe(run.result);
        if (input.reasonIsPrefix)
            EXPECT_EQ(run.result.err.rfind("wbmp: " + path + ": " + input.reason, 0), 0u) << run.result.err;
        else
            EXPECT_EQ(run.result.err, "wbmp: " + path + ": " + input.reason + "\n");
        EXPECT_LE(run.peakBytes, baseline + input.extraBytes)
            << "peak " << run.peakBytes / kMiB << " MiB, baseline " << baseline / kMiB << " MiB";
        EXPECT_FALSE(fileExists(dir / "out.wbmp"));
        unlink(path.c_str());
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{}) << "a temporary file was left";
    }
}

TEST_F(HostileInputTest, OutputsOf2GiBOrMoreAreRefusedBeforeTheFileIsMade) {
    // Width 8: one byte a row. Header: 2 bytes, width 1, height 5, so a
    // height of 2^31 - 9 makes a file of exactly 2^31 - 1 bytes, the most the
    // kernel writes; one row more does not fit. The input ends after its
    // header, so an accepted size fails at the first row instead.
    struct Case {
        uint32_t width;
        uint32_t height;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {8, 2147483639u, "/dev/fd/0: the file ends inside its rows"},
        {8, 2147483640u,
         "%: an image of 8 x 2147483640 pixels needs a WBMP file of 2147483648 bytes, and files of 2 GiB or more are "
         "not supported"},
        {1, 2147483647u,
         "%: an image of 1 x 2147483647 pixels needs a WBMP file of 2147483655 bytes, and files of 2 GiB or more are "
         "not supported"},
        {65536, 65536, "/dev/fd/0: the file ends inside its rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string header = "P4 " + std::to_string(c.width) + " " + std::to_string(c.height) + "\n";
        const std::string out = dir / "out.wbmp";
        MeasuredRun run = runMeasured({"encode", "--max-pixels", "17179869184", "/dev/fd/0", out}, header, true);
        std::string reason = c.reason;
        if (reason[0] == '%') reason = out + reason.substr(1);
        EXPECT_EQ(run.result.err, "wbmp: " + reason + "\n");
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(HostileInputTest, PixelLimitCanBeRaised) {
    // 300 x 200 grey: above a limit of 59,999 pixels, within 60,000.
    const std::string pgm = "P5 300 200 255\n" + std::string(300 * 200, '\x80');
    writeFile(dir / "in.pgm", pgm);
    const RunResult refused = runTool({"encode", "--max-pixels", "59999", dir / "in.pgm", dir / "out.wbmp"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "wbmp: " + dir / "in.pgm" +
                               ": the image has 300 x 200 pixels, more than the limit of 59999 "
                               "(--max-pixels raises it)\n");
    EXPECT_FALSE(fileExists(dir / "out.wbmp"));
    const RunResult accepted = runTool({"encode", "--max-pixels=60000", dir / "in.pgm", dir / "out.wbmp"});
    EXPECT_EQ(accepted.status, 0) << describe(accepted);
    Picture picture;
    EXPECT_TRUE(parseWbmp(readFile(dir / "out.wbmp"), picture));
    EXPECT_EQ(picture.width, 300u);
    EXPECT_EQ(picture.height, 200u);
    for (const char* bad : {"0", "-1", "x", "4611686018427387905", ""}) {
        const RunResult usage = runTool({"encode", std::string("--max-pixels=") + bad, dir / "in.pgm", dir / "o.wbmp"});
        EXPECT_EQ(usage.status, 2) << bad;
        EXPECT_NE(usage.err.find("--max-pixels needs a number of pixels"), std::string::npos) << usage.err;
    }
}

TEST_F(HostileInputTest, WbmpFilesOf2GiBOrMoreAreNamedAsSuch) {
    // 65536 x 262144: rows of 8 KiB, 2 GiB and the 8-byte header.
    const std::string header = std::string(2, '\0') + multiByte(65536) + multiByte(262144);
    writeSparse(dir / "big.wbmp", header, header.size() + (uint64_t{1} << 31));
    // Not a WBMP header at all: what it is.
    writeSparse(dir / "big.bin", "GIF89a", uint64_t{1} << 31);
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"decode", "@", dir / "out.pbm"}, {"show", "--width", "20"}};
    for (const std::vector<std::string>& command : commands) {
        for (const std::string name : {"big.wbmp", "big.bin"}) {
            std::vector<std::string> args = command;
            if (args.size() > 1 && args[1] == "@") {
                args[1] = dir / name;
            } else {
                args.push_back(dir / name);
            }
            const RunResult result = runTool(args);
            SCOPED_TRACE(command[0] + " " + name);
            EXPECT_EQ(result.status, 1);
            // show takes other pictures too, and reads this one as the GIF it
            // begins as.
            const std::string reason = name == std::string("big.wbmp") ? "files of 2 GiB or more are not supported"
                                       : command[0] == "show"          ? "cannot read the GIF file: no frames in GIF"
                                                   : "is a GIF image, not a WBMP image: 'wbmp encode' converts it";
            EXPECT_EQ(result.err, "wbmp: " + dir / name + ": " + reason + "\n");
            EXPECT_FALSE(fileExists(dir / "out.pbm"));
        }
    }
}

TEST_F(HostileInputTest, ShowOfAWideImageHoldsNothingPerSourceColumn) {
    // 2147483616 x 1: one row of 256 MiB, all black. One entry per source
    // column would be gigabytes; the row itself the filter must hold.
    const uint32_t width = 2147483616u;
    const std::string header = std::string(2, '\0') + multiByte(width) + multiByte(1);
    writeSparse(dir / "wide.wbmp", header, header.size() + width / 8);
    const int64_t baseline = baselinePeak();
    const MeasuredRun run = runMeasured({"show", "--width", "40", dir / "wide.wbmp"}, "", false);
    ASSERT_EQ(run.result.status, 0) << describe(run.result);
    // The one row fills the top eighth of a line.
    std::string line;
    for (int i = 0; i < 40; ++i) line += "\u2594";
    EXPECT_EQ(run.result.out, line + "\n");
    EXPECT_LE(run.peakBytes, baseline + kTouchedCost * int64_t{width / 8} + 64 * kMiB)
        << "peak " << run.peakBytes / kMiB << " MiB";
}

TEST_F(HostileInputTest, ShowOfAHugeImageHoldsNoCopyOfIt) {
    // All black. An 8-bit copy of the picture would take 256 MiB (16384 x
    // 16384) and 32 MiB (8 x 4000000), four times that as RGBA; the preview
    // is reduced while the rows arrive and drawn a band of lines at a time.
    struct Case {
        uint32_t width, height;
        const char* columns;
        size_t lines;
    };
    for (const Case& c : std::vector<Case>{{16384, 16384, "200", 100}, {8, 4000000, "1", 250000}}) {
        const std::string header = std::string(2, '\0') + multiByte(c.width) + multiByte(c.height);
        writeSparse(dir / "huge.wbmp", header, header.size() + uint64_t{(c.width + 7) / 8} * c.height);
        const int64_t baseline = baselinePeak();
        const MeasuredRun run = runMeasured({"show", "--width", c.columns, dir / "huge.wbmp"}, "", false);
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        ASSERT_EQ(run.result.status, 0) << describe(run.result);
        size_t lines = 0;
        for (char ch : run.result.out) lines += ch == '\n';
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(run.result.out.substr(0, 3), "\u2588");
        // A band of lines, as grey and as RGBA, and chafa's own copy of it.
        EXPECT_LE(run.peakBytes, baseline + kTouchedCost * 8 * kMiB + 24 * kMiB)
            << "peak " << run.peakBytes / kMiB << " MiB";
    }
}

TEST_F(HostileInputTest, StreamInputWithoutAWriterEndsAtOnce) {
    // A FIFO is read as a stream, but one without a writer is not waited
    // for (a blocking open would wait for ever): it ends at once, with what
    // to do, for every command; /dev/null is simply empty.
    ASSERT_EQ(mkfifo((dir / "fifo.wbmp").c_str(), 0600), 0);
    for (const std::string& path : {dir / "fifo.wbmp", std::string("/dev/null")}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", path}, std::vector<std::string>{"decode", path, dir / "out.pbm"},
              std::vector<std::string>{"show", path}, std::vector<std::string>{"encode", path, dir / "out.wbmp"}}) {
            const RunResult result = runTool(args);
            SCOPED_TRACE(args[0] + " " + path);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "wbmp: " + path + ": " +
                                      (path == "/dev/null" ? std::string("the file is empty") : wbmptool::kEmptyFifo) + "\n");
        }
    }
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"fifo.wbmp"});
}

TEST_F(HostileInputTest, FifoWhoseWriterCameFirstIsReadWhole) {
    // The FIFO holds an image its writer sent and closed; this test keeps a
    // reading end so the bytes stay. The tool reads them, then the end.
    const std::string fifo = dir / "fifo";
    const std::string wbmp = std::string("\0\0\x08\x02\x0f\xf0", 6);
    const std::string pbm = "P4\n8 2\n" + std::string("\xf0\x0f", 2);
    struct Case {
        std::vector<std::string> args;
        std::string input, out;
    };
    const std::vector<Case> cases = {
        {{"info", fifo}, wbmp, fifo + ": 8 x 2, 1 bit per pixel, 8 bytes in memory\n"},
        {{"decode", fifo, "-"}, wbmp, pbm},
        // The filter writes the header's numbers in two bytes each.
        {{"encode", fifo, "-"}, pbm, std::string("\0\0\x80\x08\x80\x02\x0f\xf0", 8)},
    };
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Case& c : cases) {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        close(writer);
        const RunResult result = runTool(c.args);
        close(reader);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(result.out, c.out);
    }
}

TEST_F(HostileInputTest, PnmCommentRightAfterTheLastHeaderNumber) {
    // netpbm ends the header with the comment's line end; a comment after
    // the separating whitespace is raster.
    struct Case {
        std::string bytes;
        std::vector<uint8_t> black;
    };
    const std::vector<Case> cases = {
        {"P5\n4 1\n255# made by hand\n" + std::string("\x00\xff\x10\xf0", 4), {1, 0, 1, 0}},
        {"P4\n4 1#c\n\xa0", {1, 0, 1, 0}},
        {"P5\n2 1\n255\n#c", {1, 1}},  // '#' is 35, 'c' 99: both dark
    };
    for (const Case& c : cases) {
        writeFile(dir / "in.pnm", c.bytes);
        const RunResult result = runTool({"encode", dir / "in.pnm", dir / "out.wbmp"});
        ASSERT_EQ(result.status, 0) << describe(result);
        Picture picture;
        ASSERT_TRUE(parseWbmp(readFile(dir / "out.wbmp"), picture));
        EXPECT_EQ(picture.black, c.black) << ::testing::PrintToString(c.bytes);
    }
}

TEST_F(HostileInputTest, PnmHeadersReadAsNetpbmReadsThem) {
    // netpbm as a black box: what it makes of each header, written out
    // again in its own plain form, must encode to the same WBMP.
    const std::string netpbm = findProgram("pamtopnm");
    if (netpbm.empty()) GTEST_SKIP() << "netpbm's pamtopnm is not installed";
    const std::vector<std::string> inputs = {
        "P5\n4 1\n255# made by hand\n" + std::string("\x00\xff\x10\xf0", 4),
        "P5\n2 1\n255\n#c",
        "P5 3 1 255#\r" + std::string("\x20\x90\x7f", 3),
        "P4\n4 1#c\n\xa0",
        "P6 2 1 65535# sixteen bits\n" + std::string("\xff\xff\x00\x00\x10\x00\x7f\xff\x80\x00\x00\x01", 12),
        "P2 # kind\n3 # width\n1 255 # maxval\n0 # a\n128\n255\n",
    };
    for (const std::string& bytes : inputs) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        writeFile(dir / "in.pnm", bytes);
        const RunResult canonical = run(netpbm, {"-plain", dir / "in.pnm"});
        ASSERT_EQ(canonical.status, 0) << describe(canonical);
        writeFile(dir / "netpbm.pnm", canonical.out);
        const RunResult ours = runTool({"encode", dir / "in.pnm", dir / "ours.wbmp"});
        const RunResult theirs = runTool({"encode", dir / "netpbm.pnm", dir / "theirs.wbmp"});
        ASSERT_EQ(ours.status, 0) << describe(ours);
        ASSERT_EQ(theirs.status, 0) << describe(theirs);
        EXPECT_EQ(readFile(dir / "ours.wbmp"), readFile(dir / "theirs.wbmp"));
    }
}

// The tool's own load with the real filter, a hook between the query and
// the load: the begin callback runs after fltInfo and before fltLoad.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(wbmptool::loadFilter(WBMP_FILTER_LIBRARY, filter, error)) << error;
    }

    // Loads `path`, runs `between` before the load, and collects the rows.
    wbmptool::Outcome load(const std::string& path, const std::function<void()>& between, Picture& rows,
                           const std::function<void(uint32_t)>& onRow = nullptr) {
        auto begin = [&](const wbmptool::WbmpInfo& info, std::string&) {
            rows.width = info.width;
            rows.height = info.height;
            rows.black.clear();
            between();
            return true;
        };
        auto receive = [&](uint32_t y, const uint8_t* row, std::string&) {
            if (onRow) onRow(y);
            for (uint32_t x = 0; x < rows.width; ++x) rows.black.push_back(((row[x / 8] >> (7 - x % 8)) & 1) == 0);
            return true;
        };
        return wbmptool::loadWbmp(filter, path, begin, receive, "the sink");
    }

    // Sets the file's times into the past, so that a rewrite within the same
    // clock tick still changes them.
    static void age(const std::string& path) {
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    }

    wbmptool::Filter filter;
    ScratchDir dir;
};

TEST_F(LoadTest, FileReplacedByRenameIsReadAsQueriedAndThenRefused) {
    // The rows come from the file that was queried, never from the one put
    // in its place; the replacement (the old file's last link gone) is
    // still reported, as the path now names another image.
    const Picture first = patternPicture(40, 30, 1);
    const Picture second = patternPicture(20, 10, 2);
    writeFile(dir / "in.wbmp", toWbmp(first));
    writeFile(dir / "other.wbmp", toWbmp(second));
    Picture rows;
    const wbmptool::Outcome outcome = load(dir / "in.wbmp", [&] {
        ASSERT_EQ(rename((dir / "other.wbmp").c_str(), (dir / "in.wbmp").c_str()), 0);
    }, rows);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, dir / "in.wbmp" + ": the file changed while it was read");
    EXPECT_EQ(rows, first);
}

TEST_F(LoadTest, UnchangedFileLoadsWhole) {
    const Picture picture = patternPicture(13, 9, 5);
    writeFile(dir / "in.wbmp", toWbmp(picture));
    Picture rows;
    const wbmptool::Outcome outcome = load(dir / "in.wbmp", [] {}, rows);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(rows, picture);
}

TEST_F(LoadTest, FileRewrittenInPlaceIsRefused) {
    const Picture first = patternPicture(40, 30, 1);
    struct Case {
        const char* name;
        std::string replacement;  // written over the file in place
        bool duringRows;          // after the first row instead of before the load
    };
    const std::vector<Case> cases = {
        {"same size", toWbmp(patternPicture(40, 30, 7)), false},
        {"smaller image", toWbmp(patternPicture(20, 10, 3)), false},
        {"longer image", toWbmp(patternPicture(40, 60, 4)), false},
        {"same size, during the rows", toWbmp(patternPicture(40, 30, 8)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "in.wbmp", toWbmp(first));
        age(dir / "in.wbmp");
        const std::string path = dir / "in.wbmp";
        auto rewrite = [&] {
            FILE* file = std::fopen(path.c_str(), "r+b");  // the same inode, no truncation first
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(std::fwrite(c.replacement.data(), 1, c.replacement.size(), file), c.replacement.size());
            ASSERT_EQ(std::fclose(file), 0);
        };
        Picture rows;
        const wbmptool::Outcome outcome = c.duringRows
                                              ? load(path, [] {}, rows, [&](uint32_t y) { if (y == 0) rewrite(); })
                                              : load(path, rewrite, rows);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, path + ": the file changed while it was read");
    }
}

TEST_F(LoadTest, ExceptionsOfTheReceiverStopAtTheFilter) {
    writeFile(dir / "in.wbmp", toWbmp(patternPicture(16, 4, 1)));
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "the sink: not enough memory to write the file"},
        {"runtime_error", [] { throw std::runtime_error("disk on fire"); },
         "the sink: cannot write the file: disk on fire"},
        {"an int", [] { throw 7; }, "the sink: cannot write the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rowsSeen = 0;
        auto begin = [](const wbmptool::WbmpInfo&, std::string&) { return true; };
        auto receive = [&](uint32_t y, const uint8_t*, std::string&) {
            ++rowsSeen;
            if (y == 1) c.thrower();
            return true;
        };
        const wbmptool::Outcome outcome = wbmptool::loadWbmp(filter, dir / "in.wbmp", begin, receive, "the sink");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(rowsSeen, 2) << "the load must stop at the row that failed";
    }
}

TEST_F(LoadTest, NoMemoryForWhatTheSizeNeedsIsAFailureOfTheSink) {
    writeFile(dir / "in.wbmp", toWbmp(patternPicture(16, 4, 1)));
    int rowsSeen = 0;
    auto begin = [](const wbmptool::WbmpInfo&, std::string&) -> bool { throw std::bad_alloc(); };
    auto receive = [&](uint32_t, const uint8_t*, std::string&) { return ++rowsSeen > 0; };
    const wbmptool::Outcome outcome = wbmptool::loadWbmp(filter, dir / "in.wbmp", begin, receive, "the sink");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "the sink: not enough memory to write the file");
    EXPECT_EQ(rowsSeen, 0);
}

}  // namespace
