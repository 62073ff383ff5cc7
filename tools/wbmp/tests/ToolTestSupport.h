// SPDX-License-Identifier: MIT
// Helpers of the tool's tests: running programs, scratch folders, files,
// and one-bit pictures with their PBM and WBMP byte forms.
#ifndef WBMP_TOOL_TEST_SUPPORT_H
#define WBMP_TOOL_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args`, standard input from `input`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");
// Runs the wbmp tool under test.
RunResult runTool(const std::vector<std::string>& args, const std::string& input = "");
// The same with standard input a pipe that `input` is written into (by a
// thread of the caller, which a tool that stops reading does not stop).
RunResult runPiped(const std::string& program, const std::vector<std::string>& args, const std::string& input);
RunResult runToolPiped(const std::vector<std::string>& args, const std::string& input);
std::string toolPath();

// A program found on PATH, or "" when there is none.
std::string findProgram(const std::string& name);

// A fresh folder, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
std::vector<std::string> listFolder(const std::string& path);  // sorted names, without . and ..

// A black-and-white picture, one byte per pixel: 1 black, 0 white.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> black;

    bool operator==(const Picture& other) const {
        return width == other.width && height == other.height && black == other.black;
    }
};

// A picture of the given size with a pattern drawn from `seed`.
Picture patternPicture(uint32_t width, uint32_t height, uint32_t seed);

std::string toPbm(const Picture& picture);    // raw P4
std::string toPlainPbm(const Picture& picture);  // P1
// Parses P1 or P4; false when `bytes` is no PBM.
bool parsePbm(const std::string& bytes, Picture& picture);
// Parses a WBMP type 0 file, padding bits ignored; false when it does not fit.
bool parseWbmp(const std::string& bytes, Picture& picture);
// The WBMP file of the picture, integers in their shortest form.
std::string toWbmp(const Picture& picture);

std::string describe(const RunResult& result);

}  // namespace tooltest

#endif
