// Tile stores start black with neutral colour in every area a job may read, whether their
// memory came from the system already zeroed or from the heap holding anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/LargeBuffer.h"
#include "projection/TileBuffers.h"

namespace {

// The first byte of `buffer`'s area [offset, offset + bytes) that is not `value`, as text;
// empty when the whole area holds it.
std::string AreaFault(const uint8_t* buffer, size_t offset, size_t bytes, uint8_t value) {
    const uint8_t* begin = buffer + offset;
    const uint8_t* wrong = std::find_if(begin, begin + bytes, [value](uint8_t b) { return b != value; });
    if (wrong == begin + bytes) return {};
    return "byte " + std::to_string(offset + static_cast<size_t>(wrong - begin)) + " is " + std::to_string(*wrong);
}

void ExpectInitial(const uint8_t* buffer, int eyes) {
    for (int e = 0; e < eyes; ++e) {
        EXPECT_EQ(AreaFault(buffer, kTileLumaOffset[e], kTileLumaBytes, 0), "") << "luma of eye " << e;
        EXPECT_EQ(AreaFault(buffer, kTileUOffset[e], kTileChromaBytes, 128), "") << "U of eye " << e;
        EXPECT_EQ(AreaFault(buffer, kTileVOffset[e], kTileChromaBytes, 128), "") << "V of eye " << e;
    }
    EXPECT_EQ(AreaFault(buffer, kTileBlackOffset, 8, 0), "") << "level bytes";
}

}  // namespace

TEST(TileBuffers, StoresStartBlackWithNeutralColourWhateverTheMemoryHeld) {
    for (const int eyes : {1, 2}) {
        SCOPED_TRACE("eyes " + std::to_string(eyes));
        auto g = std::make_unique<TileGeometry>();
        ASSERT_TRUE(AllocateSlotBlocks(*g, 4, 2, eyes));
        for (int slot = 0; slot < 2; ++slot)
            for (int f = 0; f < 6; ++f)
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) ExpectInitial(g->pTileBuffer[slot][f][r][c], eyes);

        // Memory that held something else is filled whole; memory known to be zeros gets the
        // areas of other values.
        std::vector<uint8_t> used(kTileBufferBytes, 0xA5);
        InitTileBuffer(used.data(), eyes, false);
        ExpectInitial(used.data(), eyes);
        std::vector<uint8_t> zeros(kTileBufferBytes, 0);
        InitTileBuffer(zeros.data(), eyes, true);
        ExpectInitial(zeros.data(), eyes);
    }
}

TEST(TileBuffers, LargeBuffersSayWhetherTheyStartZeroed) {
    {
        LargeBuffer buffer = AllocateLargeBuffer(size_t{9} << 20);
        ASSERT_NE(buffer, nullptr);
        if (LargeBufferZeroed(buffer)) {
            EXPECT_EQ(AreaFault(buffer.get(), 0, size_t{9} << 20, 0), "");
        }
        std::memset(buffer.get(), 1, size_t{9} << 20);  // every byte is the caller's
    }
    LargeBuffer small = AllocateLargeBuffer(100);
    ASSERT_NE(small, nullptr);
    EXPECT_FALSE(LargeBufferZeroed(small));
}
