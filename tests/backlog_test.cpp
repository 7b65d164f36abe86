// What happens to output that its reader has not taken, and the console
// mode for a transfer: decisions that a test of the whole program shows
// only in part (how long the end waits) or not at all (a console selection
// under Wine), so they are tested here as tables, on every build.
#include <gtest/gtest.h>

#include "cli/backlog.h"
#include "cli/console_mode.h"

namespace {

// --------------------------------------------------- a line for the backlog

struct LineCase {
    const char* name;
    std::size_t waiting;
    std::size_t length;
    bool losing;
    bool taken;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class BacklogLine : public ::testing::TestWithParam<LineCase> {};

// A line fits whole or is lost; after one is lost, so is every later one,
// so that the reader never gets an echo with a gap in it.
TEST_P(BacklogLine, IsKeptWholeOrLostWithEveryLaterOne) {
    const LineCase& c = GetParam();
    EXPECT_EQ(backlog_takes_line(c.waiting, c.length, echo_backlog_bytes, c.losing), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Echo, BacklogLine,
    ::testing::Values(LineCase{"into_an_empty_backlog", 0, 6, false, true},
                      LineCase{"filling_the_last_bytes", echo_backlog_bytes - 6, 6, false, true},
                      LineCase{"one_byte_too_long", echo_backlog_bytes - 5, 6, false, false},
                      LineCase{"into_a_full_backlog", echo_backlog_bytes, 6, false, false},
                      LineCase{"after_a_lost_line_even_with_room", 0, 6, true, false},
                      LineCase{"longer_than_the_whole_backlog", 0, echo_backlog_bytes + 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- the wait at the end

struct EndCase {
    const char* name;
    std::size_t waiting;
    long long since_end_ms;
    long long since_taken_ms;
    EndWait step;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndOfTransfer : public ::testing::TestWithParam<EndCase> {};

// The reader gets time for the rest for as long as it takes something at
// least every 2 s, and 10 s in all.
TEST_P(EndOfTransfer, WaitsForAReaderThatTakesAndForNoOtherLong) {
    const EndCase& c = GetParam();
    EXPECT_EQ(end_wait_step(c.waiting, c.since_end_ms, c.since_taken_ms), c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, EndOfTransfer,
    ::testing::Values(EndCase{"everything_taken", 0, 0, 0, end_wait_over},
                      EndCase{"everything_taken_late", 0, 30000, 30000, end_wait_over},
                      EndCase{"just_begun", 6000, 0, 0, end_wait_goes_on},
                      EndCase{"reader_still_taking_near_the_end", 6000, 9900, 1900, end_wait_goes_on},
                      EndCase{"reader_idle_for_the_pause_limit", 6000, 2000, 2000, end_wait_given_up},
                      EndCase{"reader_taking_but_the_end_limit_reached", 6000, 10000, 10, end_wait_given_up}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------- QuickEdit for the run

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
