// QuickEdit off while the programs write to a console, and its mode given
// back: what Windows is asked, from what it reports.
#include <gtest/gtest.h>

#include "cli/console_mode.h"

namespace {

struct ConsoleCase {
    const char* name;
    bool mode_known;
    unsigned long mode;
    bool output_on_console;
    bool change;
    unsigned long during;
    unsigned long after;
};

void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class QuickEdit : public ::testing::TestWithParam<ConsoleCase> {};

// Off while we write to the console, everything else as it was; the mode
// given back is the console's own, QuickEdit on again.
TEST_P(QuickEdit, IsOffWhileWeWriteThereAndComesBack) {
    const ConsoleCase& c = GetParam();
    const ConsoleModeChange change = quick_edit_off_for_transfer(c.mode_known, c.mode, c.output_on_console);
    EXPECT_EQ(change.change, c.change);
    if (!c.change) return;
    EXPECT_EQ(change.during, c.during) << std::hex << change.during;
    EXPECT_EQ(change.after, c.after) << std::hex << change.after;
    EXPECT_EQ(change.during & console_quick_edit_mode, 0u);
    EXPECT_NE(change.during & console_extended_flags, 0u) << "Windows would leave QuickEdit on";
    EXPECT_EQ(change.during & console_insert_mode, c.mode & console_insert_mode) << "insert mode changed";
}

// 0x1F7 is what a Windows 10 console reports: processed, line and echo
// input, insert mode, QuickEdit, the extended flags and auto position.
INSTANTIATE_TEST_SUITE_P(
    Console, QuickEdit,
    ::testing::Values(ConsoleCase{"windows_10_default", true, 0x1F7, true, true, 0x1B7, 0x1F7},
                      ConsoleCase{"already_off", true, 0x1B7, true, false, 0, 0},
                      ConsoleCase{"insert_mode_off_stays_off", true, 0x1D7, true, true, 0x197, 0x1D7},
                      ConsoleCase{"reported_without_the_extended_flags", true, 0x47, true, true, 0x87, 0xC7},
                      ConsoleCase{"no_console", false, 0, true, false, 0, 0},
                      ConsoleCase{"nothing_of_ours_goes_to_the_console", true, 0x1F7, false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
