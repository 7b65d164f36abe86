// --wait: a port that appears a few seconds after the start is used, and
// one that never does is an Open Error once the time is up, within a second
// of it, with the reason and how long it waited.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/upload.h"

using namespace testing_support;

namespace {

class Wait : public ::testing::TestWithParam<Program> {
protected:
    ScratchDir scratch_;
};

TEST_P(Wait, PortThatAppearsLaterIsUsed) {
    const Program& program = GetParam();
    const Program::OtherPort& port = program.other_ports.at(0);
    unlink(port.link.c_str());
    const std::vector<std::uint8_t> file = pattern_file(1500, 81);
    std::vector<std::string> command = program.command;
    command.insert(command.end(),
                   {"--wait", "20", "-p", port.name, file_argument(program, scratch_.write("in.bin", file))});
    ProcessOptions options;
    options.environment = program.environment;
    std::atomic<int> pid{0};
    options.child_pid = &pid;
    const Clock::time_point began = Clock::now();
    auto running = std::async(std::launch::async, [&] { return run_process(command, options); });
    ASSERT_TRUE(wait_until([&] { return pid > 0; }, std::chrono::seconds(5))) << "the program did not start";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool still_waiting = running.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;

    simdev::SimDevice device(port.link);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    device.start(script);
    const ProcessResult run = running.get();
    const simdev::Session session = device.stop();

    EXPECT_TRUE(still_waiting) << "the program did not wait for the port: " << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(session.wire, expected_wire(file));
    EXPECT_GE(Clock::now() - began, std::chrono::seconds(2));
}

TEST_P(Wait, PortThatNeverAppearsIsAnOpenErrorAtTheLimit) {
    const Program& program = GetParam();
    const Program::OtherPort& port = program.other_ports.at(0);
    unlink(port.link.c_str());
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"--wait=2", "-p", port.name, file_argument(program, scratch_.write("in.bin", {1}))});
    ProcessOptions options;
    options.environment = program.environment;
    const ProcessResult run = run_process(command, options);

    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err, console_text(program, "Open Error!\n" + program.invocation + ": " + port.name +
                                                 ": no such port (" + program.name +
                                                 " --list shows the ports here)\n" + program.invocation + ": " +
                                                 port.name + ": still so after waiting 2 s (--wait)\n"));
    EXPECT_GE(run.elapsed, std::chrono::seconds(2));
    EXPECT_LT(run.elapsed, std::chrono::seconds(3)) << "the wait overran its limit by a second";
    EXPECT_LT(run.cpu_seconds, 0.5) << "the wait spent CPU between looks";
}

// Another program has the port (its flock): the run waits until it lets go.
TEST_P(Wait, PortInUseIsWaitedForUntilItIsFree) {
    const Program& program = GetParam();
    if (!program.exclusive_open) GTEST_SKIP() << "Wine shares serial devices: no port is ever in use there";
    const std::vector<std::uint8_t> file = pattern_file(1200, 82);
    simdev::SimDevice device(program.port_link);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    device.start(script);
    // O_CLOEXEC: the program forked from here must not inherit it, and the lock with it.
    const int holder = open(device.link_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"--wait", "10", file_argument(program, scratch_.write("in.bin", file))});
    ProcessOptions options;
    options.environment = program.environment;
    auto running = std::async(std::launch::async, [&] { return run_process(command, options); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const bool still_waiting = running.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    close(holder);
    const ProcessResult run = running.get();
    const simdev::Session session = device.stop();

    EXPECT_TRUE(still_waiting) << "the program did not wait for the port: " << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(session.wire, expected_wire(file));
}

// On a terminal 60 columns wide the waiting line never reaches the last
// column, however long the port's name: the reason goes first, then the
// name is cut.
TEST_P(Wait, ItsLineFitsANarrowWindow) {
    const Program& program = GetParam();
    if (program.windows_paths) GTEST_SKIP() << "a Windows console draws through Wine's: windows_test checks it in tmux";
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"--wait", "1", "-p", "lab-rack-3-serial-adapter-for-the-firmware-bench-not-yet-there",
                                   file_argument(program, scratch_.write("in.bin", {1}))});
    ProcessOptions options;
    options.environment = program.environment;
    options.stderr_on_terminal = true;
    options.stderr_terminal_columns = 60;
    const ProcessResult run = run_process(command, options);

    EXPECT_EQ(run.exit_code, 1) << run.err;
    int waiting_lines = 0;
    for (const auto& piece : run.err_pieces) {
        if (piece.second.find("waiting for") == std::string::npos) continue;
        ++waiting_lines;
        EXPECT_LT(piece.second.size(), 60u) << "\"" << piece.second << "\"";
        EXPECT_EQ(piece.second.rfind("waiting for lab-rack-3", 0), 0u) << piece.second;
    }
    EXPECT_GE(waiting_lines, 1) << run.err;
}

// A name only the user can put right is not waited for: the Open Error
// comes at once.
TEST_P(Wait, MalformedIdentityIsNotWaitedFor) {
    const Program& program = GetParam();
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"--wait", "5", "-p", "usb:0403", file_argument(program, scratch_.write("in.bin", {1}))});
    ProcessOptions options;
    options.environment = program.environment;
    const ProcessResult run = run_process(command, options);

    EXPECT_EQ(run.exit_code, 2) << run.err;  // wrong use
    EXPECT_LT(run.elapsed, std::chrono::seconds(2));
    EXPECT_EQ(run.err.find("--wait"), std::string::npos) << run.err;
}

// A USB socket with nothing in it is waited for, and the line after the
// Open Error says so; a name of no socket's shape is wrong use at once.
TEST_P(Wait, EmptySocketIsWaitedForAndAMalformedOneIsNot) {
    const Program& program = GetParam();
    const std::string input = file_argument(program, scratch_.write("in.bin", {1}));
    ProcessOptions options;
    options.environment = program.environment;
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"--wait", "1", "-p", "usb-port:9-9.9", input});
    const ProcessResult empty = run_process(command, options);

    EXPECT_EQ(empty.exit_code, 1) << empty.err;
    // What else is plugged in depends on the machine.
    const std::string head = console_text(program, "Open Error!\n" + program.invocation +
                                                       ": usb-port:9-9.9: no USB adapter is plugged in there");
    EXPECT_EQ(empty.err.find(head), 0u) << empty.err;
    const std::string tail =
        console_text(program, program.invocation + ": usb-port:9-9.9: still so after waiting 1 s (--wait)\n");
    EXPECT_NE(empty.err.find(tail), std::string::npos) << empty.err;
    EXPECT_GE(empty.elapsed, std::chrono::seconds(1));

    command = program.command;
    command.insert(command.end(), {"--wait", "5", "-p", "usb-port:9-", input});
    const ProcessResult malformed = run_process(command, options);
    EXPECT_EQ(malformed.exit_code, 2) << malformed.err;
    EXPECT_LT(malformed.elapsed, std::chrono::seconds(2));
    EXPECT_NE(malformed.err.find("'usb-port:9-' is not a USB socket"), std::string::npos) << malformed.err;
}

INSTANTIATE_TEST_SUITE_P(BothSenders, Wait, ::testing::ValuesIn(programs_under_test()),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.label; });

}  // namespace
