// The simulated device's decoder: the file from the wire, and every fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/nibble_decoder.h"

namespace {

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> data;
    bool terminated;
    std::size_t faults;
};

// In the clean row the pairs 0x04,0x01 and 0x0F,0x0E give 0x41 and 0xFE, high nibble first, and
// 0x10 ends the file. A byte above 0x10, a lone nibble before the terminator and each byte after
// it count one fault each, and the bad byte does not break the pairing. wire_bytes counts every
// byte fed.
TEST(NibbleDecoder, RebuildsTheFileAndFlagsEveryProtocolFault) {
    const DecodeCase cases[] = {
        {"clean", {0x04, 0x01, 0x0F, 0x0E, 0x10}, {0x41, 0xFE}, true, 0},
        {"only the terminator", {0x10}, {}, true, 0},
        {"no terminator yet", {0x04, 0x01}, {0x41}, false, 0},
        {"byte above 0x10", {0x04, 0x20, 0x01, 0x10}, {0x41}, true, 1},
        {"half pair before the terminator", {0x04, 0x01, 0x0F, 0x10}, {0x41}, true, 1},
        {"bytes after the terminator", {0x10, 0x01, 0x10}, {}, true, 2},
    };
    for (const DecodeCase& c : cases) {
        // A fresh decoder for each case, so data and faults do not carry over from the one before.
        simdev::NibbleDecoder decoder;
        for (std::uint8_t byte : c.wire) decoder.feed(byte);
        EXPECT_EQ(decoder.data(), c.data) << c.name;
        EXPECT_EQ(decoder.terminated(), c.terminated) << c.name;
        EXPECT_EQ(decoder.faults().size(), c.faults) << c.name;
        EXPECT_EQ(decoder.wire_bytes(), c.wire.size()) << c.name;
    }
}

}  // namespace
