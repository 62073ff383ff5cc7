// SPDX-License-Identifier: MIT
// How wbmpfilter.dll binds its kernel when the host executable does not
// provide all ten operations. This program exports nine of them
// (partial-exports.def: all but hostAdjustBitmap), each of which only
// counts its calls, so the filter must take its kernel from a kernel DLL
// loaded before it, whole, or refuse to load (ERROR_DLL_INIT_FAILED).
#include <windows.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DllTestSupport.h"
#include "HostKernel.h"
#include "TestKernelDll.h"

#ifndef WBMP_FILTER_DLL
#error "WBMP_FILTER_DLL must name the filter DLL"
#endif
#ifndef WBMP_TEST_KERNEL_DLL
#error "WBMP_TEST_KERNEL_DLL must name the test kernel DLL"
#endif
#ifndef WBMP_PARTIAL_KERNEL_DLL_PREFIX
#error "WBMP_PARTIAL_KERNEL_DLL_PREFIX must give the start of the partial kernel DLLs' names"
#endif

namespace {

std::atomic<int> gExecutableCalls{0};

}  // namespace

// This executable's incomplete kernel.
extern "C" {
int32_t WBMP_CDECL hostOpen(const char*, int32_t, int32_t) {
    ++gExecutableCalls;
    return -1;
}
int32_t WBMP_CDECL hostClose(int32_t) {
    ++gExecutableCalls;
    return -1;
}
int32_t WBMP_CDECL hostSeek(int32_t, int32_t, int32_t) {
    ++gExecutableCalls;
    return -1;
}
int32_t WBMP_CDECL hostRead(int32_t, void*, int32_t) {
    ++gExecutableCalls;
    return -1;
}
int32_t WBMP_CDECL hostWrite(int32_t, const void*, int32_t) {
    ++gExecutableCalls;
    return -1;
}
void* WBMP_CDECL hostAlloc(int32_t, int32_t, int32_t, const char16_t*) {
    ++gExecutableCalls;
    return nullptr;
}
int32_t WBMP_CDECL hostFree(void*, int32_t, const char16_t*) {
    ++gExecutableCalls;
    return -1;
}
int32_t WBMP_CDECL hostFill(void*, int32_t, int32_t) {
    ++gExecutableCalls;
    return -1;
}
int32_t WBMP_CDECL hostSetPalette(Bitmap*, const uint8_t*, int32_t) {
    ++gExecutableCalls;
    return -1;
}
}  // extern "C"

namespace {

using dlltest::Host;

const char* const kOperations[] = {"hostOpen",  "hostClose", "hostSeek", "hostRead",       "hostWrite",
                                   "hostAlloc", "hostFree",  "hostFill", "hostSetPalette", "hostAdjustBitmap"};

std::string partialKernelName(const char* missing) {
    return std::string(WBMP_PARTIAL_KERNEL_DLL_PREFIX) + missing + ".dll";
}

// Every test starts and ends with neither the filter nor a kernel DLL in
// the process.
class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        gExecutableCalls = 0;
        ASSERT_FALSE(dlltest::isLoaded(WBMP_FILTER_DLL));
        ASSERT_FALSE(dlltest::isLoaded(WBMP_TEST_KERNEL_DLL));
    }
    void TearDown() override {
        EXPECT_FALSE(dlltest::isLoaded(WBMP_FILTER_DLL));
        EXPECT_FALSE(dlltest::isLoaded(WBMP_TEST_KERNEL_DLL));
        EXPECT_EQ(gExecutableCalls.load(), 0) << "the filter called this executable's incomplete kernel";
    }
};

TEST_F(Binding, AnIncompleteExecutableAloneIsRefused) {
    const dlltest::Loaded filter = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    EXPECT_EQ(filter.module, nullptr);
    EXPECT_EQ(filter.error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    // A refused load leaves nothing behind, and a second try is refused too.
    EXPECT_FALSE(dlltest::isLoaded(WBMP_FILTER_DLL));
    const dlltest::Loaded again = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    EXPECT_EQ(again.module, nullptr);
    EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}

TEST_F(Binding, AKernelDllLoadedFirstServesTheFilter) {
    const dlltest::Loaded kernel = dlltest::loadBesideProgram(WBMP_TEST_KERNEL_DLL);
    ASSERT_NE(kernel.module, nullptr) << "LoadLibrary failed with error " << kernel.error;
    const auto reset = dlltest::lookUp<TestKernelResetFunction>(kernel.module, "testKernelReset");
    const auto addFile = dlltest::lookUp<TestKernelAddFileFunction>(kernel.module, "testKernelAddFile");
    const auto contents = dlltest::lookUp<TestKernelContentsFunction>(kernel.module, "testKernelContents");
    const auto calls = dlltest::lookUp<TestKernelCallCountFunction>(kernel.module, "testKernelCallCount");
    const auto leaks = dlltest::lookUp<TestKernelLeakCountFunction>(kernel.module, "testKernelLeakCount");
    ASSERT_TRUE(reset && addFile && contents && calls && leaks);
    reset();

    const dlltest::Loaded filter = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    ASSERT_NE(filter.module, nullptr) << "LoadLibrary failed with error " << filter.error;
    EXPECT_EQ(calls(), 0) << "loading the filter called the kernel";
    const dlltest::Filter entry = dlltest::entryPoints(filter.module);

    const std::vector<uint8_t> image = dlltest::smallImage();
    addFile("in.wbmp", image.data(), static_cast<int32_t>(image.size()));
    Host load("in.wbmp");
    EXPECT_EQ(entry.load(&load.load), ResultOk);
    EXPECT_EQ(Host::received, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));

    Host save("out.wbmp");
    EXPECT_EQ(entry.save(&save.save), ResultOk);
    std::vector<uint8_t> saved(64);
    const int32_t size = contents("out.wbmp", saved.data(), static_cast<int32_t>(saved.size()));
    ASSERT_GE(size, 0);
    saved.resize(static_cast<size_t>(size));
    EXPECT_EQ(saved, image);
    EXPECT_GT(calls(), 0);
    EXPECT_EQ(leaks(), 0);

    EXPECT_TRUE(FreeLibrary(filter.module));
    EXPECT_TRUE(FreeLibrary(kernel.module));
}

TEST_F(Binding, AKernelDllFreedBeforeTheFilterLoadsIsNotUsed) {
    const dlltest::Loaded kernel = dlltest::loadBesideProgram(WBMP_TEST_KERNEL_DLL);
    ASSERT_NE(kernel.module, nullptr) << "LoadLibrary failed with error " << kernel.error;
    ASSERT_TRUE(FreeLibrary(kernel.module));
    const dlltest::Loaded filter = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    EXPECT_EQ(filter.module, nullptr);
    EXPECT_EQ(filter.error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}

// One kernel DLL per operation, each lacking that one. With this
// executable's nine, every operation but hostAdjustBitmap is on offer
// somewhere; the filter still refuses, as it never mixes two kernels.
class MissingOperation : public Binding, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingOperation, RefusesTheLoad) {
    const std::string name = partialKernelName(GetParam());
    const dlltest::Loaded kernel = dlltest::loadBesideProgram(name.c_str());
    ASSERT_NE(kernel.module, nullptr) << name << ": LoadLibrary failed with error " << kernel.error;
    for (const char* operation : kOperations) {
        const bool present = GetProcAddress(kernel.module, operation) != nullptr;
        EXPECT_EQ(present, strcmp(operation, GetParam()) != 0) << operation;
    }

    const dlltest::Loaded filter = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    EXPECT_EQ(filter.module, nullptr);
    EXPECT_EQ(filter.error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_FALSE(dlltest::isLoaded(WBMP_FILTER_DLL));
    EXPECT_TRUE(FreeLibrary(kernel.module));
    EXPECT_FALSE(dlltest::isLoaded(name.c_str()));
}

// With an incomplete kernel DLL loaded first, a complete one loaded after
// it is found: the filter passes over the modules that lack an operation.
TEST_P(MissingOperation, ACompleteKernelDllLoadedLaterIsFound) {
    const std::string name = partialKernelName(GetParam());
    const dlltest::Loaded partial = dlltest::loadBesideProgram(name.c_str());
    ASSERT_NE(partial.module, nullptr) << name << ": LoadLibrary failed with error " << partial.error;
    const dlltest::Loaded kernel = dlltest::loadBesideProgram(WBMP_TEST_KERNEL_DLL);
    ASSERT_NE(kernel.module, nullptr) << "LoadLibrary failed with error " << kernel.error;
    const auto reset = dlltest::lookUp<TestKernelResetFunction>(kernel.module, "testKernelReset");
    const auto addFile = dlltest::lookUp<TestKernelAddFileFunction>(kernel.module, "testKernelAddFile");
    ASSERT_TRUE(reset && addFile);
    reset();
    const std::vector<uint8_t> image = dlltest::smallImage();
    addFile("in.wbmp", image.data(), static_cast<int32_t>(image.size()));

    const dlltest::Loaded filter = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    ASSERT_NE(filter.module, nullptr) << "LoadLibrary failed with error " << filter.error;
    Host load("in.wbmp");
    // A call into the partial DLL would end the process.
    EXPECT_EQ(dlltest::entryPoints(filter.module).load(&load.load), ResultOk);
    EXPECT_EQ(Host::received, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));

    EXPECT_TRUE(FreeLibrary(filter.module));
    EXPECT_TRUE(FreeLibrary(kernel.module));
    EXPECT_TRUE(FreeLibrary(partial.module));
}

INSTANTIATE_TEST_SUITE_P(EachOperation, MissingOperation, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
