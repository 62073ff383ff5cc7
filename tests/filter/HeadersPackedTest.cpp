// SPDX-License-Identifier: MIT
// The records keep their layout whatever packing the including program
// sets, and the headers hand the program's own setting back unchanged.
#include <stddef.h>
#include <stdint.h>

#include <gtest/gtest.h>

// A host that packs everything to 1 byte around the include.
#pragma pack(push, 1)
#include "HostInterface.h"
#include "HostKernel.h"
// Declared after the include: still under the host's 1-byte packing.
struct PackedAfterInclude {
    char tag;
    int32_t value;
};
#pragma pack(pop)

extern "C" void cPackedLayout(size_t* values);

namespace {

struct NaturalAfterPop {
    char tag;
    int32_t value;
};

TEST(HeadersPacked, HostPackingDoesNotMoveFields) {
    // Checked at compile time by the headers under pack(1) here and under
    // -fpack-struct=4 in the C unit; the values must agree as well.
    size_t packed[8] = {};
    cPackedLayout(packed);
    const size_t here[8] = {offsetof(InfoRequest, fileInfo),       offsetof(LoadRequest, rowCallback),
                            offsetof(LoadRequest, userData),       offsetof(SaveRequest, beginCallback),
                            offsetof(SaveRequest, getRowCallback), sizeof(InfoRequest),
                            sizeof(LoadRequest),                   sizeof(SaveRequest)};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(packed[i], here[i]) << "value " << i;
    if (sizeof(void*) == 8) {
        EXPECT_EQ(here[0], 16u);
        EXPECT_EQ(here[7], 912u);
    } else {
        EXPECT_EQ(here[0], 12u);
        EXPECT_EQ(here[7], 888u);
    }
}

TEST(HeadersPacked, HostPackingSurvivesTheInclude) {
    EXPECT_EQ(offsetof(PackedAfterInclude, value), 1u);
    EXPECT_EQ(offsetof(NaturalAfterPop, value), 4u);
}

}  // namespace
