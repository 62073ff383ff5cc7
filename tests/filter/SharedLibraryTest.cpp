// SPDX-License-Identifier: MIT
// The built shared library as a host sees it: loaded with dlopen, its three
// exports resolved by name, the kernel provided by this program (the fake
// kernel, exported from its dynamic symbol table). The library's ELF
// dynamic section and symbol table are read directly.
#include <dlfcn.h>
#include <elf.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "HostInterface.h"

#ifndef WBMP_FILTER_LIBRARY
#error "WBMP_FILTER_LIBRARY must name the built filter library"
#endif

namespace {

// These are the ten names the library may leave undefined for its host to supply.
// UndefinedSymbolsAreLibcAndTheKernel compares them as a set in both directions, so the list must
// change whenever the filter starts or stops using a kernel function.
const char* const kKernelFunctions[] = {"hostOpen", "hostClose",   "hostSeek",       "hostRead",
                                        "hostWrite", "hostAlloc",  "hostFree",       "hostFill",
                                        "hostSetPalette", "hostAdjustBitmap"};

struct DynamicSymbol {
    std::string name;
    bool defined;
    bool weak;
    std::string versionFile;  // the library a versioned undefined symbol comes from
};

// The ok flag stays false when the file is no readable ELF image or a needed table lies outside
// it. Tests assert it first, because an empty needed list would otherwise pass a check that only
// looks for forbidden names.
struct DynamicInfo {
    bool ok = false;
    std::vector<std::string> needed;
    std::vector<DynamicSymbol> symbols;
};

// Walks the section headers twice. The first pass collects the version tables and the second reads
// the symbols that refer to them, so the result does not depend on the order of the sections. Bits
// only picks the macro that unpacks st_info.
template <typename Ehdr, typename Shdr, typename Sym, typename Dyn, int Bits>
DynamicInfo parseElf(const std::vector<char>& image) {
    DynamicInfo result;
    // Gives a pointer only when the range ends inside the image, and null otherwise; each caller
    // tests for null before it dereferences.
    auto at = [&](size_t offset, size_t size) -> const char* {
        return offset + size <= image.size() ? image.data() + offset : nullptr;
    };
    const Ehdr* ehdr = reinterpret_cast<const Ehdr*>(at(0, sizeof(Ehdr)));
    // The table is indexed below as an array of Shdr, which works only if the file's entry size
    // equals the size of that struct.
    if (ehdr == nullptr || ehdr->e_shentsize != sizeof(Shdr)) return result;
    const Shdr* sections = reinterpret_cast<const Shdr*>(at(ehdr->e_shoff, sizeof(Shdr) * ehdr->e_shnum));
    if (sections == nullptr) return result;
    // An index outside the string table gives an empty name, and strnlen stops at the table's end
    // if the last string has no terminator.
    auto text = [&](const Shdr& strtab, size_t index) -> std::string {
        const char* base = at(strtab.sh_offset, strtab.sh_size);
        if (base == nullptr || index >= strtab.sh_size) return std::string();
        return std::string(base + index, strnlen(base + index, strtab.sh_size - index));
    };

    // Runs parallel to the dynamic symbol table: entry s holds the version index of symbol s.
    std::vector<uint16_t> versym;
    std::map<uint16_t, std::string> versionFiles;  // version index -> library
    for (int i = 0; i < ehdr->e_shnum; ++i) {
        const Shdr& section = sections[i];
        if (section.sh_type == SHT_GNU_versym) {
            const uint16_t* entries = reinterpret_cast<const uint16_t*>(at(section.sh_offset, section.sh_size));
            if (entries != nullptr) versym.assign(entries, entries + section.sh_size / 2);
        }
        if (section.sh_type == SHT_GNU_verneed) {
            const Shdr& strtab = sections[section.sh_link];
            size_t offset = section.sh_offset;
            // The records form a linked list with one record per library. Both vn_next and vn_aux
            // are byte offsets from the record they stand in, and a vn_next of zero ends the list.
            for (;;) {
                // The 32-bit struct serves both ELF classes, because the 64-bit version records
                // have the same fields with the same widths.
                const Elf32_Verneed* need = reinterpret_cast<const Elf32_Verneed*>(at(offset, sizeof(Elf32_Verneed)));
                if (need == nullptr) break;
                const std::string file = text(strtab, need->vn_file);
                size_t auxOffset = offset + need->vn_aux;
                for (int a = 0; a < need->vn_cnt; ++a) {
                    const Elf32_Vernaux* aux =
                        reinterpret_cast<const Elf32_Vernaux*>(at(auxOffset, sizeof(Elf32_Vernaux)));
                    if (aux == nullptr) break;
                    // The value of vna_other is the index that versym entries use, so it is the
                    // key that later leads from a symbol to its library.
                    versionFiles[aux->vna_other] = file;
                    auxOffset += aux->vna_next;
                }
                if (need->vn_next == 0) break;
                offset += need->vn_next;
            }
        }
    }
    for (int i = 0; i < ehdr->e_shnum; ++i) {
        const Shdr& section = sections[i];
        if (section.sh_type == SHT_DYNAMIC) {
            const Shdr& strtab = sections[section.sh_link];
            const Dyn* entries = reinterpret_cast<const Dyn*>(at(section.sh_offset, section.sh_size));
            if (entries == nullptr) return result;
            // DT_NULL ends the list, and the section can hold spare entries after it, so the
            // section size is only an upper limit.
            for (size_t e = 0; e < section.sh_size / sizeof(Dyn) && entries[e].d_tag != DT_NULL; ++e) {
                if (entries[e].d_tag == DT_NEEDED) result.needed.push_back(text(strtab, entries[e].d_un.d_val));
            }
        }
        if (section.sh_type == SHT_DYNSYM) {
            const Shdr& strtab = sections[section.sh_link];
            const Sym* symbols = reinterpret_cast<const Sym*>(at(section.sh_offset, section.sh_size));
            if (symbols == nullptr) return result;
            // Entry 0 of an ELF symbol table is a reserved, undefined symbol, so the loop starts
            // at 1.
            for (size_t s = 1; s < section.sh_size / sizeof(Sym); ++s) {
                // The binding is in the upper four bits of st_info: 0x12 gives 1, a global symbol,
                // and 0x22 gives 2, a weak one.
                const unsigned bind = Bits == 64 ? ELF64_ST_BIND(symbols[s].st_info) : ELF32_ST_BIND(symbols[s].st_info);
                if (bind == STB_LOCAL) continue;
                DynamicSymbol symbol;
                symbol.name = text(strtab, symbols[s].st_name);
                symbol.defined = symbols[s].st_shndx != SHN_UNDEF;
                symbol.weak = bind == STB_WEAK;
                if (s < versym.size()) {
                    // The top bit is a hidden flag and not part of the index, so 0x8002 has to be
                    // looked up as 2. Indices 0 and 1 mark local and unversioned symbols;
                    // versionFile stays empty when an index has no library.
                    auto it = versionFiles.find(versym[s] & 0x7FFF);
                    if (it != versionFiles.end()) symbol.versionFile = it->second;
                }
                result.symbols.push_back(symbol);
            }
        }
    }
    result.ok = true;
    return result;
}

// A file that can't be opened yields an empty image and so a result with ok false. The size test
// comes first because memcmp and the class byte need the identification bytes to be there.
DynamicInfo readDynamicInfo(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() < EI_NIDENT || memcmp(image.data(), ELFMAG, SELFMAG) != 0) return DynamicInfo();
    if (image[EI_CLASS] == ELFCLASS64) return parseElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn, 64>(image);
    return parseElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn, 32>(image);
}

// Each test starts with a reset kernel and a freshly opened library handle. The reset comes before
// dlopen, so calls made while loading would be recorded too.
class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        fake::kernel().reset();
        // RTLD_NOW binds all functions at once, so a kernel function this program fails to export
        // breaks the load here and not in the middle of a test. RTLD_LOCAL keeps the library's
        // symbols out of the global scope.
        handle_ = dlopen(WBMP_FILTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        info_ = reinterpret_cast<FltInfoFunction>(dlsym(handle_, "fltInfo"));
        load_ = reinterpret_cast<FltLoadFunction>(dlsym(handle_, "fltLoad"));
        save_ = reinterpret_cast<FltSaveFunction>(dlsym(handle_, "fltSave"));
        ASSERT_NE(info_, nullptr);
        ASSERT_NE(load_, nullptr);
        ASSERT_NE(save_, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failed assertion in SetUp, so the handle can still
        // be null here.
        if (handle_ != nullptr) dlclose(handle_);
    }

    void* handle_ = nullptr;
    FltInfoFunction info_ = nullptr;
    FltLoadFunction load_ = nullptr;
    FltSaveFunction save_ = nullptr;
};

// A static initializer or finalizer that used the kernel would leave an entry in the call log or a
// block in the leak report.
TEST(SharedLibraryLoading, LoadAndUnloadMakeNoKernelCall) {
    fake::kernel().reset();
    for (int i = 0; i < 3; ++i) {
        void* handle = dlopen(WBMP_FILTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_EQ(dlclose(handle), 0);
    }
    EXPECT_TRUE(fake::kernel().calls().empty());
    EXPECT_EQ(fake::kernel().leaks(), "");
}

TEST(SharedLibraryLoading, OnlyTheThreeEntryPointsResolve) {
    void* handle = dlopen(WBMP_FILTER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* hidden : {"checkHeaderProbe", "readMultiByteInt", "readHeader", "prepareLoad", "deliverRow",
                               "beginSave", "writeRows", "writeWbmpHeader", "encodeMultiByteInt"}) {
        // Neither the C name nor a C++ mangled one is visible.
        EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
    }
    dlclose(handle);
}

TEST(SharedLibraryElf, ExportsExactlyTheThreeEntryPoints) {
    const DynamicInfo info = readDynamicInfo(WBMP_FILTER_LIBRARY);
    ASSERT_TRUE(info.ok);
    std::set<std::string> exported;
    for (const DynamicSymbol& symbol : info.symbols) {
        if (symbol.defined) exported.insert(symbol.name);
    }
    // Comparing whole sets catches a missing entry point as well as an extra one. Local symbols
    // were dropped during parsing and cannot appear here.
    EXPECT_EQ(exported, (std::set<std::string>{"fltInfo", "fltLoad", "fltSave"}));
}

TEST(SharedLibraryElf, NeedsNoCxxRuntime) {
    const DynamicInfo info = readDynamicInfo(WBMP_FILTER_LIBRARY);
    ASSERT_TRUE(info.ok);
    for (const std::string& needed : info.needed) {
        // A substring search matches whatever version suffix follows, as in libstdc++.so.6.
        EXPECT_EQ(needed.find("libstdc++"), std::string::npos) << needed;
        EXPECT_EQ(needed.find("libgcc_s"), std::string::npos) << needed;
    }
}

TEST(SharedLibraryElf, UndefinedSymbolsAreLibcAndTheKernel) {
#if WBMP_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime adds its own symbols";
#else
    const DynamicInfo info = readDynamicInfo(WBMP_FILTER_LIBRARY);
    ASSERT_TRUE(info.ok);
    std::set<std::string> kernel(std::begin(kKernelFunctions), std::end(kKernelFunctions));
    std::set<std::string> kernelUsed;
    for (const DynamicSymbol& symbol : info.symbols) {
        if (symbol.defined) continue;
        if (kernel.count(symbol.name) != 0) {
            // Kernel names are set aside before the libc test, since this program provides them
            // and they would not count as libc symbols.
            kernelUsed.insert(symbol.name);
            continue;
        }
        // Versioned symbols from libc, or the weak, optional hooks of the
        // toolchain's start files (__gmon_start__, __cxa_finalize, ...).
        const bool fromLibc = symbol.versionFile.rfind("libc.so", 0) == 0;
        // The rfind call with position 0 is a prefix test: libc.so.6 passes, while libm.so.6 or an
        // empty name must be weak to be accepted.
        EXPECT_TRUE(fromLibc || symbol.weak) << symbol.name << " from '" << symbol.versionFile << "'";
        EXPECT_NE(symbol.name.rfind("_Z", 0), 0u) << "a C++ symbol: " << symbol.name;
    }
    EXPECT_EQ(kernelUsed, kernel) << "the filter reaches all ten kernel operations";
#endif
}

// A host's minimal callbacks, for a save and a load through the library.
struct Host {
    // The buffers are static because the caller goes on using the pointers after this function
    // returns. A row of 12 pixels at one bit each needs two bytes.
    static int32_t begin(Bitmap*, void** conversion, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t, uint32_t,
                         uint32_t, uint8_t** colorInfo) {
        static uint8_t conversionObject[24] = {};
        static uint8_t row[2];
        static uint8_t color[16] = {};
        const int32_t width = 12, height = 2;
        // Stores width 12 at offset 12 and height 2 at offset 16, matching the bitmap in the test;
        // memcpy writes them without any alignment demand on the byte array.
        memcpy(conversionObject + 12, &width, 4);
        memcpy(conversionObject + 16, &height, 4);
        *conversion = conversionObject;
        *rowBuffer = row;
        *colorInfo = color;
        return ResultOk;
    }
    static int32_t getRow(Bitmap*, void*, uint8_t* rowBuffer, int32_t index, int32_t, uint32_t, uint32_t, uint32_t,
                          uint8_t*) {
        // Row 0 becomes 00 01 and row 1 becomes 10 11, so swapped rows or swapped bytes would be
        // noticed.
        rowBuffer[0] = static_cast<uint8_t>(0x10 * index);
        rowBuffer[1] = static_cast<uint8_t>(0x10 * index + 1);
        return ResultOk;
    }
    static int32_t end(Bitmap*, void**, uint32_t*, uint8_t**, uint8_t**) { return ResultOk; }
    static int32_t row(uint32_t, Bitmap*, uint8_t* bytes, uint32_t flags, int32_t index, int32_t, uint32_t) {
        // Copies the bytes during the call, so the record does not depend on how long the row
        // buffer lives.
        received.push_back(bytes[0]);
        received.push_back(bytes[1]);
        flagsSeen.push_back(flags);
        indices.push_back(index);
        return ResultOk;
    }
    // Static because the callbacks are plain functions with no object of their own; the test must
    // clear all three before it starts.
    static inline std::vector<uint8_t> received;
    static inline std::vector<uint32_t> flagsSeen;
    static inline std::vector<int32_t> indices;
};

TEST_F(SharedLibrary, SaveInfoAndLoadThroughTheLibrary) {
    fake::Kernel& k = fake::kernel();
    Host::received.clear();
    Host::flagsSeen.clear();
    Host::indices.clear();

    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = 12;
    bitmap.height = 2;
    bitmap.layout = 1;
    SaveRequest save;
    memset(&save, 0, sizeof save);
    save.fileName = "lib.wbmp";
    save.bitmap = &bitmap;
    save.bitsPerPixel = 1;
    save.beginCallback = Host::begin;
    save.getRowCallback = Host::getRow;
    save.endCallback = Host::end;
    ASSERT_EQ(save_(&save), ResultOk);
    // In WBMP's multi-byte form 0x80 0x0C reads as (0 << 7) | 12 = 12, and 0x80 0x02 as 2. The
    // last four bytes are the two rows from getRow.
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x80, 0x0C, 0x80, 0x02, 0x00, 0x01, 0x10, 0x11};
    EXPECT_EQ(k.contents("lib.wbmp"), expected);

    // Opened past the call log and the fault counters; the test owns this handle and must close
    // it, or the final leak check reports it.
    const int32_t handle = k.openDirect("lib.wbmp");
    FileInfo fileInfo;
    memset(&fileInfo, 0, sizeof fileInfo);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &fileInfo;
    EXPECT_EQ(info_(&query), ResultOk);
    EXPECT_EQ(fileInfo.format, WbmpFormatCode);
    EXPECT_EQ(fileInfo.width, 12u);
    EXPECT_EQ(fileInfo.height, 2u);
    EXPECT_EQ(fileInfo.sizeInBytes, 8u);
    k.closeDirect(handle);

    LoadRequest load;
    memset(&load, 0, sizeof load);
    load.fileName = "lib.wbmp";
    load.bitmap = &bitmap;
    load.rowCallback = Host::row;
    EXPECT_EQ(load_(&load), ResultOk);
    EXPECT_EQ(Host::received, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));
    // 7 is 1 + 2 + 4 and 11 is 1 + 2 + 8, so of the two rows the first carries the 4 bit and the
    // last the 8 bit.
    EXPECT_EQ(Host::flagsSeen, (std::vector<uint32_t>{7, 11}));
    EXPECT_EQ(Host::indices, (std::vector<int32_t>{0, 1}));

    // The refused requests run before the leak check, so that check covers their error paths as
    // well.
    load.fileName = nullptr;
    EXPECT_EQ(load_(&load), ErrorNoFileName);
    save.bitsPerPixel = 8;
    EXPECT_EQ(save_(&save), ErrorBitsPerPixel);
    EXPECT_EQ(k.leaks(), "");
    // Only calls through hostAlloc raise this counter, so a value above zero shows that the
    // library bound to the functions of this program.
    EXPECT_GT(k.count(fake::Op::Alloc), 0) << "the library's calls reached this program's kernel";
}

}  // namespace
