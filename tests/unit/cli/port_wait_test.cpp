// --wait's decisions: which failures may go away by themselves, and the
// sleep before each look, never past the limit.
#include <gtest/gtest.h>

#include "cli/port_wait.h"

namespace {

// Waited for: no such port, no adapter with the identity, a port in use, an unreachable one, one
// without access, and an empty usb-port socket; several matches, a malformed name, refused
// settings or a bad answer are not.
TEST(PortWait, OnlyWhatMayGoAwayByItselfIsWaitedFor) {
    const struct {
        PortProblem problem;
        bool waited;
    } cases[] = {
        {port_not_found, true},         {port_no_adapter, true},       {port_in_use, true},
        {port_unreachable, true},       {port_no_access, true},        {port_several_adapters, false},
        {port_bad_identity, false},     {port_bad_address, false},     {port_not_serial, false},
        {port_setting_refused, false},  {port_settings_failed, false}, {port_not_rfc2217, false},
        {port_server_closed, false},    {port_bad_answer, false},      {port_other, false},
        {port_empty_socket, true},      {port_several_in_socket, false}, {port_bad_socket, false},
    };
    for (const auto& c : cases) EXPECT_EQ(worth_waiting_for(c.problem), c.waited) << c.problem;
}

// The sleep is 500 ms unless less remains: at 9700 of 10000 ms only 300 remain, at 9999 just 1; at
// or past the limit, a zero limit included, it is 0.
TEST(PortWait, LooksTwiceASecondAndEndsAtTheLimit) {
    const struct {
        long long waited_ms;
        long long limit_ms;
        long long sleep_ms;
    } cases[] = {
        {0, 10000, 500}, {9400, 10000, 500}, {9700, 10000, 300}, {9999, 10000, 1},
        {10000, 10000, 0}, {12000, 10000, 0}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_look_in_ms(c.waited_ms, c.limit_ms), c.sleep_ms) << c.waited_ms << " of " << c.limit_ms;
    }
}

}  // namespace
