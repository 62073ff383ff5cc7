// SPDX-License-Identifier: MIT
// wbmp: inspects, converts and previews WBMP images through the WBMP filter
// library, which it loads the way an imaging toolkit does.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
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

// Scripts tell a refused command line (2) from a failed file (1) by these. parseArguments and
// outputFormat return them in an int where -1 means "carry on", so no status may ever be negative.
const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitUsage = 2;

// Goes to standard output for --help, but to standard error with status 2 when no command is
// given. helpFor starts from this text and replaces it once a command is known.
const char kMainHelp[] =
    "Usage: wbmp COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Reads and writes WBMP images (type 0, one bit per pixel).\n"
    "\n"
    "Commands:\n"
    "  info FILE...                print each image's width, height, size in memory\n"
    "  decode IN.wbmp OUT          write OUT as PNG, PBM (or -), XBM, C or ESC/POS\n"
    "  decode --out-dir DIR IN...  convert many WBMP images into DIR\n"
    "  encode IN OUT               write PNM, PNG, JPEG, WebP, GIF, TIFF, BMP or SVG\n"
    "                              as WBMP, .xbm, .h, .c, .escpos, .pbm or .png\n"
    "  encode --out-dir DIR IN...  convert many images into DIR\n"
    "  show FILE                   preview a WBMP image or a picture in the terminal\n"
    "\n"
    "Most used options:\n"
    "  --dither [NAME], --threshold N|auto, --invert\n"
    "                              (encode) how grey becomes black and white\n"
    "  --fit WxH                   (encode, show) the picture fitted to a display\n"
    "  --c-format gfx|xbm|ssd1306|lvgl  the layout of a C array (.h, .c)\n"
    "  --lenient                   (info, decode) read a damaged WBMP file\n"
    "  --quiet, -q                 no progress bar and no summary\n"
    "  --help                      with a command: that command's options\n"
    "  --version                   print the version\n"
    "\n"
    "FILE - is standard input, OUT - standard output. An existing OUT is\n"
    "replaced only once the whole new image is written. Exit status: 0 when\n"
    "every file succeeded, 1 when any failed, 2 for a usage error.\n";

// The literals are joined at compile time, so WBMP_VERSION has to be a string literal macro, not a
// number or a variable.
const char kVersion[] =
    "wbmp " WBMP_VERSION "\n"
    "Copyright (c) 2026 the wbmp authors. MIT License: see the LICENSE file.\n";

// The options every command takes, at the end of each command's help.
const char kCommonOptions[] =
    "  --quiet, -q     no progress bar and no summary (errors are still printed)\n"
    "  --filter PATH   load this filter library instead of the installed one\n"
    "  --help          print this help\n";

// The command helps leave out the options shared by all commands: helpFor appends kCommonOptions,
// so the text must end in a finished option list and a newline.
const char kInfoHelp[] =
    "Usage: wbmp info [--lenient] [OPTIONS] FILE...\n"
    "\n"
    "Prints one line per WBMP image: its width and height in pixels, its bits\n"
    "per pixel (always 1) and the size of the image in host memory (rows padded\n"
    "to 4 bytes). A file that is not a WBMP image, or a damaged one (bytes\n"
    "missing, or trailing bytes that shift its rows), gets an error line on\n"
    "standard error instead, and the status is 1. FILE - is standard input.\n"
    "\n"
    "Options:\n"
    "  --lenient       print the line of a damaged file that the filter reads,\n"
    "                  with a warning (status 0): one whose rows, as its data\n"
    "                  gives them, are the width's rows padded to 4 bytes or\n"
    "                  up to 3 bytes fewer; any other is refused with why\n";

// The defaults named here are plain text; the values in force are Arguments::bandRows (256),
// jobCount and runDecode's Png. Change both sides together.
const char kDecodeHelp[] =
    "Usage: wbmp decode [--lenient] [--format F] [--c-format L] [OPTIONS] IN.wbmp OUT\n"
    "       wbmp decode --out-dir DIR [--jobs N] [OPTIONS] IN.wbmp...\n"
    "\n"
    "Writes a WBMP image as a 1-bit grey PNG, raw PBM (P4), an X bitmap, a C\n"
    "array or ESC/POS raster. With one output the format follows its name:\n"
    ".png, .pbm, .xbm, .h or .c, .escpos; - writes PBM to standard output\n"
    "(the manual shows every layout). IN - reads standard input. A damaged IN is\n"
    "refused, nothing written; the message says how many bytes are missing or\n"
    "extra.\n"
    "\n"
    "Options:\n"
    "  --lenient       decode a damaged IN that the filter reads, as it reads it,\n"
    "                  with a warning (see 'wbmp info --help')\n"
    "  --format F      png, pbm, xbm, h, c or escpos (default with --out-dir: png;\n"
    "                  otherwise taken from OUT's name, which may not be that\n"
    "                  of another image format)\n"
    "  --c-format L    a C array's layout: gfx (the default), xbm, ssd1306, lvgl\n"
    "  --band-rows N   ESC/POS: at most N rows a band (default 256)\n"
    "  --invert        swap black and white\n"
    "  --out-dir DIR   convert every IN into DIR, named after IN (created if missing)\n"
    "  --jobs N        convert on N threads (default: the number of cores)\n";

// The geometry options of encode and show, in the order they apply.
#define WBMP_GEOMETRY_HELP \
    "Pictures are turned upright as their file records (a phone's JPEG), then\n" \
    "--rotate, then --mirror, then brought to WxH by --fit, --fill or --resize\n" \
    "(shrinking averages the pixels), then made black and white.\n" \
    "  --fit WxH       the whole picture inside W x H, proportions kept, centred,\n" \
    "                  the rest --background\n" \
    "  --fill WxH      covers W x H, proportions kept, the middle cut out\n" \
    "  --resize WxH    exactly W x H\n" \
    "  --rotate 90|180|270  degrees clockwise\n" \
    "  --mirror        left and right swapped\n" \
    "  --background white|black  around a fitted picture and under transparency\n" \
    "                  (default white)\n"

// The --max-pixels default is typed out as 268435456, which is 16384 x 16384, while the value in
// force is ReadLimits::kDefaultMaxPixels; the two have to agree.
const char kEncodeHelp[] =
    "Usage: wbmp encode [--threshold N|auto] [--dither [NAME]] [OPTIONS] IN OUT\n"
    "       wbmp encode --out-dir DIR [--jobs N] [OPTIONS] IN...\n"
    "\n"
    "Writes an image as WBMP. IN is PBM (P1, P4), PGM (P2, P5), PPM (P3, P6;\n"
    "maxval up to 65535), PNG, or through libvips JPEG, WebP, GIF (its first\n"
    "frame), TIFF, BMP or SVG (drawn at the size it is fitted to); colour\n"
    "becomes luminance through the picture's ICC profile, else as sRGB, and\n"
    "transparency lies on --background. PBM input is copied pixel for pixel;\n"
    "grey and colour input is reduced to black and white by a threshold, with\n"
    "or without dithering, in linear light so that a grey keeps its brightness.\n"
    "IN - reads standard input; OUT - writes standard output. OUT's name picks\n"
    "the format: .wbmp (or any other name), .xbm, .h or .c (a C array),\n"
    ".escpos, .pbm, .png; a name of another image format (.pgm, .jpg and so on)\n"
    "is refused.\n"
    "\n"
    "Options:\n"
    "  --threshold N   0 to 255: pixels of sRGB level N or more become white\n"
    "                  (default 128, or half the light when dithering)\n"
    "  --threshold auto  the level of Otsu's method (files only, read twice)\n"
    "  --dither [NAME] floyd-steinberg (the default), atkinson, jarvis, stucki,\n"
    "                  sierra: error diffusion; ordered: the 8 x 8 Bayer matrix\n"
    "  --serpentine    diffuse every other row right to left\n"
    "  --invert        swap black and white\n"
    "  --format F      wbmp, xbm, h, c, escpos, pbm or png (default with\n"
    "                  --out-dir: wbmp; otherwise taken from OUT's name)\n"
    "  --c-format L    a C array's layout: gfx (the default), xbm, ssd1306, lvgl\n"
    "  --band-rows N   ESC/POS: at most N rows a band (default 256)\n"
    "  --out-dir DIR   convert every IN into DIR as NAME.wbmp, or NAME and the\n"
    "                  --format (created if missing)\n"
    "  --jobs N        convert on N threads (default: the number of cores)\n"
    "  --max-pixels N  refuse an input of more than N pixels (default 268435456,\n"
    "                  16384 x 16384)\n"
    "\n" WBMP_GEOMETRY_HELP;

// Ends with the same geometry text as encode's help, pasted in by the preprocessor, so a change to
// WBMP_GEOMETRY_HELP shows up in both.
const char kShowHelp[] =
    "Usage: wbmp show [--width N] [--invert] [OPTIONS] FILE\n"
    "\n"
    "Previews a WBMP image in the terminal, scaled down by area to fit it, or\n"
    "any other picture as encode would write it with the same options: a\n"
    "column for each pixel, two pixels a line, where the terminal is wide\n"
    "enough. It uses the best the terminal offers: kitty, iTerm or sixel\n"
    "graphics, else block symbols with explicit colours. When standard output\n"
    "is not a terminal, or NO_COLOR is set, it writes plain symbols without\n"
    "escape codes, black pixels as ink.\n"
    "\n"
    "Options:\n"
    "  --width N       at most N columns (default: the terminal's width and,\n"
    "                  for a tall picture, height; else COLUMNS, else 80)\n"
    "  --invert        swap black and white (plain symbols: white pixels as ink,\n"
    "                  for light text on a dark background)\n"
    "  --threshold N, --dither, --max-pixels N\n"
    "                  for pictures: as for encode (its other halftone options too)\n"
    "\n" WBMP_GEOMETRY_HELP;

// Filled by parseArguments and read-only afterwards. A field keeps its initial value when its
// option is absent, so these initial values are the tool's defaults, and some of them (-1, 0,
// empty) mean "not given".
struct Arguments {
    std::string command;
    // In the order given. A single conversion reads files[0] as IN and files[1] as OUT; with
    // --out-dir every entry is an input.
    std::vector<std::string> files;
    std::string filterPath;
    std::string outDir;
    // Kept as the name typed, not as an enum: empty means that no --format was given, and the name
    // also serves as the extension of a batch's outputs ("pbm" gives ".pbm").
    std::string format;
    bool help = false;
    pictures::Dither dither = pictures::Dither::None;
    bool serpentine = false;
    bool invert = false;
    bool thresholdAuto = false;
    pictures::CLayout cFormat = pictures::CLayout::Gfx;
    // A long because parseNumber stores longs; the range 1 to 65535 enforced there lets
    // outputOptions narrow it without loss.
    long bandRows = 256;
    bool quiet = false;
    bool version = false;
    bool haveOutDir = false;
    bool lenient = false;
    long threshold = -1;  // none given
    // 0 means not given, since --jobs accepts 1 to 1024 only; jobCount then asks for the number of
    // cores.
    long jobs = 0;
    // 0 means not given, as --width starts at 1; runShow hands the 0 on to showFile.
    long width = 0;
    uint64_t maxPixels = ReadLimits::kDefaultMaxPixels;
    PictureGeometry geometry;
    std::string sizeOption;           // the one of --fit, --fill and --resize given
    bool pictureOptionGiven = false;  // an option for pictures (geometry, halftone, --max-pixels)
};

// The command of this run, once known, for the usage hint.
std::string usageCommand;

// A name inside a sentence: 'name', or the $'...' form where it needs one.
std::string quotedWord(const std::string& name) {
    // quotedName gives back a plain name unchanged, and only then are quotes added here. A name it
    // has already put in its own quoted form is used as it stands, so nothing is quoted twice.
    const std::string quoted = quotedName(name);
    return quoted == name ? "'" + name + "'" : quoted;
}

// Returns the status as well as printing, so that callers can write "return usageError(...)". The
// hint depends on usageCommand, which parseArguments sets only after recognizing the command: an
// unknown command gets the general hint.
int usageError(const std::string& message) {
    if (usageCommand.empty())
        std::fprintf(stderr, "wbmp: %s\nRun 'wbmp --help' for the commands.\n", message.c_str());
    else
        std::fprintf(stderr, "wbmp: %s\nRun 'wbmp %s --help' for its options.\n", message.c_str(),
                     usageCommand.c_str());
    return kExitUsage;
}

// Reads a whole decimal number within low and high, both included. `value` is written only on
// success, so a refused text leaves the default in place.
bool parseNumber(const std::string& text, long low, long high, long& value) {
    // Without this test an empty text would pass as 0 where 0 is allowed, as for --threshold:
    // strtol would stop at once on the terminating zero, which looks like a fully read number.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an earlier failure would otherwise
    // look like one of this number.
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    // The character where strtol stopped must be the end of the text: "12x" stops at x and is
    // refused, and so is "abc", which stops at its start.
    if (errno != 0 || *end != '\0' || number < low || number > high) return false;
    value = number;
    return true;
}

// Options that take a value, for each command.
bool takesOption(const std::string& command, const std::string& option) {
    // The one option with a value that may come before the command. With the command still empty
    // the tests below all fail, which leads to the "give a command first" message.
    if (option == "--filter") return true;
    if (command == "decode" || command == "encode") {
        if (option == "--out-dir" || option == "--format" || option == "--jobs" || option == "--c-format" ||
            option == "--band-rows")
            return true;
    }
    // encode appears in this group and in the one above, so the first group must not return false
    // for it; decode drops through to the end.
    if (command == "encode" || command == "show") {
        if (option == "--threshold" || option == "--max-pixels" || option == "--fit" || option == "--fill" ||
            option == "--resize" || option == "--rotate" || option == "--background")
            return true;
    }
    if (command == "show") return option == "--width";
    return false;
}

// Tells which words are options without a value for this command. An option added here also needs
// its assignment in parseArguments, or it is accepted and has no effect.
bool isFlag(const std::string& command, const std::string& option) {
    if (option == "--help" || option == "-h" || option == "--version") return true;
    if (option == "--quiet" || option == "-q") return true;
    // --dither is listed although it can take a name: parseArguments asks here only whether the
    // command has it, and deals with it before the general branch for flags.
    if ((command == "encode" || command == "show") &&
        (option == "--dither" || option == "--serpentine" || option == "--mirror"))
        return true;
    if (command == "encode") return option == "--invert";
    if (command == "decode" && option == "--invert") return true;
    if (command == "info" || command == "decode") return option == "--lenient";
    if (command == "show") return option == "--invert";
    return false;
}

// Returns -1 when parsing succeeded, else the exit status.
int parseArguments(int argc, char** argv, Arguments& args) {
    // Set by a "--" word. After it every word is a command or a file, which is how a file whose
    // name begins with a dash can be given.
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" has size 1 and so counts as a file, which is how standard input and output
        // are named.
        const bool option = !optionsEnded && word.size() > 1 && word[0] == '-';
        if (!option) {
            if (args.command.empty()) {
                args.command = word;
                if (args.command != "info" && args.command != "decode" && args.command != "encode" &&
                    args.command != "show")
                    return usageError("unknown command '" + word + "'");
                // Set as soon as the command is known, so that errors in later words already point
                // to that command's help.
                usageCommand = args.command;
            } else {
                args.files.push_back(word);
            }
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first "=" only, so a value may contain more of them: "--filter=a=b" gives
        // the option --filter and the value "a=b". Short options are not split, so "-q=1" stays
        // whole and is refused as unknown.
        const size_t equals = word.find('=');
        if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
            hasValue = true;
        }
        // --dither takes a name of a dithering, or none: then the next
        // word is its name only when it is one.
        if (word == "--dither" && isFlag(args.command, word)) {
            args.pictureOptionGiven = true;
            // "--dither atkinson in.png out.wbmp" consumes atkinson, while "--dither in.png
            // out.wbmp" leaves in.png as a file and takes the default below. A file that bears a
            // dithering's name has to be given with a path, as ./atkinson.
            if (!hasValue && i + 1 < argc && pictures::ditherByName(argv[i + 1], args.dither)) {
                ++i;
                continue;
            }
            if (!hasValue) {
                args.dither = pictures::Dither::FloydSteinberg;
                continue;
            }
            // With "=" the word after it can only be meant as a name, so an unknown one is an
            // error here instead of being left as a file.
            if (!pictures::ditherByName(value, args.dither))
                return usageError("--dither is floyd-steinberg, atkinson, jarvis, stucki, sierra, ordered or none, not '" +
                                  value + "'");
            continue;
        }
        if (isFlag(args.command, word)) {
            if (hasValue) return usageError("option " + word + " takes no value");
            if (word == "--help" || word == "-h") args.help = true;
            if (word == "--version") args.version = true;
            if (word == "--quiet" || word == "-q") args.quiet = true;
            if (word == "--serpentine") args.serpentine = true;
            if (word == "--lenient") args.lenient = true;
            if (word == "--invert") args.invert = true;
            if (word == "--mirror") args.geometry.mirror = true;
            // --invert is not counted: it applies to a WBMP preview as much as to a picture,
            // whereas these two concern pictures alone.
            if (word == "--mirror" || word == "--serpentine") args.pictureOptionGiven = true;
            continue;
        }
        // Comes before the value is fetched, so that an unknown option is reported itself and the
        // word after it is not taken as its value.
        if (!takesOption(args.command, word)) {
            if (args.command.empty()) return usageError("unknown option " + word + " (give a command first)");
            return usageError("unknown option " + word + " for '" + args.command + "'");
        }
        if (!hasValue) {
            if (i + 1 >= argc) return usageError("option " + word + " needs a value");
            // The next word is taken whatever it looks like, even with a leading dash:
            // "--threshold --invert" reads "--invert" as the number and fails on it.
            value = argv[++i];
        }
        // Records that the option was given, not that it changes anything: "--rotate 0" counts
        // too. Only runShow passes the mark on. A new picture option with a value belongs in this
        // list as well as in takesOption.
        if (word == "--threshold" || word == "--max-pixels" || word == "--fit" || word == "--fill" ||
            word == "--resize" || word == "--rotate" || word == "--background")
            args.pictureOptionGiven = true;
        if (word == "--filter") {
            args.filterPath = value;
        } else if (word == "--out-dir") {
            // Later steps count on at least one character: the summary of runOutDirBatch looks at
            // the last character of the folder's name.
            if (value.empty()) return usageError("the folder name of --out-dir is empty: name a folder (. for this one)");
            args.outDir = value;
            args.haveOutDir = true;
        } else if (word == "--format") {
            pictures::BitmapFormat format;
            // decode's own output formats exclude WBMP, and a batch has no later check: runDecode
            // takes the stored name as it is when --out-dir is given.
            if (!pictures::formatByName(value, format) || (args.command == "decode" && format == OutputFormat::Wbmp))
                return usageError(std::string("--format is ") +
                                  (args.command == "decode" ? "" : "wbmp, ") + "xbm, h, c, escpos, pbm or png, not '" +
                                  value + "'");
            args.format = value;
        } else if (word == "--c-format") {
            if (!pictures::cLayoutByName(value, args.cFormat))
                return usageError("--c-format is gfx, xbm, ssd1306 or lvgl, not '" + value + "'");
        } else if (word == "--band-rows") {
            if (!parseNumber(value, 1, 65535, args.bandRows))
                return usageError("--band-rows needs a number from 1 to 65535");
        } else if (word == "--jobs") {
            if (!parseNumber(value, 1, 1024, args.jobs)) return usageError("--jobs needs a number from 1 to 1024");
        } else if (word == "--fit" || word == "--fill" || word == "--resize") {
            // Repeating one option is allowed and the last size wins; two different ones are
            // refused, since there is a single mode and a single size to hold them.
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
            // The text was compared with the four permitted words first, so atoi sees nothing
            // else; "090" has already been refused.
            args.geometry.rotate = static_cast<uint32_t>(std::atoi(value.c_str()));
        } else if (word == "--background") {
            if (value != "white" && value != "black")
                return usageError("--background is white or black, not '" + value + "'");
            args.geometry.blackBackground = value == "black";
        } else if (word == "--threshold") {
            // The last --threshold decides: "auto" puts the number back to -1, and a number clears
            // the auto mark, so the two are never both in force.
            args.thresholdAuto = value == "auto";
            if (args.thresholdAuto)
                args.threshold = -1;
            else if (!parseNumber(value, 0, 255, args.threshold))
                return usageError("--threshold needs a number from 0 to 255, or auto");
        } else if (word == "--max-pixels") {
            // Up to 2^62: beyond any width times height a reader accepts.
            char* end = nullptr;
            errno = 0;
            // strtoull accepts a minus sign and wraps around, turning "-1" into 2^64 - 1, and
            // skips leading blanks. Requiring a digit first shuts both out.
            const bool digits = !value.empty() && value[0] >= '0' && value[0] <= '9';
            const unsigned long long number = digits ? std::strtoull(value.c_str(), &end, 10) : 0;
            // The test of `digits` has to stay first: without digits strtoull was not called and
            // `end` is still null when *end would be read.
            if (!digits || errno != 0 || *end != '\0' || number == 0 || number > (1ull << 62))
                return usageError("--max-pixels needs a number of pixels from 1 to 2^62");
            args.maxPixels = number;
        } else if (word == "--width") {
            if (!parseNumber(value, 1, 100000, args.width)) return usageError("--width needs a number of columns");
        }
    }
    // The number of files is not checked here, because --help and --version need none; main and
    // the run functions check it.
    return -1;
}

// The help of `command` (of the tool when empty), with the options every
// command takes and where the manual page is.
std::string helpFor(const std::string& command) {
    // parseArguments has refused unknown commands, so the main help remains only when `command` is
    // empty.
    std::string help = kMainHelp;
    if (command == "info") help = kInfoHelp;
    if (command == "decode") help = kDecodeHelp;
    if (command == "encode") help = kEncodeHelp;
    if (command == "show") help = kShowHelp;
    if (!command.empty()) help += kCommonOptions;
    if (command.empty()) help += "\nRun 'wbmp COMMAND --help' for a command's options.\n";
    // An empty answer means there is no manual to point to, and the help then ends without that
    // line.
    const std::string manual = manualCommand();
    if (!manual.empty())
        help += command.empty() ? "The manual: " + manual + "\n"
                                : "\nHow outputs are saved, damaged files and limits are in the manual:\n  " +
                                      manual + "\n";
    return help;
}

// Ignores case in `text` only, so `tail` must be given in lower case: "PHOTO.JPG" ends with
// ".jpg", but nothing ends with ".JPG".
bool endsWith(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    std::string end = text.substr(text.size() - tail.size());
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == tail;
}

// Creates the folder and its missing parents, as mkdir -p does, by growing the path one slash at a
// time: "a/b" makes "a", then "a/b". On failure the parents already made stay.
bool makeFolder(const std::string& folder, std::string& error) {
    std::string path;
    size_t start = 0;
    while (start <= folder.size()) {
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        path = folder.substr(0, slash);
        // For an absolute path the part before the first slash is empty and is skipped. EEXIST is
        // no error, as parents usually exist, but it is also what a plain file of that name gives,
        // hence the stat after the loop.
        if (!path.empty() && mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            error = fileMessage(path, "cannot create the folder: " + systemError(errno));
            return false;
        }
        // After the last part `slash` equals the size, so `start` goes one past it and ends the
        // loop.
        start = slash + 1;
    }
    struct stat info;
    // stat follows symbolic links, so a link to a folder is accepted as the folder.
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = fileMessage(folder, "is not a folder");
        return false;
    }
    return true;
}

// Gives at least 1: hardware_concurrency may return 0 when the number of cores cannot be told.
unsigned jobCount(const Arguments& args) {
    if (args.jobs > 0) return static_cast<unsigned>(args.jobs);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

// Image formats that encode must not write WBMP bytes under.
bool hasOtherImageExtension(const std::string& name) {
    // Also lists .png, .pbm and .xbm, which the tool can write. outputFormat therefore looks at
    // formatOfName as well, and refuses such a name only when the format written is a different
    // one. The entries must be lower case for endsWith.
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

// Without this check the output would go to the /dev/null opened at start, every write would
// succeed and the run would end with status 0 although the image was lost.
bool checkStandardOutput(const std::string& output) {
    if (!standardOutputClosed || streamDescriptorOf(output) != STDOUT_FILENO) return true;
    std::fprintf(stderr, "wbmp: standard output is closed; nothing written\n");
    return false;
}

// A binary image is not written to a terminal, as compressors refuse to:
// it would only garble the screen. A C array or an X bitmap is text.
bool checkNotATerminal(const std::string& output, OutputFormat format) {
    if (format == OutputFormat::Xbm || format == OutputFormat::CArray) return true;
    // A negative descriptor means that the output is not one of the open streams, so it is left to
    // the save; isatty is asked only about real descriptors.
    const int descriptor = streamDescriptorOf(output);
    if (descriptor < 0 || isatty(descriptor) == 0) return true;
    std::fprintf(stderr, "wbmp: %s: is a terminal, and the image is binary: redirect it to a file or a pipe\n",
                 quotedName(output).c_str());
    return false;
}

// Descriptors 0, 1 and 2 that the caller closed are opened on /dev/null,
// so that no file the tool opens becomes one of them.
void openStandardDescriptors() {
    // The order matters: open returns the lowest free descriptor, so going up from 0 makes the new
    // one land exactly on `fd`. With 0 and 2 closed, the first open gives 0 and the second gives
    // 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Covers a failed open (-1) as well as a descriptor other than the one wanted.
        if (opened != fd) {
            if (opened >= 0) close(opened);
            _exit(kExitFailed);  // nowhere safe to write to
        }
        if (fd == 1) standardOutputClosed = true;
    }
}

// Describes the output folder to the saves of a batch. The plan keeps a pointer to `inputs` and
// the bare descriptor, so both must last until the batch has ended; the caller closes the
// descriptor.
SavePlan batchPlan(const std::string& folder, int folderFd, const InputFiles& inputs) {
    SavePlan plan;
    plan.inputs = &inputs;
    // folderInfo holds something only when fstat worked, so the descriptor is withdrawn to -1
    // otherwise and the two are valid together or not at all.
    plan.folderFd = folderFd >= 0 && fstat(folderFd, &plan.folderInfo) == 0 ? folderFd : -1;
    // The folder part of the batch's output names (planBatch's prefix).
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    // A slash was just added where missing, so cutting at the last one gives the name without it:
    // "out" becomes "out/" and then "out". For "/" the cut would leave nothing, hence the special
    // case.
    const size_t slash = prefix.rfind('/');
    plan.folderPath = slash == 0 ? "/" : prefix.substr(0, slash);
    plan.waitForReader = false;
    return plan;
}

// Turns an outcome into an exit status, printing its message on failure. The message goes through
// "%s", so a percent sign in a file name is not read as a format.
int report(const Outcome& outcome) {
    if (outcome.ok) return kExitOk;
    std::fprintf(stderr, "wbmp: %s\n", outcome.message.c_str());
    return kExitFailed;
}

// Leaves `warn` unset; a decode batch sets it on its own copy to hold warnings back until the
// progress bar is gone.
WbmpReadOptions readOptions(const Arguments& args) {
    WbmpReadOptions options;
    options.lenient = args.lenient;
    options.offerLenient = true;
    return options;
}

int runInfo(const Filter& filter, const Arguments& args) {
    if (args.files.empty()) return usageError("info needs at least one FILE");
    // The lines go to standard output whatever the files are, so the check is made for "-" and
    // before any file is opened.
    if (!checkStandardOutput("-")) return kExitFailed;
    int status = kExitOk;
    for (const std::string& file : args.files) {
        WbmpInfo info;
        Outcome outcome = queryWbmp(filter, file, info, readOptions(args));
        if (!outcome.ok) {
            // A failed file does not stop the others, and nothing sets the status back to 0, so
            // one failure anywhere decides the exit status.
            status = report(outcome);
            continue;
        }
        std::printf("%s: %u x %u, %d bit per pixel, %u bytes in memory\n", quotedName(file).c_str(), info.width,
                    info.height,
                    info.bitsPerPixel, info.sizeInBytes);
    }
    // printf only fills a buffer, so a full disk or a similar fault may not show before the flush;
    // unchecked, the run would end with status 0 and lines missing.
    if (std::fflush(stdout) != 0) status = report(Outcome::failure("standard output", systemError(errno)));
    return status;
}

// A batch with --out-dir: makes the folder, names each input's output there
// with `extension` and runs `convert(item, save)` on every item with the
// jobs asked for; `save` carries the batch's plan, group and the item's tag.
// Warnings of a batch's conversions, held while the progress bar draws and
// printed after it, so that none lands inside the bar's line.
struct BatchWarnings {
    // Guards `lines` in add, which conversions on several threads may call at once. print takes no
    // lock and must wait until runBatch has returned.
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message);
    }
    void print() {
        // The threads finish in no fixed order; sorting by text makes the same batch print its
        // warnings in the same order each time.
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines) printWarning(line);
    }
};

// The name of the folder a batch wrote into through `folderFd`: `given`
// while that still names it, else the name the system now has for it (the
// folder was renamed or moved meanwhile). False with a message when it was
// removed or its name is unknown.
bool writtenFolder(const std::string& given, int folderFd, std::string& name, std::string& error) {
    // Set before the checks, so that both early returns below answer with the given name.
    name = given;
    struct stat opened;
    struct stat now;
    if (folderFd < 0 || fstat(folderFd, &opened) != 0) return true;
    // Device and inode together identify a folder. Comparing names would not do: another folder
    // may have been created under the old name after this one was moved.
    if (stat(given.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) return true;
    // A removed folder stays open through its descriptor but has no links left. It is told apart
    // here from one that was only moved.
    if (opened.st_nlink == 0) {
        error = fileMessage(given, "the folder was removed while the batch wrote into it");
        return false;
    }
    std::vector<char> path(PATH_MAX + 1);
    // On Linux this link gives the current path of an open descriptor: after "out" is moved it may
    // read "/data/old". Where there is no such /proc entry, readlink fails and the name counts as
    // unknown.
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(folderFd)).c_str(), path.data(), path.size() - 1);
    if (length <= 0 || path[0] != '/') {
        error = fileMessage(given, "the folder was renamed or moved while the batch wrote into it, and its new "
                                   "name is unknown");
        return false;
    }
    // readlink does not terminate what it writes, so the length it returned sets the end of the
    // name.
    name.assign(path.data(), static_cast<size_t>(length));
    return true;
}

// Closes the descriptor on every way out of the scope; -1 is ignored. It must not be copied, since
// each copy would close the same number again.
struct FolderCloser {
    int fd;
    ~FolderCloser() {
        if (fd >= 0) close(fd);
    }
};

// `convert` may run on several threads at once, so whatever it shares between items needs its own
// lock, as BatchWarnings has. Nothing is converted until the folder exists and every output name
// is planned.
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
    // The inputs of the whole batch are gathered before the first conversion, because the plan of
    // each save points at this one set and not just at the item's own input.
    for (const BatchItem& item : items) inputs.add(item.input);
    // A failure here does not end the batch: batchPlan and writtenFolder both accept -1 and then
    // go by the folder's name alone.
    const int folderFd = open(args.outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    SaveOptions save;
    save.plan = batchPlan(args.outDir, folderFd, inputs);
    const size_t failed = runBatch(items, batchLimits(jobCount(args), items.size()),
                                   [&](const BatchItem& item, SaveGroup& group, size_t tag) {
                                       // Each item gets its own copy of the options; writing group
                                       // and tag into the shared `save` would mix up items that
                                       // run at the same time.
                                       SaveOptions mine = save;
                                       mine.group = &group;
                                       mine.tag = tag;
                                       return convert(item, mine);
                                   }, args.quiet);
    if (warnings != nullptr) warnings->print();
    // A signal held back during the batch is acted on here, once the warnings are out and before
    // the summary of a finished batch.
    if (heldSignal() != 0) endByHeldSignal();
    // Declared this late because the descriptor is needed until writtenFolder has compared it;
    // from here on each return closes it.
    const FolderCloser closer{folderFd};
    if (failed != 0) return kExitFailed;
    std::string folder;
    if (!writtenFolder(args.outDir, folderFd, folder, error)) return report(Outcome{false, error});
    if (!args.quiet) {
        auto slashed = [](std::string name) { return name.back() == '/' ? name : name + '/'; };
        // Empty while the folder still has its name. If "out" became "/data/old" during the batch,
        // the summary names /data/old/ and adds that it was out/ when the batch began.
        const std::string moved =
            folder == args.outDir ? "" : " (named " + quotedName(slashed(args.outDir)) + " when the batch began)";
        // Reached only with no failure, so the number of items is the number of files written.
        std::fprintf(stderr, "wbmp: wrote %zu file%s to %s%s\n", items.size(), items.size() == 1 ? "" : "s",
                     quotedName(slashed(folder)).c_str(), moved.c_str());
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
    // The callers have checked that there are exactly two files, so files[0] exists and is the
    // only input.
    inputs.add(args.files[0]);
    SaveOptions save;
    save.plan.inputs = &inputs;
    // Must be declared before `progress`: locals are destroyed in reverse order, so the bar goes
    // first and its callback never reads a dead RowProgress.
    RowProgress rows;
    std::unique_ptr<ProgressBar> progress;
    if (progressWanted(args.quiet)) {
        save.progress = &rows;
        const std::string name = quotedName(output);
        // The callback can run while the conversion counts rows. It refers to `rows`, which the
        // conversion updates through save.progress, but holds its own copy of the name.
        progress.reset(new ProgressBar(
            [&rows, name](double& share, std::string& text) {
                const uint64_t total = rows.total.load();
                const uint64_t done = rows.done.load();
                // The total can still be 0 when the bar first asks, and the test avoids dividing
                // by it. Later, 50 of 200 rows give a share of 0.25.
                share = total == 0 ? 0.0 : static_cast<double>(done) / total;
                text = name + ": " + std::to_string(done) + " of " + std::to_string(total) + " rows";
            },
            singleConversionDelay()));
    }
    const Outcome outcome = convert(save);
    // The bar ends before report prints, so that an error message does not land inside the bar's
    // line.
    if (progress) progress->stop();
    return report(outcome);
}

// The format of the output `output` of a single conversion: --format,
// else the format its extension names; an output with neither is WBMP for
// encode (unless it is named as another image format), PBM for decode's
// standard output, and refused otherwise. Returns -1, or the exit status
// of the refusal.
int outputFormat(const Arguments& args, const std::string& output, OutputFormat& format) {
    // `format` is set whenever -1 is returned and may be untouched after a refusal, so callers
    // must look at the result first.
    const bool decode = args.command == "decode";
    const char* const known = decode ? ".xbm, .h, .c, .escpos, .pbm or .png" : ".wbmp, .xbm, .h, .c, .escpos, .pbm or .png";
    OutputFormat named;
    // `named` has a value to rely on only when this is true, which is why each use of it below is
    // tied to hasName.
    const bool hasName = pictures::formatOfName(output, named);
    if (!args.format.empty()) {
        // The result is not looked at because parseArguments accepted this name already.
        pictures::formatByName(args.format, format);
        // As without it: one format's bytes never land under the name of
        // another image format.
        if (hasOtherImageExtension(output) && !(hasName && named == format))
            return usageError("--format " + args.format + " cannot write '" + output +
                              "': it is named as another image format; name it ." + args.format);
        return -1;
    }
    if (hasName) {
        format = named;
        if (decode && format == OutputFormat::Wbmp)
            return usageError("decode writes other formats than WBMP: name the output " + std::string(known));
        return -1;
    }
    if (!decode) {
        // The extensions the tool writes returned above, so what is caught here are names such as
        // .jpg or .gif. Any other name, or none, becomes WBMP.
        if (hasOtherImageExtension(output))
            return usageError("encode cannot write " + quotedWord(output) +
                              ": it is named as another image format; name it " + known);
        format = OutputFormat::Wbmp;
        return -1;
    }
    if (output == "-" || output == "/dev/stdout") {
        format = OutputFormat::Pbm;
        return -1;
    }
    return usageError("cannot tell the format of " + quotedWord(output) + ": name it " + known + ", or give --format");
}

// --invert goes to two places: decodeFile receives both, while runEncode takes only the writer
// part from here and passes the inversion itself through the halftone options.
OutputOptions outputOptions(const Arguments& args) {
    OutputOptions options;
    options.writer.layout = args.cFormat;
    options.writer.name.clear();
    options.writer.inverted = args.invert;
    options.writer.bandRows = static_cast<uint32_t>(args.bandRows);
    options.invert = args.invert;
    return options;
}

int runDecode(const Filter& filter, const Arguments& args) {
    const OutputOptions output = outputOptions(args);
    if (args.haveOutDir) {
        if (args.files.empty()) return usageError("decode --out-dir needs at least one IN file");
        // This default and the ".png" extension below are chosen separately and must stay the same
        // format, or the batch's files would be misnamed.
        OutputFormat format = OutputFormat::Png;
        if (!args.format.empty()) pictures::formatByName(args.format, format);
        BatchWarnings warnings;
        WbmpReadOptions options = readOptions(args);
        // Holds a reference to `warnings`, which is sound because runOutDirBatch finishes the
        // batch and prints them before this block ends.
        options.warn = [&warnings](const std::string& message) { warnings.add(message); };
        const std::string extension = args.format.empty() ? ".png" : "." + args.format;
        return runOutDirBatch(
            args, extension.c_str(),
            [&](const BatchItem& item, const SaveOptions& save) {
                return decodeFile(filter, item.input, item.output, format, save, options, output);
            },
            &warnings);
    }
    if (args.files.size() != 2) return usageError("decode needs IN.wbmp and OUT (or --out-dir DIR)");
    const std::string& target = args.files[1];
    OutputFormat format;
    const int refused = outputFormat(args, target, format);
    // Here 0 or more is an exit status, as usageError has already printed the reason; -1 means
    // that the format is known.
    if (refused >= 0) return refused;
    // Needs the format, so it follows outputFormat: a C array or an X bitmap may go to a terminal.
    // It also comes before the input is read.
    if (!checkNotATerminal(target, format)) return kExitFailed;
    return runOneFile(args, target, [&](const SaveOptions& save) {
        return decodeFile(filter, args.files[0], target, format, save, readOptions(args), output);
    });
}

int runEncode(const Filter& filter, const Arguments& args) {
    EncodeOptions options;
    // A threshold of -1 is passed on as "none given", both when the option is absent and for auto;
    // the next line tells these two cases apart.
    options.halftone = pictures::halftoneOptions(args.dither, static_cast<int>(args.threshold), args.serpentine, args.invert);
    options.otsu = args.thresholdAuto;
    // Only the writer's settings are taken, since the inversion of the pixels is already in the
    // halftone options.
    options.writer = outputOptions(args).writer;
    options.geometry = args.geometry;
    ReadLimits limits;
    limits.maxPixels = args.maxPixels;
    if (args.haveOutDir) {
        if (args.files.empty()) return usageError("encode --out-dir needs at least one IN file");
        // Has to match the ".wbmp" extension below, which is used in the same case of no --format.
        OutputFormat format = OutputFormat::Wbmp;
        if (!args.format.empty()) pictures::formatByName(args.format, format);
        const std::string extension = args.format.empty() ? ".wbmp" : "." + args.format;
        return runOutDirBatch(args, extension.c_str(), [&](const BatchItem& item, const SaveOptions& save) {
            return encodeFile(filter, item.input, item.output, format, options, limits, save);
        });
    }
    if (args.files.size() != 2) return usageError("encode needs IN and OUT.wbmp (or --out-dir DIR)");
    const std::string& output = args.files[1];
    OutputFormat format;
    const int refused = outputFormat(args, output, format);
    if (refused >= 0) return refused;
    if (!checkNotATerminal(output, format)) return kExitFailed;
    return runOneFile(args, output, [&](const SaveOptions& save) {
        return encodeFile(filter, args.files[0], output, format, options, limits, save);
    });
}

int runShow(const Filter& filter, const Arguments& args) {
    if (args.files.size() != 1) return usageError("show needs exactly one FILE");
    if (!checkStandardOutput("-")) return kExitFailed;
    // The inversion is given to showFile alone. If the halftone swapped the pixels as well, the
    // two swaps would cancel out.
    ShowPicture picture;
    // --invert swaps the preview's black and white, as for a WBMP image.
    picture.encode.halftone = pictures::halftoneOptions(args.dither, static_cast<int>(args.threshold), args.serpentine, false);
    picture.encode.otsu = args.thresholdAuto;
    picture.encode.geometry = args.geometry;
    picture.limits.maxPixels = args.maxPixels;
    // Lets showFile know that options for pictures were typed, which the values cannot tell:
    // "--rotate 0" leaves the geometry at its default.
    picture.given = args.pictureOptionGiven;
    return report(showFile(filter, args.files[0], static_cast<unsigned>(args.width), args.invert, picture));
}

}  // namespace

int main(int argc, char** argv) {
    // Has to run before anything opens a file, or that file could take the number of a closed
    // standard stream and receive the tool's messages.
    openStandardDescriptors();
    // Past the file-size limit (ulimit -f) a write fails with EFBIG, which
    // names the fault and lets the save remove its new file, instead of
    // ending the process without a word.
    signal(SIGXFSZ, SIG_IGN);
    Arguments args;
    const int parsed = parseArguments(argc, argv, args);
    if (parsed >= 0) return parsed;
    // Looked at only after all words are parsed, so a usage error elsewhere on the line wins over
    // --help, and --help wins over --version.
    if (args.help) {
        std::fputs(helpFor(args.command).c_str(), stdout);
        return kExitOk;
    }
    if (args.version) {
        std::fputs(kVersion, stdout);
        return kExitOk;
    }
    if (args.command.empty()) {
        // The same text as --help gives, but on standard error and with status 2, since a run
        // without a command did nothing.
        std::fputs(helpFor("").c_str(), stderr);
        return kExitUsage;
    }
    // Comes before the filter is loaded, so that a missing file name is not hidden behind a
    // loading error. info is left out because runInfo has a message of its own.
    if (args.command != "info" && args.files.empty()) return usageError(args.command + " needs input files");

    // Lives until main returns; the run functions and the conversions they start only borrow it by
    // reference.
    Filter filter;
    std::string error;
    const std::string path = args.filterPath.empty() ? defaultFilterPath() : args.filterPath;
    if (!loadFilter(path, filter, error)) {
        // The note about the library folder is added only for the default path, as it would not
        // help with a path the user typed.
        if (args.filterPath.empty()) error += libraryFolderNote();
        std::fprintf(stderr, "wbmp: %s\n", error.c_str());
        return kExitFailed;
    }
    // Only these two commands save files, so info and show keep the usual effect of signals. The
    // handlers are in place before any conversion starts.
    if (args.command == "decode" || args.command == "encode") installSaveSignalHandlers();
    if (args.command == "info") return runInfo(filter, args);
    if (args.command == "decode") return runDecode(filter, args);
    if (args.command == "encode") return runEncode(filter, args);
    // parseArguments lets only four commands through, so what remains here is show.
    return runShow(filter, args);
}
