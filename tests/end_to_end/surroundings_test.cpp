// The programs in unkind surroundings: closed standard descriptors, an
// echo nobody reads any more, and one that is read late or never.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/upload.h"

using namespace testing_support;

namespace {

// ---------------------------------------------- closed standard descriptors

struct ClosedCase {
    const char* name;
    std::vector<int> closed;
    bool file_exists;
    int exit_code;
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

class ClosedDescriptors : public ::testing::TestWithParam<std::tuple<Program, ClosedCase>> {};

// Started by cron or a service with descriptors closed, the input file and
// the port must not take their numbers: the wire carries exactly the file
// (or nothing), never an echo line or a message.
TEST_P(ClosedDescriptors, NeitherEchoNorMessagesReachTheWire) {
    const Program& program = std::get<0>(GetParam());
    const ClosedCase& c = std::get<1>(GetParam());
    if (program.windows_paths) {
        // Windows handles are no small numbers to reuse; but Wine's own
        // start-up takes Unix descriptors 0-2 for its files when they are
        // closed, before the program runs.
        GTEST_SKIP() << "Wine itself reuses closed descriptors 0-2 before a Windows program starts";
    }
    ScratchDir scratch;
    const std::vector<std::uint8_t> file = {0x41, 0xFE, 0x0A};
    const std::string path = c.file_exists ? scratch.write("in.bin", file) : scratch.path() + "/missing.bin";
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    ProcessOptions options;
    options.closed_descriptors = c.closed;
    const UploadResult run = run_upload_with(program, {file_argument(program, path)}, script, options,
                                             program.port_link);

    EXPECT_EQ(run.process.exit_code, c.exit_code);
    EXPECT_EQ(run.session.wire, c.file_exists ? expected_wire(file) : std::vector<std::uint8_t>{});
    EXPECT_EQ(run.session.all_faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    BothSenders, ClosedDescriptors,
    ::testing::Combine(::testing::ValuesIn(programs_under_test()),
                       ::testing::Values(ClosedCase{"stdin_and_stdout", {0, 1}, true, 0},
                                         ClosedCase{"all_three", {0, 1, 2}, true, 0},
                                         ClosedCase{"stdout_and_stderr_with_a_missing_file", {1, 2}, false, 3})),
    [](const auto& info) { return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name; });

// ----------------------------------------------- an echo that cannot be written

struct EchoGoneCase {
    const char* name;
    std::string stdout_path;        // a file for stdout, or "" for a pipe
    std::size_t reader_stops_after;  // the pipe's reader goes away after so many bytes
    const char* reason;  // the same words on every platform
};

void PrintTo(const EchoGoneCase& c, std::ostream* out) { *out << c.name; }

// Text that a regular expression matches as it is (a Windows path has
// backslashes and dots).
std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class EchoGone : public ::testing::TestWithParam<std::tuple<Program, EchoGoneCase>> {};

// `pelkron f | head -1`, or a log on a full disk: the upload is the job and
// the echo only its report, so the whole file and the terminator go out,
// and one line at the end says the echo is incomplete, why, and how many
// lines are missing at its end.
TEST_P(EchoGone, TheUploadFinishesAndOneLineSaysWhy) {
    const Program& program = std::get<0>(GetParam());
    const EchoGoneCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    // Far more echo than a pipe holds, so the reader is gone before the end.
    const std::vector<std::uint8_t> file = pattern_file(20000, 31);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    ProcessOptions options;
    options.stdout_path = c.stdout_path;
    options.stop_reading_stdout_after = c.reader_stops_after;
    const UploadResult run = run_upload_with(program, {file_argument(program, scratch.write("in.bin", file))},
                                             script, options, program.port_link);

    EXPECT_EQ(run.process.signal, 0);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    const std::string lines = std::to_string(expected_stdout(program, file).size());
    // A full disk takes no line; a pipe takes what its reader read, and
    // perhaps more before the reader went.
    const std::string missing = c.reader_stops_after == 0 ? "all " + lines + " lines are missing"
                                                          : "the last ([0-9]+) of " + lines + " lines are missing";
    const std::regex expected(literally(program.invocation + ": the echo on standard output is incomplete: " +
                                        c.reason + "; ") +
                              missing + program.line_end);
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(run.process.err, counts, expected)) << run.process.err;
    if (c.reader_stops_after > 0) {
        EXPECT_GT(std::stoul(counts[1]), 0u);
        EXPECT_LT(std::stoul(counts[1]), std::stoul(lines)) << "the line the reader read is not written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothSenders, EchoGone,
    ::testing::Combine(::testing::ValuesIn(programs_under_test()),
                       ::testing::Values(EchoGoneCase{"reader_goes_away", "", 6, "Broken pipe"},
                                         EchoGoneCase{"disk_full", "/dev/full", 0, "No space left on device"})),
    [](const auto& info) { return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name; });

// ------------------------------------------------- an echo read late or never

struct SleepyReaderCase {
    const char* name;
    // The reader wakes once the device has the terminator; else only once
    // the program has ended (an unscrolled `| less`).
    bool wakes_at_the_terminator;
};

void PrintTo(const SleepyReaderCase& c, std::ostream* out) { *out << c.name; }

class SleepyReader : public ::testing::TestWithParam<std::tuple<Program, SleepyReaderCase>> {};

// `pelkron f | (sleep 25; cat)`: the echo is the report, not the job. The
// device gets the whole file and the terminator while nobody reads; the
// program does not wait for ever for the reader; the echo is the start of
// the file's, and one line counts the lines missing at its end; the status
// is the transfer's.
TEST_P(SleepyReader, NeitherStopsTheUploadNorKeepsTheProgramForEver) {
    const Program& program = std::get<0>(GetParam());
    const SleepyReaderCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    // 180 KB of echo: far more than a pipe and the program hold.
    const std::vector<std::uint8_t> file = pattern_file(30000, 35);
    simdev::SimDevice device(program.port_link);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    device.start(script);
    std::vector<std::string> command = program.command;
    command.push_back(file_argument(program, scratch.write("in.bin", file)));
    ProcessOptions options;
    options.environment = program.environment;
    options.time_limit = std::chrono::seconds(40);
    bool terminator_while_unread = false;
    const Clock::time_point started = Clock::now();
    options.start_reading_stdout_when = [&] {
        if (!c.wakes_at_the_terminator) return false;
        if (device.progress().terminated) return terminator_while_unread = true;
        return Clock::now() - started > std::chrono::seconds(20);
    };
    const ProcessResult result = run_process(command, options);
    const simdev::Session session = device.stop();

    ASSERT_FALSE(result.timed_out) << "the program did not end within 40 s while its echo was not read";
    if (c.wakes_at_the_terminator) {
        EXPECT_TRUE(terminator_while_unread) << "the terminator had not reached the device 20 s into the run";
    }
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(session.wire, expected_wire(file));
    EXPECT_EQ(session.all_faults(), std::vector<std::string>{});

    const std::vector<std::string> whole = expected_stdout(program, file);
    const std::vector<std::string> echoed = result.lines();
    ASSERT_LT(echoed.size(), whole.size());
    EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), whole.begin())) << "the echo is not the start of the file's";
    EXPECT_TRUE(result.out.empty() || result.out.back() == '\n') << "the echo ends in half a line";
    const std::regex incomplete(literally(program.invocation) +
                                ": the echo on standard output is incomplete: its reader did not keep up; "
                                "the last ([0-9]+) of ([0-9]+) lines are missing" +
                                program.line_end);
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(result.err, counts, incomplete)) << result.err;
    EXPECT_EQ(std::stoul(counts[2]), whole.size());
    EXPECT_EQ(std::stoul(counts[1]), whole.size() - echoed.size());
}

INSTANTIATE_TEST_SUITE_P(
    BothSenders, SleepyReader,
    ::testing::Combine(::testing::ValuesIn(programs_under_test()),
                       ::testing::Values(SleepyReaderCase{"wakes_once_the_device_has_it_all", true},
                                         SleepyReaderCase{"never_reads_while_it_runs", false})),
    [](const auto& info) { return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name; });

}  // namespace
