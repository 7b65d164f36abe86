// The calls of port/port.h reach the table of the backend the port was
// opened with, and a fatal signal releases the port through it.
#include <gtest/gtest.h>

#include "port/backend.h"
#include "tests/unit/run/fake_port.h"

using namespace testing_support;

namespace {

TEST(PortDispatch, CallsTheTableOfTheOpenPortAndForgetsItAtClose) {
    FakePort fake;
    PortConnection port = fake_connection(fake);
    EXPECT_EQ(port_write_byte(port, 0x04), port_write_done);
    port_purge_input(port);
    port_purge_earlier_input(port);
    EXPECT_EQ(port_drain_output(port), port_write_done);
    port_discard_output(port);
    port_let_adapter_finish(port, 3);
    port_close(port);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"write 1", "purge", "purge earlier", "drain", "discard", "linger 3",
                                                  "close"}));
    EXPECT_EQ(port.backend, nullptr);
    EXPECT_EQ(port.state, nullptr);
    // A connection that is not open has nothing to close or throw away.
    port_close(port);
    port_discard_output(port);
    EXPECT_EQ(fake.log.size(), 7u);
}

int released = 0;

void count_release() { ++released; }

TEST(PortDispatch, AFatalSignalReleasesThePortThroughItsBackend) {
    static PortBackend backend{};  // outlives the test: the signal handler keeps it
    backend.release_on_signal = count_release;
    released = 0;
    release_on_signal_through(backend);
    port_release_on_signal();
    EXPECT_EQ(released, 1);
}

TEST(PortFailures, ANewFailureKeepsNoFactOfTheLastOne) {
    PortConnection port;
    fail_setting(port, port_setting_refused, setting_speed, "words");
    port.failure.via_server = true;
    port.failure.address = "lab:7001";
    fail_because(port, port_gone, cause_line_hung_up);
    EXPECT_EQ(port.failure.problem, port_gone);
    EXPECT_EQ(port.failure.cause, cause_line_hung_up);
    EXPECT_EQ(port.failure.setting, setting_none);
    EXPECT_EQ(port.failure.system_words, "");
    EXPECT_EQ(port.failure.address, "");
    EXPECT_FALSE(port.failure.via_server);
}

}  // namespace
