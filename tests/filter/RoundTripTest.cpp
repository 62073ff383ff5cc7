// SPDX-License-Identifier: MIT
// Save, query and load again: the rows come back exactly, inverted where the
// colour information asked for it.
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

struct Size {
    uint32_t width;
    int32_t height;
};

// Gives 86 sizes: each of the 23 listed widths twice, then 40 random ones. The listed widths lie
// around multiples of 8 and 32, where the bytes per row and the padded row size step up. Width 0
// is included, while heights start at 1.
std::vector<Size> sizes() {
    std::vector<Size> result;
    const uint32_t widths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 255, 1000, 2047, 4099};
    const int32_t heights[] = {1, 2, 3, 7, 64, 300};
    // A fixed seed makes every run use the same sizes. The engine's output is laid down by the C++
    // standard, and the plain remainder keeps it that way, whereas the library's distributions may
    // differ between implementations.
    std::mt19937 random(20261222u);
    for (uint32_t width : widths) {
        result.push_back({width, heights[random() % 6]});
        result.push_back({width, static_cast<int32_t>(1 + random() % 40)});
    }
    for (int i = 0; i < 40; ++i) {
        result.push_back({static_cast<uint32_t>(random() % 3000), static_cast<int32_t>(1 + random() % 300)});
    }
    return result;
}

TEST(RoundTrip, RandomSizesAndColourBytes) {
    std::mt19937 random(424242u);
    for (const Size& size : sizes()) {
        SCOPED_TRACE("width " + std::to_string(size.width) + " height " + std::to_string(size.height));
        fake::Kernel& k = fake::kernel();
        k.reset();
        const uint32_t rowBytes = rowBytesFor(size.width);
        Bytes rows(static_cast<size_t>(rowBytes) * size.height);
        // Every bit is random, including the unused ones at the end of a row whose width is not a
        // multiple of 8. Saver and loader must carry those through as well, because whole bytes
        // are compared.
        for (uint8_t& byte : rows) byte = static_cast<uint8_t>(random());
        const uint8_t colorByte = static_cast<uint8_t>(random());
        const Bytes expectedRows = colorByte >= 127 ? inverted(rows) : rows;

        SaveSource source(size.width, size.height, rows);
        source.colorByte = colorByte;
        SaveRequest save = source.request("round.wbmp");
        ASSERT_EQ(fltSave(&save), ResultOk);
        ASSERT_EQ(k.contents("round.wbmp"), cat({header(size.width, size.height, true), expectedRows}));

        // Starts with the saved size and is replaced by the query's answer below, so the loader
        // normally runs with what fltInfo reported. Only width 0, which the query refuses, keeps
        // these values.
        uint32_t bitmapWidth = size.width;
        int32_t bitmapHeight = size.height;
        const int32_t handle = k.openDirect("round.wbmp");
        FileInfo info = filledFileInfo();
        InfoRequest query = infoRequest(handle, &info);
        const int32_t infoResult = fltInfo(&query);
        // Closed before the result is examined: a failing ASSERT in the branch below returns from
        // the test at once and would leave the handle open.
        k.closeDirect(handle);
        if (size.width == 0) {
            // A zero width is refused by the query; the loader takes it.
            EXPECT_EQ(infoResult, ErrorBadFormat);
        } else {
            ASSERT_EQ(infoResult, ResultOk);
            EXPECT_EQ(info.width, size.width);
            EXPECT_EQ(info.height, static_cast<uint32_t>(size.height));
            // The size counts rows padded to 32 bits, unlike the file, whose rows end at a whole
            // byte. Width 33 and height 2 give (33 + 31) / 32 * 4 * 2 = 16 bytes, where the file
            // holds 5 bytes per row.
            EXPECT_EQ(info.sizeInBytes, (size.width + 31) / 32 * 4 * static_cast<uint32_t>(size.height));
            bitmapWidth = info.width;
            bitmapHeight = static_cast<int32_t>(info.height);
        }

        LoadTarget target(bitmapWidth, bitmapHeight);
        LoadRequest load = target.request("round.wbmp");
        ASSERT_EQ(fltLoad(&load), ResultOk);
        ASSERT_EQ(target.calls.size(), static_cast<size_t>(size.height));
        EXPECT_TRUE(target.allBytes() == expectedRows) << "rows differ";
        EXPECT_EQ(k.leaks(), "");
    }
}

}  // namespace

namespace {

// Images smaller than the 14-byte probe, as the saver writes them, read back.
TEST(RoundTrip, FilesShorterThanTheProbe) {
    const struct {
        uint32_t width;
        int32_t height;
        // Six header bytes plus the rows: 16 x 3 gives 6 + 2 * 3 = 12. The last case, 8 x 8, comes
        // to exactly 14 and marks the point where the file just fills the probe.
        size_t fileBytes;
    } cases[] = {{8, 4, 10}, {8, 1, 7}, {1, 1, 7}, {16, 3, 12}, {8, 7, 13}, {8, 8, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        fake::Kernel& k = fake::kernel();
        k.reset();
        const Bytes rows = patternRows(c.width, c.height);
        SaveSource source(c.width, c.height, rows);
        SaveRequest save = source.request("small.wbmp");
        ASSERT_EQ(fltSave(&save), ResultOk);
        ASSERT_EQ(k.contents("small.wbmp").size(), c.fileBytes);

        const int32_t handle = k.openDirect("small.wbmp");
        FileInfo info = filledFileInfo();
        InfoRequest query = infoRequest(handle, &info);
        EXPECT_EQ(fltInfo(&query), ResultOk);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, static_cast<uint32_t>(c.height));
        // The query leaves the position at the end of the file and not behind the header: for 8 x
        // 4 that is 10, while the header ends at 6.
        EXPECT_EQ(k.position(handle), static_cast<int64_t>(c.fileBytes));
        k.closeDirect(handle);

        LoadTarget target(c.width, c.height);
        LoadRequest load = target.request("small.wbmp");
        EXPECT_EQ(fltLoad(&load), ResultOk);
        EXPECT_EQ(target.allBytes(), rows);
        EXPECT_EQ(k.leaks(), "");
    }
}

}  // namespace
