// What happens to output that its reader has not taken: decisions that a
// test of the whole program shows only in part (how long the end waits),
// so they are tested here as tables, on every build.
#include <gtest/gtest.h>

#include "cli/backlog.h"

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

}  // namespace
