// SPDX-License-Identifier: MIT
// `wbmp show` on a terminal: run in a detached tmux session (send-keys),
// read back with capture-pane, cell by cell with the colours the terminal
// would show. The picture fits the width without wrapping, black cells are
// black and white ones white in fixed colours (not the theme's), greys
// survive the reduction, and without colour (NO_COLOR, a file) there are
// plain symbols and no escape codes. And every command with the terminal
// on its standard input refuses it at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

using namespace tooltest;

namespace {

// One character cell as the terminal shows it: its text and the grey
// levels of its ink and its paper, -1 for a colour that is not a fixed
// grey (the default colours and the 16 that the theme sets).
struct Cell {
    std::string text;
    int ink = -1;
    int paper = -1;
};

// A colour as SGR set it.
struct Colour {
    enum Kind { Default, Indexed, Rgb } kind = Default;
    int index = 0;
    int r = 0, g = 0, b = 0;
};

int greyLevel(const Colour& c) {
    if (c.kind == Colour::Rgb) return c.r == c.g && c.g == c.b ? c.r : -1;
    if (c.kind != Colour::Indexed || c.index < 16) return -1;
    if (c.index >= 232) return 8 + 10 * (c.index - 232);
    static const int kCube[6] = {0, 95, 135, 175, 215, 255};
    const int i = c.index - 16, r = i / 36, g = i / 6 % 6, b = i % 6;
    return r == g && g == b ? kCube[r] : -1;
}

// Splits capture-pane -e output (or a terminal's bytes) into lines of
// cells, carriage returns dropped. The SGR state runs on from line to line,
// as tmux writes it.
std::vector<std::vector<Cell>> parseScreen(const std::string& text) {
    std::vector<std::vector<Cell>> lines(1);
    Colour fg, bg;
    bool reverse = false;
    for (size_t i = 0; i < text.size();) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n' || ch == '\r') {
            if (ch == '\n') lines.emplace_back();
            ++i;
            continue;
        }
        if (ch == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e)) ++end;
            if (end < text.size() && text[end] == 'm') {
                std::vector<int> codes;
                std::string params = text.substr(i + 2, end - i - 2);
                if (params.empty()) params = "0";
                size_t start = 0;
                while (start <= params.size()) {
                    const size_t semi = params.find_first_of(";:", start);
                    const std::string part = params.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                    codes.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
                    if (semi == std::string::npos) break;
                    start = semi + 1;
                }
                for (size_t k = 0; k < codes.size(); ++k) {
                    const int code = codes[k];
                    if (code == 0) {
                        fg = Colour();
                        bg = Colour();
                        reverse = false;
                    } else if (code == 7) {
                        reverse = true;
                    } else if (code == 27) {
                        reverse = false;
                    } else if (code == 39) {
                        fg = Colour();
                    } else if (code == 49) {
                        bg = Colour();
                    } else if ((code == 38 || code == 48) && k + 1 < codes.size()) {
                        Colour c;
                        if (codes[k + 1] == 5 && k + 2 < codes.size()) {
                            c.kind = Colour::Indexed;
                            c.index = codes[k + 2];
                            k += 2;
                        } else if (codes[k + 1] == 2 && k + 4 < codes.size()) {
                            c.kind = Colour::Rgb;
                            c.r = codes[k + 2];
                            c.g = codes[k + 3];
                            c.b = codes[k + 4];
                            k += 4;
                        }
                        (code == 38 ? fg : bg) = c;
                    } else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
                        fg.kind = Colour::Indexed;
                        fg.index = code >= 90 ? code - 90 + 8 : code - 30;
                    } else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107)) {
                        bg.kind = Colour::Indexed;
                        bg.index = code >= 100 ? code - 100 + 8 : code - 40;
                    }
                }
            }
            i = end + 1;
            continue;
        }
        size_t length = 1;
        while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
        Cell cell;
        cell.text = text.substr(i, length);
        cell.ink = greyLevel(reverse ? bg : fg);
        cell.paper = greyLevel(reverse ? fg : bg);
        lines.back().push_back(cell);
        i += length;
    }
    return lines;
}

std::string plainText(const std::vector<Cell>& line) {
    std::string text;
    for (const Cell& cell : line) text += cell.text;
    return text;
}

// The grey levels a cell shows: its paper for a space, its ink for a full
// block, both for any other symbol.
std::vector<int> shownLevels(const Cell& cell) {
    if (cell.text == " ") return {cell.paper};
    if (cell.text == "\u2588") return {cell.ink};
    return {cell.ink, cell.paper};
}

// Which part of the test picture (1600 wide: black up to 400, grey up to
// 1200, then white) the cell in column x of `columns` shows: 0 black, 1
// grey, 2 white, -1 parts of two.
int region(size_t x, unsigned columns) {
    const size_t left = x * 1600 / columns, right = ((x + 1) * 1600 + columns - 1) / columns;
    if (right <= 400) return 0;
    if (left >= 1200) return 2;
    if (left >= 400 && right <= 1200) return 1;
    return -1;
}

const char kMarker[] = "@@done";

// A detached tmux server of its own with one window of the given size,
// running sh in `folder` with only the environment given. Each server has
// a socket of its own name: one that was told to end may still be ending.
class TmuxSession {
public:
    TmuxSession(const std::string& folder, unsigned columns, unsigned rows, const std::vector<std::string>& environment,
                int number)
        : socket_(folder + "/tmux." + std::to_string(number)) {
        std::vector<std::string> args = {"-u",      "TMUX",    tmux(),   "-S",   socket_, "-f",
                                         "/dev/null", "new-session", "-d", "-x",  std::to_string(columns),
                                         "-y",      std::to_string(rows), "-c", folder,  "--",
                                         "env",     "-i"};
        args.insert(args.end(), environment.begin(), environment.end());
        // The sanitizers' settings of the test run reach the tool too.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) args.push_back(std::string(name) + "=" + value);
        args.insert(args.end(), {"PATH=/usr/bin:/bin", "HOME=" + folder, "PS1=$ ", "W=" + toolPath(), "sh"});
        // A UTF-8 locale unless the environment names another.
        bool locale = false;
        for (const std::string& entry : environment)
            locale = locale || entry.compare(0, 3, "LC_") == 0 || entry.compare(0, 5, "LANG=") == 0;
        if (!locale) args.insert(args.end() - 5, "LANG=C.UTF-8");
        const RunResult started = run(findProgram("env"), args);
        started_ = started.status == 0;
        error_ = describe(started);
    }
    ~TmuxSession() {
        if (started_) run(tmux(), {"-S", socket_, "kill-server"});
    }

    bool started() const { return started_; }
    const std::string& error() const { return error_; }

    // Waits for the shell's prompt, types `command` and waits for the
    // marker line that follows it; the screen and its history, with
    // colours, or "" when either never came.
    std::string runCommand(const std::string& command) {
        if (waitFor("$ ").empty()) return "";
        const std::string line = command + "; printf '@@%s %s@@\\n' done $?";
        run(tmux(), {"-S", socket_, "send-keys", "-l", line});
        run(tmux(), {"-S", socket_, "send-keys", "Enter"});
        return waitFor(kMarker);
    }

    // Polls the screen until `text` is on it, with a bound far beyond any
    // run's length.
    std::string waitFor(const std::string& text) {
        for (int attempt = 0; attempt < 6000; ++attempt) {
            const RunResult captured = run(tmux(), {"-S", socket_, "capture-pane", "-p", "-e", "-N", "-S", "-"});
            if (captured.out.find(text) != std::string::npos) return captured.out;
            usleep(20000);
        }
        return "";
    }

    static std::string tmux() { return findProgram("tmux"); }

private:
    std::string socket_;
    bool started_ = false;
    std::string error_;
};

// The lines of the picture: those between the typed command and the marker.
std::vector<std::vector<Cell>> pictureLines(const std::string& screen, int& status) {
    std::vector<std::vector<Cell>> lines = parseScreen(screen);
    size_t marker = 0, command = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string text = plainText(lines[i]);
        if (text.compare(0, 2, "$ ") == 0 && text.find("show") != std::string::npos) command = i;
        if (text.compare(0, sizeof kMarker - 1, kMarker) == 0) {
            marker = i;
            status = std::atoi(text.c_str() + sizeof kMarker);
            break;
        }
    }
    if (marker <= command) return {};
    return std::vector<std::vector<Cell>>(lines.begin() + static_cast<long>(command) + 1,
                                          lines.begin() + static_cast<long>(marker));
}

class ShowTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (TmuxSession::tmux().empty() || findProgram("env").empty()) GTEST_SKIP() << "tmux is not installed";
        // 1600 x 800: the left quarter black, the middle half a checkerboard
        // (a dithered mid grey), the right quarter white.
        Picture picture;
        picture.width = 1600;
        picture.height = 800;
        for (uint32_t y = 0; y < picture.height; ++y)
            for (uint32_t x = 0; x < picture.width; ++x)
                picture.black.push_back(x < 400 ? 1 : x >= 1200 ? 0 : (x + y) % 2);
        writeFile(dir / "grey.wbmp", toWbmp(picture));
    }

    // Starts a session and runs `command` in it, the picture's lines back.
    std::vector<std::vector<Cell>> show(unsigned columns, unsigned rows, const std::vector<std::string>& environment,
                                        const std::string& command) {
        TmuxSession session(dir.path(), columns, rows, environment, ++sessions);
        if (!session.started()) {
            ADD_FAILURE() << "cannot start tmux: " << session.error();
            return {};
        }
        const std::string screen = session.runCommand(command);
        if (screen.empty()) {
            ADD_FAILURE() << "the command did not end: " << command;
            return {};
        }
        int status = -1;
        std::vector<std::vector<Cell>> lines = pictureLines(screen, status);
        EXPECT_EQ(status, 0) << screen;
        return lines;
    }

    ScratchDir dir;
    int sessions = 0;
};

TEST_F(ShowTerminalTest, FitsTheWidthInFixedColoursAndKeepsTheGreys) {
    struct Case {
        unsigned columns, rows;
        std::vector<std::string> environment;
        size_t lines;  // 800 rows at 1600 / columns pixels a column, twice that a line
    };
    const std::vector<Case> cases = {
        {80, 30, {"TERM=tmux-256color"}, 20},
        {200, 60, {"TERM=tmux-256color"}, 50},
        {80, 30, {"TERM=xterm-256color", "COLORTERM=truecolor"}, 20},
        {200, 60, {"TERM=xterm-256color", "COLORTERM=truecolor"}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, " + c.environment.back());
        // No --width: the terminal's own.
        const std::vector<std::vector<Cell>> lines = show(c.columns, c.rows, c.environment, "$W show grey.wbmp");
        ASSERT_EQ(lines.size(), c.lines);
        for (size_t y = 0; y < lines.size(); ++y) {
            const std::vector<Cell>& line = lines[y];
            // A wrapped line would be split in two, a shorter one ends early.
            ASSERT_EQ(line.size(), c.columns) << "line " << y << ": " << plainText(line);
            for (size_t x = 0; x < line.size(); ++x) {
                const std::vector<int> levels = shownLevels(line[x]);
                const std::string where = "line " + std::to_string(y) + " column " + std::to_string(x);
                const int part = region(x, c.columns);
                if (part == 0) {
                    for (int level : levels) EXPECT_EQ(level, 0) << where;
                } else if (part == 2) {
                    for (int level : levels) EXPECT_EQ(level, 255) << where;
                } else if (part == 1) {
                    for (int level : levels) {
                        EXPECT_GE(level, 64) << where;
                        EXPECT_LE(level, 192) << where;
                    }
                }
            }
        }
    }
}

// Without --width the preview fits the terminal's height too, all but the
// line of the prompt: 480 x 1280 in 100 x 40 cells of 1 x 2 takes 29
// columns and 39 lines (at 100 columns it would take 134). A --width is
// taken as given.
TEST_F(ShowTerminalTest, FitsTheHeightToo) {
    Picture picture;
    picture.width = 480;
    picture.height = 1280;
    picture.black.assign(size_t{480} * 1280, 1);
    writeFile(dir / "tall.wbmp", toWbmp(picture));
    struct Case {
        std::string command;
        unsigned columns, rows;
        size_t width, lines;
    };
    const std::vector<Case> cases = {
        {"$W show tall.wbmp", 100, 40, 29, 39},
        {"$W show tall.wbmp", 200, 10, 6, 8},
        {"$W show grey.wbmp", 80, 12, 44, 11},
        {"$W show --width 100 tall.wbmp", 100, 40, 100, 134},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " in " + std::to_string(c.columns) + " x " + std::to_string(c.rows));
        const std::vector<std::vector<Cell>> lines = show(c.columns, c.rows, {"TERM=tmux-256color"}, c.command);
        ASSERT_EQ(lines.size(), c.lines);
        for (const std::vector<Cell>& line : lines) EXPECT_EQ(line.size(), c.width) << plainText(line);
    }
}

TEST_F(ShowTerminalTest, ExactlyHalfInkedCellIsMidGrey) {
    // 16 x 32, a checkerboard, in one cell: every pixel the cell is made of
    // is exactly half inked, 128 of 255 (240 colours: grey 244, also 128).
    Picture picture;
    picture.width = 16;
    picture.height = 32;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 16; ++x) picture.black.push_back((x + y) % 2);
    writeFile(dir / "half.wbmp", toWbmp(picture));
    for (const std::vector<std::string>& environment : std::vector<std::vector<std::string>>{
             {"TERM=xterm-256color", "COLORTERM=truecolor"}, {"TERM=tmux-256color"}}) {
        SCOPED_TRACE(environment.back());
        const std::vector<std::vector<Cell>> lines = show(80, 10, environment, "$W show --width 1 half.wbmp");
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].size(), 1u);
        for (int level : shownLevels(lines[0][0])) EXPECT_EQ(level, 128);
    }
}

TEST_F(ShowTerminalTest, PicturesAreTheBitmapThatEncodeWrites) {
    // A drawing with a gradient, fitted to 40 x 20 and dithered: with a
    // column for each pixel, every cell holds the two pixels above each
    // other (half blocks), in exactly the colours of encode's WBMP.
    writeFile(dir / "drawing.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"120\"><defs><linearGradient "
              "id=\"g\"><stop offset=\"0\" stop-color=\"#000\"/><stop offset=\"1\" stop-color=\"#fff\"/>"
              "</linearGradient></defs><rect width=\"300\" height=\"120\" fill=\"url(#g)\"/><circle cx=\"150\" "
              "cy=\"60\" r=\"40\" fill=\"#808080\"/></svg>");
    const std::string options = "--fit 40x20 --dither atkinson";
    const RunResult encoded =
        runTool({"encode", "--fit", "40x20", "--dither", "atkinson", dir / "drawing.svg", dir / "drawing.wbmp"});
    ASSERT_EQ(encoded.status, 0) << describe(encoded);
    Picture bitmap;
    ASSERT_TRUE(parseWbmp(readFile(dir / "drawing.wbmp"), bitmap));
    ASSERT_EQ(bitmap.width, 40u);
    ASSERT_EQ(bitmap.height, 20u);
    for (const std::vector<std::string>& environment : std::vector<std::vector<std::string>>{
             {"TERM=xterm-256color", "COLORTERM=truecolor"}, {"TERM=tmux-256color"}}) {
        SCOPED_TRACE(environment.back());
        const std::vector<std::vector<Cell>> lines = show(120, 30, environment, "$W show " + options + " drawing.svg");
        std::string seen;
        for (const std::vector<Cell>& line : lines) seen += plainText(line) + "\n";
        ASSERT_EQ(lines.size(), 10u) << seen;
        for (size_t y = 0; y < lines.size(); ++y) {
            ASSERT_EQ(lines[y].size(), 40u) << plainText(lines[y]);
            for (size_t x = 0; x < 40; ++x) {
                const Cell& cell = lines[y][x];
                int top = -1, bottom = -1;
                if (cell.text == "\u2580") top = cell.ink, bottom = cell.paper;
                if (cell.text == "\u2584") top = cell.paper, bottom = cell.ink;
                if (cell.text == "\u2588") top = bottom = cell.ink;
                if (cell.text == " ") top = bottom = cell.paper;
                const std::string where = "line " + std::to_string(y) + " column " + std::to_string(x) + " '" +
                                          cell.text + "'";
                EXPECT_EQ(top, bitmap.black[2 * y * 40 + x] != 0 ? 0 : 255) << where;
                EXPECT_EQ(bottom, bitmap.black[(2 * y + 1) * 40 + x] != 0 ? 0 : 255) << where;
            }
        }
    }
}

TEST_F(ShowTerminalTest, PlainSymbolsWithNoColorOrIntoAFile) {
    // NO_COLOR or a dumb terminal, and standard output a file (COLUMNS,
    // else 80 wide): block symbols alone, black as ink, the greys as a
    // pattern.
    struct Case {
        const char* name;
        std::string command;
        std::string file;  // "": the picture is on the screen
        unsigned columns;
        size_t lines;
    };
    const std::vector<Case> cases = {
        {"NO_COLOR", "NO_COLOR=1 $W show grey.wbmp", "", 80, 20},
        {"dumb terminal", "TERM=dumb $W show grey.wbmp", "", 80, 20},
        {"file", "$W show grey.wbmp > out.txt", "out.txt", 80, 20},
        {"file, COLUMNS", "COLUMNS=50 $W show grey.wbmp > out50.txt", "out50.txt", 50, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<Cell>> lines =
            show(80, 30, {"TERM=xterm-256color", "COLORTERM=truecolor"}, c.command);
        std::string text;
        if (c.file.empty()) {
            for (const std::vector<Cell>& line : lines) text += plainText(line) + "\n";
        } else {
            EXPECT_TRUE(lines.empty());
            text = readFile(dir / c.file);
        }
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        lines = parseScreen(text);
        ASSERT_FALSE(lines.empty());
        ASSERT_TRUE(lines.back().empty());  // the last line ends with a line feed
        lines.pop_back();
        ASSERT_EQ(lines.size(), c.lines);
        for (size_t y = 0; y + 1 < lines.size(); ++y) {
            const std::vector<Cell>& line = lines[y];
            ASSERT_EQ(line.size(), c.columns) << "line " << y << ": " << plainText(line);
            for (size_t x = 0; x < line.size(); ++x) {
                const std::string where = "line " + std::to_string(y) + " column " + std::to_string(x);
                const int part = region(x, c.columns);
                if (part == 0) {
                    EXPECT_EQ(line[x].text, "\u2588") << where;
                } else if (part == 2) {
                    EXPECT_EQ(line[x].text, " ") << where;
                } else if (part == 1) {
                    EXPECT_NE(line[x].text, "\u2588") << where;
                    EXPECT_NE(line[x].text, " ") << where;
                }
            }
        }
    }
}

TEST_F(ShowTerminalTest, GraphicsWhereTheTerminalHasThem) {
    // tmux passes no graphics on, so these run on a bare pseudo-terminal of
    // script(1), 80 x 40, whose bytes are read back as they were written.
    // The terminal is told apart by its environment alone.
    if (findProgram("script").empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    Picture tall;
    tall.width = 8;
    tall.height = 40000;
    tall.black.assign(size_t{8} * 40000, 1);
    writeFile(dir / "tall.wbmp", toWbmp(tall));
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string file;
        std::string expected;  // the start of the graphics, or "" for symbols
    };
    const std::vector<Case> cases = {
        // 80 x 20 cells of 10 x 20 pixels (the terminal gives no pixel size).
        {"kitty", {"TERM=xterm-kitty"}, "grey.wbmp", "\x1b_Ga=T,f=32,s=800,v=400,c=80,r=20"},
        {"iTerm", {"TERM=xterm-256color", "TERM_PROGRAM=iTerm.app"}, "grey.wbmp",
         "\x1b]1337;File=inline=1;width=80;height=20;"},
        {"sixels", {"TERM=foot"}, "grey.wbmp", "\x1bP0;1;0q"},
        // 8 columns and 20000 lines (as --width asks, beyond the terminal's
        // height): too large for one image, so symbols.
        {"too large for an image", {"TERM=xterm-kitty"}, "--width 8 tall.wbmp", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-i"};
        args.insert(args.end(), c.environment.begin(), c.environment.end());
        args.insert(args.end(), {"LANG=C.UTF-8", "PATH=/usr/bin:/bin", findProgram("script"), "-qec",
                                 "stty cols 80 rows 40 && cd " + dir.path() + " && " + toolPath() + " show " + c.file,
                                 "/dev/null"});
        const RunResult result = run(findProgram("env"), args);
        ASSERT_EQ(result.status, 0) << describe(result);
        if (!c.expected.empty()) {
            EXPECT_EQ(result.out.find(c.expected), 0u) << result.out.substr(0, 200);
            continue;
        }
        EXPECT_EQ(result.out.find("\x1b_G"), std::string::npos);
        const std::vector<std::vector<Cell>> lines = parseScreen(result.out);
        ASSERT_GE(lines.size(), 20000u);
        for (size_t y = 0; y < 20000; ++y) {
            ASSERT_EQ(lines[y].size(), 8u) << "line " << y;
            for (size_t x = 0; x < 8; ++x)
                for (int level : shownLevels(lines[y][x])) ASSERT_EQ(level, 0) << "line " << y << " column " << x;
        }
    }
}

// The bytes a pseudo-terminal of script(1), 80 x 40, received from
// `command` run with only `environment` (and PATH), and the status.
RunResult onPseudoTerminal(const std::string& folder, const std::vector<std::string>& environment,
                           const std::string& command) {
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {"PATH=/usr/bin:/bin", findProgram("script"), "-qec",
                             "stty cols 80 rows 40 && cd " + folder + " && " + command + "; echo @@status=$?",
                             "/dev/null"});
    return run(findProgram("env"), args);
}

// The codes of every SGR sequence in `bytes`.
std::vector<int> sgrCodes(const std::string& bytes) {
    std::vector<int> codes;
    for (size_t i = bytes.find("\x1b["); i != std::string::npos; i = bytes.find("\x1b[", i + 2)) {
        size_t end = i + 2;
        while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
        if (end >= bytes.size() || bytes[end] != 'm') continue;
        const std::string params = bytes.substr(i + 2, end - i - 2);
        size_t start = 0;
        while (start <= params.size()) {
            const size_t semi = params.find_first_of(";:", start);
            codes.push_back(std::atoi(params.substr(start, semi - start).c_str()));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
    return codes;
}

// Each terminal gets what it can show: colours as far as its terminfo
// entry has them (none for a vt100, 8 for xterm), ASCII where the locale is
// not UTF-8 (C, POSIX), symbols where a multiplexer sits between the tool
// and a graphics terminal; black stays black and white white.
TEST_F(ShowTerminalTest, TerminalsGetWhatTheyCanShow) {
    if (findProgram("script").empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool escapes;  // any escape sequence at all
        int colours;   // the most SGR allows: 8 (30-37, 40-47), 256
        bool ascii;
    };
    const std::vector<Case> cases = {
        {"vt100", {"TERM=vt100", "LANG=C.UTF-8"}, false, 0, false},
        {"xterm, 8 colours", {"TERM=xterm", "LANG=C.UTF-8"}, true, 8, false},
        {"256 colours", {"TERM=xterm-256color", "LANG=C.UTF-8"}, true, 256, false},
        {"LANG=C", {"TERM=xterm-256color", "LANG=C"}, true, 256, true},
        {"LC_ALL=POSIX", {"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=POSIX"}, true, 256, true},
        {"no locale", {"TERM=xterm-256color"}, true, 256, true},
        {"LC_CTYPE of UTF-8", {"TERM=xterm-256color", "LANG=C", "LC_CTYPE=en_US.UTF-8"}, true, 256, false},
    };
    // Stripes half a line tall: each cell black above and white below,
    // which takes a half block where there are any.
    Picture stripes;
    stripes.width = 1600;
    stripes.height = 800;
    for (uint32_t y = 0; y < stripes.height; ++y) stripes.black.insert(stripes.black.end(), 1600, (y / 20) % 2 == 0);
    writeFile(dir / "stripes.wbmp", toWbmp(stripes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = onPseudoTerminal(dir.path(), c.environment, toolPath() + " show stripes.wbmp");
        const size_t status = result.out.find("@@status=");
        ASSERT_NE(status, std::string::npos) << describe(result);
        EXPECT_EQ(result.out.substr(status, 10), "@@status=0");
        const std::string picture = result.out.substr(0, status);
        EXPECT_EQ(picture.find('\x1b') != std::string::npos, c.escapes);
        for (int code : sgrCodes(picture)) {
            if (c.colours == 8) {
                EXPECT_FALSE(code == 38 || code == 48 || (code >= 90 && code <= 107)) << code;
            }
        }
        bool ascii = true;
        for (unsigned char byte : picture) ascii = ascii && byte < 0x80;
        EXPECT_EQ(ascii, c.ascii);
        // 20 lines of 80 cells; in fixed colours and half blocks, black and
        // white alone (ASCII symbols blend them).
        std::vector<std::vector<Cell>> lines = parseScreen(picture);
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        ASSERT_EQ(lines.size(), 20u);
        for (size_t y = 0; y < lines.size(); ++y) {
            ASSERT_EQ(lines[y].size(), 80u) << "line " << y;
            for (size_t x = 0; x < 80 && c.colours == 256 && !c.ascii; ++x)
                for (int level : shownLevels(lines[y][x])) EXPECT_TRUE(level == 0 || level == 255) << level;
        }
    }
}

// kitty's graphics inside tmux would leave the pane blank: symbols instead.
TEST_F(ShowTerminalTest, GraphicsTerminalInsideAMultiplexerGetsSymbols) {
    const std::vector<std::vector<Cell>> lines =
        show(80, 30, {"TERM=xterm-kitty", "TMUX=" + dir.path() + "/tmux.outer,1,0"}, "$W show grey.wbmp");
    ASSERT_EQ(lines.size(), 20u);
    for (size_t y = 0; y < lines.size(); ++y) {
        ASSERT_EQ(lines[y].size(), 80u) << "line " << y << ": " << plainText(lines[y]);
        for (size_t x = 0; x < 80; ++x) {
            const int part = region(x, 80);
            if (part != 0 && part != 2) continue;
            for (int level : shownLevels(lines[y][x])) EXPECT_EQ(level, part == 0 ? 0 : 255);
        }
    }
}

// A binary image for standard output is refused on a terminal, as
// compressors refuse; a pipe or a file takes it, and text formats print.
TEST_F(ShowTerminalTest, BinaryImagesAreNotWrittenToATerminal) {
    if (findProgram("script").empty()) GTEST_SKIP() << "script (util-linux) is not installed";
    writeFile(dir / "in.pbm", toPbm(patternPicture(8, 2, 1)));
    struct Case {
        std::string command;
        int status;
        std::string text;  // in what reached the terminal
    };
    const std::string refusal = ": is a terminal, and the image is binary: redirect it to a file or a pipe";
    const std::vector<Case> cases = {
        {"$W decode grey.wbmp -", 1, "wbmp: -" + refusal},
        {"$W decode grey.wbmp /dev/stdout", 1, "wbmp: /dev/stdout" + refusal},
        {"$W decode --format png grey.wbmp -", 1, "wbmp: -" + refusal},
        {"$W encode in.pbm -", 1, "wbmp: -" + refusal},
        {"$W encode in.pbm - | od -An -tx1 | head -n 1", 0, " 00 00 80 08 80 02"},
        {"$W decode grey.wbmp - > out.pbm && head -c 2 out.pbm", 0, "P4"},
        {"$W decode --format h grey.wbmp - | head -n 1", 0, "/* image: 1600 x 800 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string command = c.command;
        command.replace(0, 2, toolPath());
        const RunResult result = onPseudoTerminal(dir.path(), {"TERM=xterm-256color", "LANG=C.UTF-8"}, command);
        EXPECT_NE(result.out.find("@@status=" + std::to_string(c.status)), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.text), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("\x01\x02"), std::string::npos);
    }
    unlink((dir / "out.pbm").c_str());
}

// A terminal on standard input is refused at once by every command that
// reads it, encode as well: nobody types an image. A command that waited
// would never print the marker that follows it.
TEST(TerminalInput, EveryCommandRefusesATerminalOnStandardInput) {
    if (TmuxSession::tmux().empty() || findProgram("env").empty()) GTEST_SKIP() << "tmux is not installed";
    ScratchDir dir;
    TmuxSession session(dir.path(), 100, 30, {}, 1);
    ASSERT_TRUE(session.started()) << session.error();
    struct Case {
        std::string command;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"encode - out.wbmp", "standard input is a terminal: pipe an image in, or name a file"},
        {"decode - out.pbm", "standard input is a terminal: pipe a WBMP image in, or name a file"},
        {"info -", "standard input is a terminal: pipe a WBMP image in, or name a file"},
        {"show -", "standard input is a terminal: pipe a WBMP image in, or name a file"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.command);
        // Each command's own marker: the screen keeps the earlier ones.
        const std::string marker = "@@ended" + std::to_string(i);
        ASSERT_FALSE(session.waitFor("$ ").empty());
        const std::string line = "\"$W\" " + c.command + "; printf '@@%s %s\\n' ended" + std::to_string(i) + " $?";
        run(TmuxSession::tmux(), {"-S", dir / "tmux.1", "send-keys", "-l", line});
        run(TmuxSession::tmux(), {"-S", dir / "tmux.1", "send-keys", "Enter"});
        const std::string screen = session.waitFor(marker + " ");
        ASSERT_FALSE(screen.empty()) << "it waited for the terminal";
        EXPECT_NE(screen.find(marker + " 1"), std::string::npos) << screen;
        EXPECT_NE(screen.find("wbmp: -: " + c.reason), std::string::npos) << screen;
    }
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"tmux.1"});
}

}  // namespace
