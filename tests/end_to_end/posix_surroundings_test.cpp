// The POSIX programs with other users and on ports that misbehave:
// ordinary users one after another, Ctrl-C, and a port that will not take
// its settings.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "tests/support/fake_rfc2217.h"
#include "tests/support/upload.h"

using namespace testing_support;

namespace {

// ---------------------------------------------------------- ordinary users

// Root runs the programs as "nobody"; anyone else runs them as themselves.
// Whoever it is may not reach the build tree (a clone in a private home
// folder): the user runs a copy of the program from the scratch folder and
// finds the device's line linked there too.
struct OrdinaryUser {
    int uid = -1;
    int gid = -1;
    OrdinaryUser() {
        if (geteuid() != 0) return;
        const passwd* nobody = getpwnam("nobody");
        if (!nobody) return;
        uid = static_cast<int>(nobody->pw_uid);
        gid = static_cast<int>(nobody->pw_gid);
    }
    bool usable() const { return geteuid() != 0 || uid >= 0; }
    // Opens the scratch folder to the user, puts a copy of the program
    // there and hands the user the device's line. Returns the command that
    // runs the copy on that line.
    std::vector<std::string> admit(const ScratchDir& scratch, const Program& program,
                                   const simdev::SimDevice& device) const {
        EXPECT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        const std::string copy = scratch.write(program.name, read_file(program.command.at(0)));
        EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
        if (uid >= 0) {
            EXPECT_EQ(chown(device.slave_path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
        }
        return {copy, "-p", device.link_path()};
    }
    // A file the user may read, whatever the umask.
    std::string input(const ScratchDir& scratch, const std::vector<std::uint8_t>& bytes) const {
        const std::string path = scratch.write("in.bin", bytes);
        EXPECT_EQ(chmod(path.c_str(), 0644), 0);
        return path;
    }
};

class OrdinaryUsers : public ::testing::TestWithParam<Program> {
protected:
    ProcessResult send(const std::vector<std::string>& command, const std::string& path,
                       std::atomic<int>* pid = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::vector<std::string> argv = command;
        argv.push_back(path);
        ProcessOptions options;
        options.uid = user_.uid;
        options.gid = user_.gid;
        options.child_pid = pid;
        options.time_limit = limit;
        return run_process(argv, options);
    }
    std::string line_path() const { return scratch_.path() + "/ttyCOM6"; }
    OrdinaryUser user_;
    ScratchDir scratch_;
};

// While the device (or a logger, or a daemon) keeps the line open, the
// exclusive use of one run must not keep the next user out.
TEST_P(OrdinaryUsers, TwoRunsInARowBothSucceed) {
    const Program& program = GetParam();
    ASSERT_TRUE(user_.usable()) << "no ordinary user to run as";
    const std::vector<std::uint8_t> file = pattern_file(1200, 32);
    const std::string path = user_.input(scratch_, file);
    simdev::SimDevice device(line_path());
    const std::vector<std::string> command = user_.admit(scratch_, program, device);
    for (int run = 0; run < 2; ++run) {
        simdev::Script script;
        script.acknowledge_blocks = program.block;
        device.start(script);
        const ProcessResult result = send(command, path);
        const simdev::Session session = device.stop();
        EXPECT_EQ(result.exit_code, 0) << "run " << run + 1 << ": " << result.err;
        EXPECT_EQ(session.wire, expected_wire(file)) << "run " << run + 1;
    }
}

// Another program that has the port open is found only where the user may
// look: a process of root's is invisible to an ordinary user, whose run
// goes on (the README says so); one of the user's own is named and refused.
TEST_P(OrdinaryUsers, SeeOnlyTheirOwnProcessesHoldingThePort) {
    const Program& program = GetParam();
    ASSERT_TRUE(user_.usable()) << "no ordinary user to run as";
    const std::vector<std::uint8_t> file = pattern_file(300, 34);
    const std::string path = user_.input(scratch_, file);
    simdev::SimDevice device(line_path());
    const std::vector<std::string> command = user_.admit(scratch_, program, device);
    // `sleep` holds the port, as the test's own user: root when the
    // programs run as nobody.
    std::optional<PortHoldingProcess> holder(std::in_place, device.slave_path());
    ASSERT_TRUE(holder->holding()) << "the holder never had the port open";
    const int holder_pid = holder->pid();

    simdev::Script script;
    script.acknowledge_blocks = program.block;
    device.start(script);
    const ProcessResult result = send(command, path);
    const simdev::Session session = device.stop();
    holder.reset();

    if (user_.uid >= 0) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(session.wire, expected_wire(file));
    } else {
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find("in use by another program: sleep (process " + std::to_string(holder_pid) + ")"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(session.wire, std::vector<std::uint8_t>{});
    }
}

// Ctrl-C in the middle of a held transfer: the program dies of the signal
// (so the shell sees it), and the next user can use the port.
TEST_P(OrdinaryUsers, CtrlCMidTransferLeavesThePortUsable) {
    const Program& program = GetParam();
    ASSERT_TRUE(user_.usable()) << "no ordinary user to run as";
    const std::vector<std::uint8_t> file = pattern_file(64 * 1024, 33);
    const std::string path = user_.input(scratch_, file);
    simdev::SimDevice device(line_path());
    const std::vector<std::string> command = user_.admit(scratch_, program, device);

    simdev::Script held;
    held.acknowledge_blocks = program.block;
    if (program.block) {
        held.block_reply[0] = {};  // the first block is never acknowledged
    } else {
        held.at_wire_byte[400] = {simdev::send({simdev::xoff})};  // never released
    }
    device.start(held);
    std::atomic<int> pid{0};
    auto interrupted = std::async(std::launch::async, [&] { return send(command, path, &pid); });
    const bool reached = wait_until([&] { return device.progress().wire_bytes >= 400; }, std::chrono::seconds(15));
    if (reached) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (pid > 0) kill(pid, SIGINT);
    const ProcessResult first = interrupted.get();
    const simdev::Session first_session = device.stop();
    ASSERT_TRUE(reached) << "the program did not get 400 wire bytes to the device within 15 s (status "
                      << first.exit_code << ", signal " << first.signal << "): " << first.err;
    EXPECT_EQ(first.signal, SIGINT);
    EXPECT_FALSE(first_session.decoder.terminated());

    // The device resets: its hold on our output ends (a line without
    // XON/XOFF is never held). The exclusive flag belongs to the line,
    // which the device keeps open: that flag is what the interrupted run
    // must have cleared.
    termios reset = simdev::SimDevice::odd_line(device.line());
    reset.c_iflag &= ~static_cast<tcflag_t>(IXON);
    device.set_line(reset);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    device.start(script);
    const ProcessResult second = send(command, path);
    const simdev::Session session = device.stop();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(session.wire, expected_wire(file));
}

INSTANTIATE_TEST_SUITE_P(Native, OrdinaryUsers, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });

// ------------------------------------------------------ a terminal on hold

class StoppedTerminal : public ::testing::TestWithParam<Program> {};

// Ctrl-S in the terminal that shows the status line: the terminal takes no
// more output until Ctrl-Q, and the upload must not wait for it. The whole
// file and the terminator go out, and the program ends by itself.
TEST_P(StoppedTerminal, HoldsNeitherTheUploadNorTheEnd) {
    const Program& program = GetParam();
    ScratchDir scratch;
    const std::vector<std::uint8_t> file = pattern_file(3000, 36);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    ProcessOptions options;
    options.stdout_path = scratch.path() + "/echo.txt";
    options.stderr_on_terminal = true;
    options.stderr_terminal_stopped = true;
    options.time_limit = std::chrono::seconds(15);
    const UploadResult run = run_upload_with(program, {scratch.write("in.bin", file)}, script, options,
                                             program.port_link);

    ASSERT_FALSE(run.process.timed_out) << "the program did not end within 15 s with its terminal on hold";
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_EQ(run.session.wire, expected_wire(file));
    std::vector<std::string> lines;
    std::ifstream echo(options.stdout_path);
    for (std::string line; std::getline(echo, line);) lines.push_back(line);
    EXPECT_EQ(lines, expected_stdout(program, file));
}

INSTANTIATE_TEST_SUITE_P(Native, StoppedTerminal, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });

// ------------------------------------------- a signal while the device does not read

struct SignalCase {
    const char* name;
    int signal_number;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class FatalSignal : public ::testing::TestWithParam<std::tuple<Program, SignalCase>> {};

// The device stops reading early in the file, so that what the program
// writes piles up in the line; then the program is ended by a signal. What
// the device's end of the line already holds (a pseudo-terminal gives its
// reader 4 KiB) still reaches it, and what it had read ahead (one read of
// at most 4 KiB); what was still queued behind that is thrown away, not
// left to go out after the program has died. Then the program dies of the
// signal, having said on stderr that the device should be reset.
TEST_P(FatalSignal, ThrowsAwayWhatIsQueuedAndSaysTheDeviceShouldBeReset) {
    const Program& program = std::get<0>(GetParam());
    const SignalCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    const std::vector<std::uint8_t> file = pattern_file(program.about_a_second_of_file, 34);
    const std::string path = scratch.write("in.bin", file);
    simdev::SimDevice device(program.port_link);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    script.at_wire_byte[400] = {simdev::pause(1500)};
    device.start(script);

    std::vector<std::string> command = program.command;
    command.push_back(path);
    ProcessOptions options;
    std::atomic<int> pid{0};
    options.child_pid = &pid;
    auto interrupted = std::async(std::launch::async, [&] { return run_process(command, options); });
    const bool reached = wait_until([&] { return device.progress().wire_bytes >= 400; }, std::chrono::seconds(15));
    // Long enough for the program to fill the line and wait in a write.
    if (reached) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (pid > 0) kill(pid, c.signal_number);
    const ProcessResult result = interrupted.get();
    const simdev::Session session = device.stop();

    ASSERT_TRUE(reached) << "the program did not get 400 wire bytes to the device within 15 s: " << result.err;
    EXPECT_EQ(result.signal, c.signal_number) << result.err;
    EXPECT_FALSE(session.decoder.terminated());
    const std::size_t line_holds = 4096, read_ahead = 4096;
    EXPECT_LE(session.wire.size(), 400 + read_ahead + line_holds) << "what was queued went out after the signal";
    EXPECT_EQ(result.err, interruption_notice(program, program.built_in_port));
}

std::string signal_case_name(const ::testing::TestParamInfo<std::tuple<Program, SignalCase>>& info) {
    return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name;
}

// Each signal the programs catch, with the stream sender: the line takes
// more of its file than a pseudo-terminal's reader holds. A block fits in
// there whole, so pelkron2 shows the notice and the signal, once.
INSTANTIATE_TEST_SUITE_P(Native, FatalSignal,
                         ::testing::Combine(::testing::ValuesIn(stream_programs()),
                                            ::testing::Values(SignalCase{"sigint", SIGINT},
                                                              SignalCase{"sigterm", SIGTERM},
                                                              SignalCase{"sighup", SIGHUP})),
                         signal_case_name);
INSTANTIATE_TEST_SUITE_P(NativeBlocks, FatalSignal,
                         ::testing::Combine(::testing::ValuesIn(block_programs()),
                                            ::testing::Values(SignalCase{"sigterm", SIGTERM})),
                         signal_case_name);

// ------------------------------------------------- a signal through a server

std::vector<std::string> through(const Program& program, const std::string& server, const std::string& file) {
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"-q", "-p", server, file});
    return command;
}

// Ctrl-C while pelkron2 waits for a device behind a server: the handler
// asks the server to purge what it holds for the device (PURGE-DATA 2) and
// resets the connection, before the program dies of the signal.
TEST(FatalSignalThroughAServer, AsksItToPurgeWhatItHoldsForTheDeviceAndResets) {
    const Program program = block_programs().at(0);
    ScratchDir scratch;
    FakeRfc2217Server server(FakeRfc2217Server::silent_device, true);
    ProcessOptions options;
    std::atomic<int> pid{0};
    options.child_pid = &pid;
    auto interrupted = std::async(std::launch::async, [&] {
        return run_process(through(program, server.address(), scratch.write("in.bin", pattern_file(150, 15))), options);
    });
    const bool waiting = wait_until([&] { return server.data().size() >= 300; }, std::chrono::seconds(10));
    if (pid > 0) kill(pid, SIGINT);
    const ProcessResult result = interrupted.get();
    ASSERT_TRUE(waiting) << "the server did not get the block within 10 s: " << result.err;
    ASSERT_TRUE(wait_until([&] { return server.gone(); }, std::chrono::seconds(5))) << "the connection stayed open";

    EXPECT_EQ(result.signal, SIGINT) << result.err;
    EXPECT_EQ(result.err, interruption_notice(program, server.address()));
    const std::vector<std::vector<std::uint8_t>> commands = server.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), (std::vector<std::uint8_t>{12, 2})) << "the last command was no purge of what the "
                                                                       "server holds for the device";
    EXPECT_TRUE(server.reset()) << "the connection was closed, not reset";
}

// ------------------------------------------------ a port that refuses settings

struct RefusalCase {
    const char* name;
    const char* mode;  // what the interposed tcsetattr does
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedSetting : public ::testing::TestWithParam<std::tuple<Program, RefusalCase>> {};

// An adapter that cannot do 1200 baud, or that fails its settings, gets
// nothing: sent at the wrong speed the file would arrive as garbage.
TEST_P(RefusedSetting, IsAnOpenErrorNamingTheSettingAndNothingIsSent) {
    const Program& program = std::get<0>(GetParam());
    const RefusalCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    ProcessOptions options;
    options.environment = {std::string("LD_PRELOAD=") + REFUSE_SETTINGS_LIBRARY,
                           std::string("PELKRON_TEST_REFUSE=") + c.mode,
                           // The sanitizers' runtime must come first in a sanitized build; the interposer only
                           // wraps one call and needs none of it.
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    const UploadResult run = run_upload_with(
        program, {file_argument(program, scratch.write("in.bin", {0x41, 0x42}))}, script, options, program.port_link);

    EXPECT_EQ(run.process.exit_code, 1);
    EXPECT_EQ(run.process.err, "Open Error!\n" + program.invocation + ": " + program.built_in_port + ": " + c.reason + "\n");
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.session.wire, std::vector<std::uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Native, RefusedSetting,
    ::testing::Combine(::testing::ValuesIn(programs_under_test()),
                       ::testing::Values(RefusalCase{"settings_call_fails", "fail",
                                                     "the port refused its settings (Invalid argument)"},
                                         RefusalCase{"speed_left_unchanged", "speed",
                                                     "the port refused the setting 1200 baud"},
                                         RefusalCase{"hardware_flow_control_left_on", "crtscts",
                                                     "the port refused the setting hardware flow control off"})),
    [](const auto& info) { return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name; });

// ------------------------------------------- an adapter that never empties

class EndlessDrain : public ::testing::TestWithParam<Program> {};

// The last wait, until everything has left the port, waits beyond the
// driver (tcdrain() waits for the UART's transmitter, and for an FTDI
// chip that honours the device's XOFF itself). With --timeout it ends
// like every other wait: after the time limit, with status 5, and says
// where the end of the file is. pelkron2 meets the same wait before each
// acknowledgement.
TEST_P(EndlessDrain, EndsAsATimeOutWithinTheLimit) {
    const Program& program = GetParam();
    ScratchDir scratch;
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    ProcessOptions options;
    options.time_limit = std::chrono::seconds(15);
    options.environment = {std::string("LD_PRELOAD=") + ENDLESS_DRAIN_LIBRARY,
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    std::vector<std::string> arguments = {"--timeout", "2"};
    arguments.push_back(file_argument(program, scratch.write("in.bin", pattern_file(300))));
    const UploadResult run = run_upload_with(program, arguments, script, options, program.port_link);

    EXPECT_FALSE(run.process.timed_out) << "the drain was not bounded";
    EXPECT_EQ(run.process.exit_code, 5) << run.process.err;
    const std::string what = program.block ? "a write has waited 2 s for the port; no terminator sent"
                                           : "the device has held the line for 2 s (XOFF without XON); the "
                                             "terminator was written, and the adapter may still pass on what it "
                                             "holds";
    EXPECT_EQ(run.process.err,
              program.invocation + ": " + program.built_in_port + ": timed out: " + what + "\n" +
                  reset_advice(program, program.built_in_port));
    // Two seconds of the program's own, and what starting it takes.
    EXPECT_GE(run.process.elapsed, std::chrono::seconds(2));
    EXPECT_LT(run.process.elapsed, std::chrono::seconds(8));
}

INSTANTIATE_TEST_SUITE_P(Native, EndlessDrain, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
