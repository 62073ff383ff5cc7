// SPDX-License-Identifier: MIT
// The host headers compile as C and agree with C++ on the layout.
#include <stddef.h>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "HostInterface.h"

extern "C" {
// These functions are defined in a C source file and need C linkage to be found; the tests compare
// the offsets, sizes and constants seen there with those of C++, then make one kernel call through
// the C declarations.
size_t cOffsetOfFileInfoSize(void);
size_t cOffsetOfSaveGetRow(void);
size_t cOffsetOfLoadUserData(void);
size_t cSizeOfBitmap(void);
int cResultCodeSum(void);
int cOpenCreateMode(void);
int cFillThroughKernel(unsigned char* bytes, int count);
int cEntryPointTypesMatch(void);
}

namespace {

TEST(HeadersFromC, SameLayoutAndValuesAsCxx) {
    EXPECT_EQ(cOffsetOfFileInfoSize(), offsetof(FileInfo, sizeInBytes));
    EXPECT_EQ(cOffsetOfSaveGetRow(), offsetof(SaveRequest, getRowCallback));
    EXPECT_EQ(cOffsetOfLoadUserData(), offsetof(LoadRequest, userData));
    EXPECT_EQ(cSizeOfBitmap(), sizeof(Bitmap));
    // The terms add up to 25.
    EXPECT_EQ(cResultCodeSum(), 1 + 105 - 1 - 5 - 7 - 8 - 9 - 10 - 14 - 27);
    EXPECT_EQ(cOpenCreateMode(), 0x102);
    EXPECT_EQ(cEntryPointTypesMatch(), 1);
}

TEST(HeadersFromC, CallsReachTheKernel) {
    fake::kernel().reset();
    unsigned char bytes[3] = {7, 7, 7};
    cFillThroughKernel(bytes, 3);
    // The bytes are unsigned, so their sum is zero only if all three were cleared.
    EXPECT_EQ(bytes[0] + bytes[1] + bytes[2], 0);
    EXPECT_EQ(fake::kernel().count(fake::Op::Fill), 1);
}

}  // namespace
