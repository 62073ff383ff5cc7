// SPDX-License-Identifier: MIT
// wbmp: inspects, converts and previews WBMP images through the WBMP filter
// library, which it loads the way an imaging toolkit does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Batch.h"
#include "Convert.h"
#include "FilterLoader.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Picture.h"
#include "Show.h"
#include "Signals.h"
#include "WbmpVersion.h"

using namespace wbmptool;

namespace {

const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitUsage = 2;

const char kMainHelp[] =
    "Usage: wbmp [--filter PATH] COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Reads and writes WBMP images (type 0, one bit per pixel) through the WBMP\n"
    "filter library.\n"
    "\n"
    "Commands:\n"
    "  info FILE...                  print width, height, bits per pixel and size in memory\n"
    "  decode IN.wbmp OUT            write OUT as PBM (.pbm, or - for standard output)\n"
    "                                or PNG (.png)\n"
    "  decode --out-dir DIR IN...    convert many WBMP files\n"
    "  encode IN OUT.wbmp            write a PBM, PGM, PPM or PNG image as WBMP\n"
    "  encode --out-dir DIR IN...    convert many images\n"
    "  show FILE                     preview a WBMP image in the terminal\n"
    "\n"
    "Inputs: - is standard input; a WBMP image from a pipe, a FIFO or a device is\n"
    "read whole into memory (below 2 GiB). A damaged WBMP file, whose length does\n"
    "not fit the size in its header (bytes missing, or trailing bytes that shift\n"
    "its rows), is refused with what is missing or extra; info and decode\n"
    "--lenient read it as it stands, with a warning.\n"
    "\n"
    "Options for every command:\n"
    "  --filter PATH   load this filter library instead of the one installed\n"
    "                  with wbmp (../lib/wbmp/libwbmpfilter.so beside it)\n"
    "  --quiet, -q     no progress bar and no summary (errors are still printed)\n"
    "  --help          describe the command's options\n"
    "  --version       print the version\n"
    "\n"
    "Outputs: a file is written as a new file beside it, synced, and renamed over\n"
    "the old one only when the whole image was written, with the old file's mode,\n"
    "owner and group (as root) and extended attributes; a failure or an interrupt\n"
    "(Ctrl-C, SIGTERM, SIGHUP) leaves the old file as it was. Replacing breaks a\n"
    "hard link: the file's other names keep the old image. A file without write\n"
    "permission is refused (as by cp), as is a link to a missing file, a link of\n"
    "another user in a shared sticky folder such as /tmp, and an output that is\n"
    "one of the inputs. - (standard output), /dev/stdout, /dev/fd/N, pipes and\n"
    "devices are written as they stand: appended to with >>, never truncated.\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error,\n"
    "128 + the signal when interrupted.\n"
    "Run 'wbmp COMMAND --help' for the options of a command; 'man wbmp' tells more.\n"
    "\n"
    "wbmp " WBMP_VERSION "\n";

const char kVersion[] =
    "wbmp " WBMP_VERSION "\n"
    "Copyright (c) 2026 the wbmp authors. MIT License: see the LICENSE file.\n";

const char kInfoHelp[] =
    "Usage: wbmp info [--lenient] [--filter PATH] FILE...\n"
    "\n"
    "Prints one line per file: its width and height in pixels, its bits per\n"
    "pixel (always 1) and the size of the image in host memory (rows padded to\n"
    "4 bytes). A file that is not a WBMP image gets an error line on standard\n"
    "error instead, and so does a damaged one: a file whose rows are shorter\n"
    "or longer than its width needs (bytes missing, or trailing bytes that\n"
    "shift the rows); the status is then 1. FILE - (or a pipe) is read from\n"
    "standard input.\n"
    "\n"
    "Options:\n"
    "  --lenient       print a damaged file's line too, with a warning on\n"
    "                  standard error (status 0)\n"
    "  --filter PATH   load this filter library\n";

const char kDecodeHelp[] =
    "Usage: wbmp decode [OPTIONS] IN.wbmp OUT\n"
    "       wbmp decode --out-dir DIR [OPTIONS] IN.wbmp...\n"
    "\n"
    "Writes a WBMP image as raw PBM (P4) or as a 1-bit grey PNG. With one\n"
    "output the format follows its name: .pbm is PBM, .png is PNG, and - writes\n"
    "PBM to standard output. An existing output is replaced only when the whole\n"
    "image was written (see 'wbmp --help' for how outputs are saved). IN - reads\n"
    "standard input; a pipe or a FIFO is read whole (below 2 GiB).\n"
    "\n"
    "A damaged IN is refused, nothing written: one whose data behind the header\n"
    "gives rows of another length than its width needs (a truncated file, or\n"
    "trailing bytes that shift the rows); the message says how many bytes are\n"
    "missing or extra. Fewer trailing bytes than the image has rows change no\n"
    "row and are ignored.\n"
    "\n"
    "Options:\n"
    "  --lenient            decode a damaged IN as the filter reads it (rows of\n"
    "                       the length its data gives), with a warning\n"
    "  --out-dir DIR        convert every IN into DIR, named after IN (created if missing)\n"
    "  --format png|pbm     the output format (default with --out-dir: png;\n"
    "                       otherwise taken from OUT's name)\n"
    "  --jobs N             convert on N threads (default: the number of cores)\n"
    "  --filter PATH        load this filter library\n";

const char kEncodeHelp[] =
    "Usage: wbmp encode [OPTIONS] IN OUT.wbmp\n"
    "       wbmp encode --out-dir DIR [OPTIONS] IN...\n"
    "\n"
    "Writes an image as WBMP. IN is PBM (P1, P4), PGM (P2, P5), PPM (P3, P6;\n"
    "maxval up to 65535) or PNG (any colour type and bit depth; transparency is\n"
    "composed on white). PBM input is copied pixel for pixel; grey and colour\n"
    "input is reduced to black and white by a threshold or by dithering. IN -\n"
    "reads standard input; OUT -\n"
    "writes to standard output. An existing OUT is replaced only when the whole\n"
    "image was written (see 'wbmp --help' for how outputs are saved). OUT may\n"
    "not be named as another image format (.png, .pbm, .pgm, .ppm and so on).\n"
    "\n"
    "Options:\n"
    "  --threshold N   0 to 255: pixels of luminance N or more become white (default 128)\n"
    "  --dither        Floyd-Steinberg error diffusion instead of a plain threshold\n"
    "                  (the threshold still decides each pixel)\n"
    "  --out-dir DIR   convert every IN into DIR as NAME.wbmp (created if missing)\n"
    "  --jobs N        convert on N threads (default: the number of cores)\n"
    "  --max-pixels N  refuse an input of more than N pixels (default 268435456,\n"
    "                  16384 x 16384); a PNG row as libpng holds it, and an\n"
    "                  interlaced PNG, which is held whole, may take N bytes\n"
    "  --filter PATH   load this filter library\n";

const char kShowHelp[] =
    "Usage: wbmp show [OPTIONS] FILE\n"
    "\n"
    "Previews a WBMP image in the terminal, scaled down by area so that the\n"
    "greys of a dithered image survive, the same in both directions. It uses\n"
    "the best the terminal offers: kitty, iTerm or sixel graphics, else Unicode\n"
    "block symbols with explicit colours, black as black and white as white\n"
    "whatever the terminal's theme. When standard output is not a terminal, or\n"
    "NO_COLOR is set, it writes plain symbols without escape codes, black\n"
    "pixels as ink.\n"
    "\n"
    "Options:\n"
    "  --width N       at most N columns (default: the terminal's width, else\n"
    "                  COLUMNS, else 80)\n"
    "  --invert        swap black and white (plain symbols: white pixels as ink,\n"
    "                  for light text on a dark background)\n"
    "  --filter PATH   load this filter library\n";

struct Arguments {
    std::string command;
    std::vector<std::string> files;
    std::string filterPath;
    std::string outDir;
    std::string format;
    bool help = false;
    bool dither = false;
    bool invert = false;
    bool quiet = false;
    bool version = false;
    bool haveOutDir = false;
    bool lenient = false;
    long threshold = 128;
    long jobs = 0;
    long width = 0;
    uint64_t maxPixels = ReadLimits::kDefaultMaxPixels;
    PictureGeometry geometry;
    std::string sizeOption;  // the one of --fit, --fill and --resize given
    bool pictureOptionGiven = false;  // an option for pictures (geometry, dithering, --max-pixels)
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "wbmp: %s\nRun 'wbmp --help' for the commands and their options.\n", message.c_str());
    return kExitUsage;
}

bool parseNumber(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number < low || number > high) return false;
    value = number;
    return true;
}

// Options that take a value, for each command.
bool takesOption(const std::string& command, const std::string& option) {
    if (option == "--filter") return true;
    if (command == "decode") return option == "--out-dir" || option == "--format" || option == "--jobs";
    if (command == "encode" || command == "show") {
        if (option == "--fit" || option == "--fill" || option == "--resize" || option == "--rotate" ||
            option == "--background" || option == "--max-pixels")
            return true;
    }
    if (command == "show" && option == "--threshold") return true;
    if (command == "encode") return option == "--out-dir" || option == "--threshold" || option == "--jobs";
    if (command == "show") return option == "--width";
    return false;
}

bool isFlag(const std::string& command, const std::string& option) {
    if (option == "--help" || option == "-h" || option == "--version") return true;
    if (option == "--quiet" || option == "-q") return true;
    if ((command == "encode" || command == "show") && (option == "--mirror" || option == "--dither")) return true;
    if (command == "encode") return option == "--dither";
    if (command == "info" || command == "decode") return option == "--lenient";
    if (command == "show") return option == "--invert";
    return false;
}

// Returns -1 when parsing succeeded, else the exit status.
int parseArguments(int argc, char** argv, Arguments& args) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        const bool option = !optionsEnded && word.size() > 1 && word[0] == '-';
        if (!option) {
            if (args.command.empty()) {
                args.command = word;
                if (args.command != "info" && args.command != "decode" && args.command != "encode" &&
                    args.command != "show")
                    return usageError("unknown command '" + word + "'");
            } else {
                args.files.push_back(word);
            }
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t equals = word.find('=');
        if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
            hasValue = true;
        }
        if (isFlag(args.command, word)) {
            if (hasValue) return usageError("option " + word + " takes no value");
            if (word == "--help" || word == "-h") args.help = true;
            if (word == "--version") args.version = true;
            if (word == "--quiet" || word == "-q") args.quiet = true;
            if (word == "--dither") args.dither = true;
            if (word == "--lenient") args.lenient = true;
            if (word == "--invert") args.invert = true;
            if (word == "--mirror") args.geometry.mirror = true;
            if (word == "--mirror" || word == "--dither") args.pictureOptionGiven = true;
            continue;
        }
        if (!takesOption(args.command, word)) {
            if (args.command.empty()) return usageError("unknown option " + word + " (give a command first)");
            return usageError("unknown option " + word + " for '" + args.command + "'");
        }
        if (!hasValue) {
            if (i + 1 >= argc) return usageError("option " + word + " needs a value");
            value = argv[++i];
        }
        if (word != "--filter" && word != "--width" && word != "--out-dir" && word != "--format" && word != "--jobs")
            args.pictureOptionGiven = true;
        if (word == "--filter") {
            args.filterPath = value;
        } else if (word == "--out-dir") {
            args.outDir = value;
            args.haveOutDir = true;
        } else if (word == "--format") {
            if (value != "png" && value != "pbm") return usageError("--format is png or pbm, not '" + value + "'");
            args.format = value;
        } else if (word == "--jobs") {
            if (!parseNumber(value, 1, 1024, args.jobs)) return usageError("--jobs needs a number from 1 to 1024");
        } else if (word == "--threshold") {
            if (!parseNumber(value, 0, 255, args.threshold))
                return usageError("--threshold needs a number from 0 to 255");
        } else if (word == "--max-pixels") {
            // Up to 2^62: beyond any width times height a reader accepts.
            char* end = nullptr;
            errno = 0;
            const bool digits = !value.empty() && value[0] >= '0' && value[0] <= '9';
            const unsigned long long number = digits ? std::strtoull(value.c_str(), &end, 10) : 0;
            if (!digits || errno != 0 || *end != '\0' || number == 0 || number > (1ull << 62))
                return usageError("--max-pixels needs a number of pixels from 1 to 2^62");
            args.maxPixels = number;
        } else if (word == "--fit" || word == "--fill" || word == "--resize") {
            if (!args.sizeOption.empty() && args.sizeOption != word)
                return usageError(args.sizeOption + " and " + word + " cannot be given together");
            if (!parseDisplaySize(value, args.geometry.width, args.geometry.height))
                return usageError(word + " needs a size WxH, each from 1 to 65535 (such as 296x128), not '" + value +
                                  "'");
            args.sizeOption = word;
            args.geometry.mode = word == "--fit"    ? PictureGeometry::Mode::Fit
                                 : word == "--fill" ? PictureGeometry::Mode::Fill
                                                    : PictureGeometry::Mode::Resize;
        } else if (word == "--rotate") {
            if (value != "0" && value != "90" && value != "180" && value != "270")
                return usageError("--rotate is 90, 180 or 270 (degrees clockwise), not '" + value + "'");
            args.geometry.rotate = static_cast<uint32_t>(std::atoi(value.c_str()));
        } else if (word == "--background") {
            if (value != "white" && value != "black")
                return usageError("--background is white or black, not '" + value + "'");
            args.geometry.blackBackground = value == "black";
        } else if (word == "--width") {
            if (!parseNumber(value, 1, 100000, args.width)) return usageError("--width needs a number of columns");
        }
    }
    return -1;
}

const char* helpFor(const std::string& command) {
    if (command == "info") return kInfoHelp;
    if (command == "decode") return kDecodeHelp;
    if (command == "encode") return kEncodeHelp;
    if (command == "show") return kShowHelp;
    return kMainHelp;
}

bool endsWith(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    std::string end = text.substr(text.size() - tail.size());
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == tail;
}

bool makeFolder(const std::string& folder, std::string& error) {
    std::string path;
    size_t start = 0;
    while (start <= folder.size()) {
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        path = folder.substr(0, slash);
        if (!path.empty() && mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            error = fileMessage(path, "cannot create the folder: " + systemError(errno));
            return false;
        }
        start = slash + 1;
    }
    struct stat info;
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = fileMessage(folder, "is not a folder");
        return false;
    }
    return true;
}

unsigned jobCount(const Arguments& args) {
    if (args.jobs > 0) return static_cast<unsigned>(args.jobs);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

// Image formats that encode must not write WBMP bytes under.
bool hasOtherImageExtension(const std::string& name) {
    static const char* const extensions[] = {".png", ".pbm", ".pgm", ".ppm", ".pnm", ".pam", ".pfm", ".gif",
                                             ".jpg", ".jpeg", ".jpe", ".jfif", ".bmp", ".dib", ".tif", ".tiff",
                                             ".webp", ".ico", ".xbm", ".xpm", ".svg", ".heic", ".heif", ".avif",
                                             ".jp2", ".jxl", ".tga", ".pcx", ".psd", ".exr", ".hdr", ".qoi"};
    for (const char* extension : extensions)
        if (endsWith(name, extension)) return true;
    return false;
}

// Set at start when standard output was closed (and put on /dev/null).
bool standardOutputClosed = false;

bool checkStandardOutput(const std::string& output) {
    if (!standardOutputClosed || streamDescriptorOf(output) != STDOUT_FILENO) return true;
    std::fprintf(stderr, "wbmp: standard output is closed; nothing written\n");
    return false;
}

// Descriptors 0, 1 and 2 that the caller closed are opened on /dev/null,
// so that no file the tool opens becomes one of them.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            _exit(kExitFailed);  // nowhere safe to write to
        }
        if (fd == 1) standardOutputClosed = true;
    }
}

SavePlan batchPlan(const std::string& folder, int folderFd, const InputFiles& inputs) {
    SavePlan plan;
    plan.inputs = &inputs;
    plan.folderFd = folderFd >= 0 && fstat(folderFd, &plan.folderInfo) == 0 ? folderFd : -1;
    // The folder part of the batch's output names (planBatch's prefix).
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    const size_t slash = prefix.rfind('/');
    plan.folderPath = slash == 0 ? "/" : prefix.substr(0, slash);
    plan.waitForReader = false;
    return plan;
}

int report(const Outcome& outcome) {
    if (outcome.ok) return kExitOk;
    std::fprintf(stderr, "wbmp: %s\n", outcome.message.c_str());
    return kExitFailed;
}

WbmpReadOptions readOptions(const Arguments& args) {
    WbmpReadOptions options;
    options.lenient = args.lenient;
    options.offerLenient = true;
    return options;
}

int runInfo(const Filter& filter, const Arguments& args) {
    if (args.files.empty()) return usageError("info needs at least one FILE");
    int status = kExitOk;
    for (const std::string& file : args.files) {
        WbmpInfo info;
        Outcome outcome = queryWbmp(filter, file, info, readOptions(args));
        if (!outcome.ok) {
            status = report(outcome);
            continue;
        }
        std::printf("%s: %u x %u, %d bit per pixel, %u bytes in memory\n", file.c_str(), info.width, info.height,
                    info.bitsPerPixel, info.sizeInBytes);
    }
    if (std::fflush(stdout) != 0) status = report(Outcome::failure("standard output", systemError(errno)));
    return status;
}

// A batch with --out-dir: makes the folder, names each input's output there
// with `extension` and runs `convert(item, save)` on every item with the
// jobs asked for; `save` carries the batch's plan, group and the item's tag.
// Warnings of a batch's conversions, held while the progress bar draws and
// printed after it, so that none lands inside the bar's line.
struct BatchWarnings {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message);
    }
    void print() {
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines) printWarning(line);
    }
};

template <class Convert>
int runOutDirBatch(const Arguments& args, const char* extension, const Convert& convert,
                   BatchWarnings* warnings = nullptr) {
    // Outputs are named after their inputs, and standard input has no name.
    for (const std::string& file : args.files)
        if (file == "-")
            return usageError("--out-dir names each output after its input; convert standard input on its own: wbmp " +
                              args.command + " - OUT");
    std::string error;
    if (!makeFolder(args.outDir, error)) return report(Outcome{false, error});
    const std::vector<BatchItem> items = planBatch(args.files, args.outDir, extension);
    InputFiles inputs;
    for (const BatchItem& item : items) inputs.add(item.input);
    const int folderFd = open(args.outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    SaveOptions save;
    save.plan = batchPlan(args.outDir, folderFd, inputs);
    const size_t failed = runBatch(items, batchLimits(jobCount(args), items.size()),
                                   [&](const BatchItem& item, SaveGroup& group, size_t tag) {
                                       SaveOptions mine = save;
                                       mine.group = &group;
                                       mine.tag = tag;
                                       return convert(item, mine);
                                   }, args.quiet);
    if (folderFd >= 0) close(folderFd);
    if (warnings != nullptr) warnings->print();
    if (failed != 0) return kExitFailed;
    if (!args.quiet) {
        std::string folder = args.outDir;
        if (!folder.empty() && folder.back() != '/') folder += '/';
        std::fprintf(stderr, "wbmp: wrote %zu file%s to %s\n", items.size(), items.size() == 1 ? "" : "s",
                     quotedName(folder).c_str());
    }
    return kExitOk;
}

// IN OUT: stops when OUT is the standard output that was closed at start,
// else runs `convert(save)` with the one input in `save`'s plan. On a
// terminal a conversion that takes more than a second shows its rows in a
// progress bar.
template <class Convert>
int runOneFile(const Arguments& args, const std::string& output, const Convert& convert) {
    if (!checkStandardOutput(output)) return kExitFailed;
    InputFiles inputs;
    inputs.add(args.files[0]);
    SaveOptions save;
    save.plan.inputs = &inputs;
    RowProgress rows;
    std::unique_ptr<ProgressBar> progress;
    if (progressWanted(args.quiet)) {
        save.progress = &rows;
        const std::string name = quotedName(output);
        progress.reset(new ProgressBar(
            [&rows, name](double& share, std::string& text) {
                const uint64_t total = rows.total.load();
                const uint64_t done = rows.done.load();
                share = total == 0 ? 0.0 : static_cast<double>(done) / total;
                text = name + ": " + std::to_string(done) + " of " + std::to_string(total) + " rows";
            },
            singleConversionDelay()));
    }
    const Outcome outcome = convert(save);
    if (progress) progress->stop();
    return report(outcome);
}

int runDecode(const Filter& filter, const Arguments& args) {
    if (args.haveOutDir) {
        if (args.files.empty()) return usageError("decode --out-dir needs at least one IN file");
        const OutputFormat format = args.format == "pbm" ? OutputFormat::Pbm : OutputFormat::Png;
        BatchWarnings warnings;
        WbmpReadOptions options = readOptions(args);
        options.warn = [&warnings](const std::string& message) { warnings.add(message); };
        return runOutDirBatch(
            args, format == OutputFormat::Pbm ? ".pbm" : ".png",
            [&](const BatchItem& item, const SaveOptions& save) {
                return decodeFile(filter, item.input, item.output, format, save, options);
            },
            &warnings);
    }
    if (args.files.size() != 2) return usageError("decode needs IN.wbmp and OUT (or --out-dir DIR)");
    const std::string& output = args.files[1];
    OutputFormat format;
    if (args.format == "pbm" || (args.format.empty() && (output == "-" || output == "/dev/stdout" || endsWith(output, ".pbm")))) {
        format = OutputFormat::Pbm;
    } else if (args.format == "png" || (args.format.empty() && endsWith(output, ".png"))) {
        format = OutputFormat::Png;
    } else {
        return usageError("cannot tell the format of '" + output + "': name it .pbm or .png, or give --format");
    }
    return runOneFile(args, output, [&](const SaveOptions& save) {
        return decodeFile(filter, args.files[0], output, format, save, readOptions(args));
    });
}

int runEncode(const Filter& filter, const Arguments& args) {
    HalftoneOptions options;
    options.threshold = static_cast<int>(args.threshold);
    options.dither = args.dither;
    ReadLimits limits;
    limits.maxPixels = args.maxPixels;
    if (args.haveOutDir) {
        if (args.files.empty()) return usageError("encode --out-dir needs at least one IN file");
        return runOutDirBatch(args, ".wbmp", [&](const BatchItem& item, const SaveOptions& save) {
            return encodeFile(filter, item.input, item.output, options, limits, save, args.geometry);
        });
    }
    if (args.files.size() != 2) return usageError("encode needs IN and OUT.wbmp (or --out-dir DIR)");
    const std::string& output = args.files[1];
    if (hasOtherImageExtension(output))
        return usageError("encode writes WBMP; '" + output + "' is named as another image format: name it .wbmp");
    return runOneFile(args, output, [&](const SaveOptions& save) {
        return encodeFile(filter, args.files[0], output, options, limits, save, args.geometry);
    });
}

int runShow(const Filter& filter, const Arguments& args) {
    if (args.files.size() != 1) return usageError("show needs exactly one FILE");
    ShowPicture picture;
    picture.halftone.threshold = static_cast<int>(args.threshold);
    picture.halftone.dither = args.dither;
    picture.limits.maxPixels = args.maxPixels;
    picture.geometry = args.geometry;
    picture.given = args.pictureOptionGiven;
    return report(showFile(filter, args.files[0], static_cast<unsigned>(args.width), args.invert, picture));
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    Arguments args;
    const int parsed = parseArguments(argc, argv, args);
    if (parsed >= 0) return parsed;
    if (args.help) {
        std::fputs(helpFor(args.command), stdout);
        return kExitOk;
    }
    if (args.version) {
        std::fputs(kVersion, stdout);
        return kExitOk;
    }
    if (args.command.empty()) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    if (args.command != "info" && args.files.empty()) return usageError(args.command + " needs input files");

    Filter filter;
    std::string error;
    const std::string path = args.filterPath.empty() ? defaultFilterPath() : args.filterPath;
    if (!loadFilter(path, filter, error)) {
        std::fprintf(stderr, "wbmp: %s\n", error.c_str());
        return kExitFailed;
    }
    if (args.command == "decode" || args.command == "encode") installSaveSignalHandlers();
    if (args.command == "info") return runInfo(filter, args);
    if (args.command == "decode") return runDecode(filter, args);
    if (args.command == "encode") return runEncode(filter, args);
    return runShow(filter, args);
}
