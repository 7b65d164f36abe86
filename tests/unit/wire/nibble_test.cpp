// A file byte as its nibble pair on the wire.
#include <gtest/gtest.h>

#include "wire/nibble.h"

namespace {

// Checks split_byte, which turns one byte into its high and low four-bit halves, first on a table
// of chosen bytes and then on all 256 values, each of which must rebuild from its pair.
struct SplitCase {
    unsigned char byte, high, low;
};

TEST(SplitByte, HighNibbleThenLowNibbleWithNoSignLeaking) {
    const SplitCase cases[] = {
        {0x00, 0x0, 0x0}, {0xFF, 0xF, 0xF}, {0x10, 0x1, 0x0}, {0x90, 0x9, 0x0}, {0x11, 0x1, 0x1},
        {0x13, 0x1, 0x3}, {0x41, 0x4, 0x1}, {0xFE, 0xF, 0xE}, {0x80, 0x8, 0x0}, {0x0A, 0x0, 0xA},
    };
    for (const SplitCase& c : cases) {
        const NibblePair pair = split_byte(c.byte);
        // int(c.byte) prints the failing byte as a number, not as a character.
        EXPECT_EQ(pair.high, c.high) << int(c.byte);
        EXPECT_EQ(pair.low, c.low) << int(c.byte);
    }
}

TEST(SplitByte, NoPairHoldsTheTerminatorOrXonXoff) {
    for (int value = 0; value < 256; ++value) {
        const NibblePair pair = split_byte(static_cast<unsigned char>(value));
        EXPECT_LE(pair.high, 0x0F);
        EXPECT_LE(pair.low, 0x0F);
        // For 0xFE: (0xF << 4) | 0xE gives back 0xFE.
        EXPECT_EQ((pair.high << 4) | pair.low, value);
    }
}

}  // namespace
