// SPDX-License-Identifier: MIT
// Runs a fuzz target without libFuzzer: every file named on the command
// line, and every file in every folder named (not recursive), in name
// order, once each. Exit status 0 when all inputs passed; a failing check
// aborts with the name of the input printed just before.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            fprintf(stderr, "%s: no such file or folder\n", arg.c_str());
            return 2;
        }
        if (!S_ISDIR(st.st_mode)) {
            inputs.push_back(arg);
            continue;
        }
        DIR* dir = opendir(arg.c_str());
        if (dir == nullptr) {
            fprintf(stderr, "%s: cannot list the folder\n", arg.c_str());
            return 2;
        }
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            const std::string path = arg + "/" + entry->d_name;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        inputs.insert(inputs.end(), names.begin(), names.end());
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    for (const std::string& path : inputs) {
        std::vector<uint8_t> bytes;
        if (!readWhole(path, bytes)) {
            fprintf(stderr, "%s: cannot read\n", path.c_str());
            return 2;
        }
        fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("%zu inputs passed\n", inputs.size());
    return 0;
}
