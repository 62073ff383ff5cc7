// SPDX-License-Identifier: MIT
// wbmpfilter.dll as a Windows host sees it when the host executable itself
// provides the kernel: this program exports the fake kernel's ten
// operations (kernel-exports.def), loads the DLL with LoadLibrary and
// resolves the three entry points with GetProcAddress.
#include <windows.h>

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "DllTestSupport.h"
#include "FakeKernel.h"
#include "HostInterface.h"
#include "TestKernelDll.h"

#ifndef WBMP_FILTER_DLL
#error "WBMP_FILTER_DLL must name the filter DLL"
#endif
#ifndef WBMP_TEST_KERNEL_DLL
#error "WBMP_TEST_KERNEL_DLL must name the test kernel DLL"
#endif

namespace {

using dlltest::Host;

// Each test gets its own load of the DLL and a freshly reset kernel. gtest skips the test body
// when an ASSERT in SetUp fails but still runs TearDown, which therefore has to cope with a load
// that failed.
class ExecutableKernel : public ::testing::Test {
protected:
    void SetUp() override {
        fake::kernel().reset();
        const dlltest::Loaded loaded = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
        ASSERT_NE(loaded.module, nullptr) << "LoadLibrary failed with error " << loaded.error;
        // Stored before the entry points are checked, so that TearDown still frees the DLL when
        // one of them does not resolve.
        filter_ = loaded.module;
        entry_ = dlltest::entryPoints(filter_);
        ASSERT_NE(entry_.info, nullptr);
        ASSERT_NE(entry_.load, nullptr);
        ASSERT_NE(entry_.save, nullptr);
    }
    void TearDown() override {
        if (filter_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(filter_));
        }
        // Windows counts references to a loaded DLL. One left over would hand the next test this
        // same instance, with its state, instead of a new load.
        EXPECT_FALSE(dlltest::isLoaded(WBMP_FILTER_DLL));
    }

    HMODULE filter_ = nullptr;
    dlltest::Filter entry_ = {};
};

TEST(ExecutableKernelLoading, LoadAndFreeMakeNoKernelCall) {
    fake::kernel().reset();
    for (int i = 0; i < 3; ++i) {
        const dlltest::Loaded loaded = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
        ASSERT_NE(loaded.module, nullptr) << "LoadLibrary failed with error " << loaded.error;
        EXPECT_TRUE(FreeLibrary(loaded.module));
        // Makes each round a real load and unload; otherwise the next LoadLibrary would only raise
        // the reference count and run no start-up code.
        EXPECT_FALSE(dlltest::isLoaded(WBMP_FILTER_DLL));
    }
    // The kernel was reset once, before the loop, so this covers all three rounds.
    EXPECT_TRUE(fake::kernel().calls().empty());
    EXPECT_EQ(fake::kernel().leaks(), "");
}

TEST_F(ExecutableKernel, OnlyTheThreeEntryPointsResolve) {
    // The internal steps and the DLL's own forwarders to the kernel stay
    // inside it.
    for (const char* hidden : {"checkHeaderProbe", "readMultiByteInt", "readHeader", "prepareLoad", "deliverRow",
                               "beginSave", "writeRows", "writeWbmpHeader", "encodeMultiByteInt", "hostOpen",
                               "hostRead", "hostAlloc", "hostAdjustBitmap", "DllMain", "_fltInfo", "fltInfo@4"}) {
        // GetProcAddress wants the exact exported name, so the decorated forms _fltInfo and
        // fltInfo@4 must fail although SetUp has just found plain fltInfo.
        EXPECT_EQ(GetProcAddress(filter_, hidden), nullptr) << hidden;
    }
}

// The steps build on each other: the save writes the file that the info call and the load then
// read.
TEST_F(ExecutableKernel, SaveInfoAndLoadThroughTheDll) {
    fake::Kernel& k = fake::kernel();
    Host host("dll.wbmp");
    ASSERT_EQ(entry_.save(&host.save), ResultOk);
    EXPECT_EQ(k.contents("dll.wbmp"), dlltest::smallImage());

    // The info request carries a handle, not a file name, so the test opens and closes the file
    // itself.
    const int32_t handle = k.openDirect("dll.wbmp");
    FileInfo fileInfo;
    memset(&fileInfo, 0, sizeof fileInfo);
    InfoRequest query;
    memset(&query, 0, sizeof query);
    query.handle = handle;
    query.fileInfo = &fileInfo;
    EXPECT_EQ(entry_.info(&query), ResultOk);
    EXPECT_EQ(fileInfo.format, WbmpFormatCode);
    EXPECT_EQ(fileInfo.width, 12u);
    EXPECT_EQ(fileInfo.height, 2u);
    // Neither the file's 10 bytes nor its 4 bytes of pixel rows would pass here.
    EXPECT_EQ(fileInfo.sizeInBytes, 8u);
    k.closeDirect(handle);

    EXPECT_EQ(entry_.load(&host.load), ResultOk);
    // getRow supplied 0x10 * index and that plus 1, so row 0 is 00 01 and row 1 is 10 11. The save
    // adds nothing to received.
    EXPECT_EQ(Host::received, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));

    // Each refusal changes one field of a request that has just succeeded, so the error can only
    // come from that field. The leak check below covers the refused calls too.
    host.load.fileName = nullptr;
    EXPECT_EQ(entry_.load(&host.load), ErrorNoFileName);
    host.save.bitsPerPixel = 8;
    EXPECT_EQ(entry_.save(&host.save), ErrorBitsPerPixel);
    EXPECT_EQ(entry_.info(nullptr), ErrorBadFormat);
    EXPECT_EQ(k.leaks(), "");
    EXPECT_GT(k.count(fake::Op::Alloc), 0) << "the DLL's calls reached this program's kernel";
}

#if defined(_WIN32) && !defined(_WIN64)
// Declared by hand, so it must match the definition in StdcallHost.cpp. WBMP_CDECL fixes the
// convention on both sides, whatever each unit's default is.
extern "C" int32_t WBMP_CDECL loadFromStdcallHost(FltLoadFunction load, const char* fileName, uint8_t* firstBytes);

// A host compiled with __stdcall as its default (StdcallHost.cpp, -mrtd)
// calls the DLL and receives its rows through the headers' types.
TEST_F(ExecutableKernel, HostWithStdcallDefaultLoads) {
    fake::kernel().addFile("stdcall.wbmp", dlltest::smallImage());
    // 0xEE differs from both expected bytes, so an array left unwritten fails the test.
    uint8_t firstBytes[2] = {0xEE, 0xEE};
    EXPECT_EQ(loadFromStdcallHost(entry_.load, "stdcall.wbmp", firstBytes), ResultOk);
    EXPECT_EQ(firstBytes[0], 0x00);
    EXPECT_EQ(firstBytes[1], 0x10);
    EXPECT_EQ(fake::kernel().leaks(), "");
}
#endif

// Does without the fixture, whose SetUp would load the filter before the kernel DLL.
TEST(ExecutableKernelLoading, ExecutableComesBeforeALoadedKernelDll) {
    fake::kernel().reset();
    const dlltest::Loaded kernelDll = dlltest::loadBesideProgram(WBMP_TEST_KERNEL_DLL);
    ASSERT_NE(kernelDll.module, nullptr) << "LoadLibrary failed with error " << kernelDll.error;
    const auto dllCalls = dlltest::lookUp<TestKernelCallCountFunction>(kernelDll.module, "testKernelCallCount");
    ASSERT_NE(dllCalls, nullptr);

    const dlltest::Loaded filter = dlltest::loadBesideProgram(WBMP_FILTER_DLL);
    ASSERT_NE(filter.module, nullptr) << "LoadLibrary failed with error " << filter.error;
    fake::kernel().addFile("exe.wbmp", dlltest::smallImage());
    Host host("exe.wbmp");
    EXPECT_EQ(dlltest::entryPoints(filter.module).load(&host.load), ResultOk);
    EXPECT_EQ(Host::received, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));
    // Shows that the load did reach this program's kernel; the zero count below could not prove
    // that alone.
    EXPECT_GT(fake::kernel().count(fake::Op::Open), 0);
    EXPECT_EQ(dllCalls(), 0) << "the kernel DLL was called although the executable provides the kernel";
    EXPECT_EQ(fake::kernel().leaks(), "");

    EXPECT_TRUE(FreeLibrary(filter.module));
    EXPECT_TRUE(FreeLibrary(kernelDll.module));
}

}  // namespace
