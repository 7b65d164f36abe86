// The progress line on a terminal, as a user at one sees it: during a held
// line, against a device that takes the wire at the line's speed, and the
// summary at the end. Native only: Wine gives a Windows program no console
// on a pseudo-terminal, so it never shows the line there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/sha256.h"
#include "tests/support/upload.h"

using namespace testing_support;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The line's words for a number of bytes.
std::string amount(std::size_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%zu B", bytes);
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    }
    return text;
}

// "M:SS left" in a drawing of the line, in seconds; -1 when it has none.
int time_left(const std::string& piece) {
    const std::size_t at = piece.find(" left");
    if (at == std::string::npos) return -1;
    const std::size_t start = piece.rfind(' ', at - 1) + 1;
    int minutes = 0, secs = 0;
    if (std::sscanf(piece.c_str() + start, "%d:%d", &minutes, &secs) != 2) return -1;
    return minutes * 60 + secs;
}

class ProgressLine : public ::testing::TestWithParam<Program> {
protected:
    // With --quiet and standard error on a terminal, the line shows.
    UploadResult send_quietly(const std::vector<std::uint8_t>& file, simdev::Script script,
                              std::vector<std::string> options = {}) {
        const Program& program = GetParam();
        script.acknowledge_blocks = program.block;
        options.push_back("--quiet");
        options.push_back(file_argument(program, scratch_.write("in.bin", file)));
        ProcessOptions process;
        process.stderr_on_terminal = true;
        process.time_limit = std::chrono::seconds(40);
        return run_upload_with(program, options, script, process, program.port_link);
    }
    ScratchDir scratch_;
};

class StreamProgressLine : public ProgressLine {};

// The device holds the line for two and a half seconds: the line is redrawn
// meanwhile, says so, and counts what the device had before the hold.
TEST_P(StreamProgressLine, SaysTheDeviceHoldsTheLineWithTheBytesThatWentOut) {
    const std::vector<std::uint8_t> file = pattern_file(GetParam().about_a_second_of_file, 41);
    simdev::Script script;
    // Reading on through the hold, so that what was in flight when it began
    // counts as received before it.
    script.at_wire_byte[400] = {simdev::send({simdev::xoff}), simdev::watch(300, 2200), simdev::send({simdev::xon})};
    const UploadResult run = send_quietly(file, script);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    EXPECT_EQ(run.process.out, "");
    const std::size_t before_release = run.session.sent.back().arrived_before;
    std::vector<std::string> held;
    for (const auto& piece : run.process.err_pieces) {
        if (piece.second.find("held by the device for ") != std::string::npos) held.push_back(piece.second);
    }
    ASSERT_EQ(run.session.watches.size(), 1u);
    EXPECT_EQ(run.session.watches[0].arrived, 0u) << "the hold did not hold";
    ASSERT_GE(held.size(), 2u) << "not redrawn every second during the hold:\n" << run.process.err;
    EXPECT_NE(held.back().find("held by the device for 2 s"), std::string::npos) << held.back();
    for (const std::string& piece : held) {
        EXPECT_EQ(piece.rfind(amount(before_release / 2) + " of ", 0), 0u)
            << piece << "\nthe device had " << before_release << " wire bytes";
    }
}

// A device that takes the wire at 1200 baud: the time left, drawn at any
// moment, never promises the end sooner than it came. The line shows
// whole seconds (half a second either way), and pelkron2's device answers
// a short block only after 300 ms of quiet.
TEST_P(ProgressLine, TimeLeftIsNeverLessThanTheLineNeedsAndASummaryEndsIt) {
    const std::vector<std::uint8_t> file = pattern_file(300, 42);
    simdev::Script script;
    script.pace_bytes_per_second = 120;
    const UploadResult run = send_quietly(file, script);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    EXPECT_EQ(run.process.out, "");
    const Clock::time_point ended = run.session.terminated_at;
    int drawn = 0;
    for (const auto& piece : run.process.err_pieces) {
        const int left = time_left(piece.second);
        if (left < 0) continue;
        ++drawn;
        const double really_left = seconds(ended - piece.first);
        EXPECT_GE(left + 1.0, really_left) << piece.second << ": " << really_left << " s were left";
        EXPECT_LE(left, really_left + 3.0) << piece.second << ": " << really_left << " s were left";
    }
    // pelkron2 waits for the device to take its block, redrawing at every
    // read. pelkron may put the whole file into the pseudo-terminal at
    // once, before the device holds it, and end: then only the first
    // drawing says how long the rest takes.
    EXPECT_GE(drawn, GetParam().block ? 4 : 1) << run.process.err;
    ASSERT_FALSE(run.process.err_pieces.empty());
    const std::string& summary = run.process.err_pieces.back().second;
    EXPECT_EQ(summary.rfind("sent 300 bytes in ", 0), 0u) << summary;
    EXPECT_NE(summary.find(", sha256 " + sha256_hex(file)), std::string::npos) << summary;
    EXPECT_EQ(run.process.err.substr(run.process.err.size() - 2), "\r\n");
}

// The amount a drawing of the line begins with, in bytes ("300 B",
// "2.9 KiB"); -1 when it begins with none.
double amount_shown(const std::string& piece) {
    double value = 0;
    char unit[8] = {};
    if (std::sscanf(piece.c_str(), "%lf %7s", &value, unit) != 2) return -1;
    if (std::string(unit) == "B") return value;
    if (std::string(unit) == "KiB") return value * 1024;
    return -1;
}

// The device goes after it has taken 300 bytes: the line's last figure,
// above the failure's message, counts at least those, however recently the
// line was drawn before.
TEST_P(ProgressLine, ItsLastFigureAfterAFailureCountsWhatHadLeft) {
    const std::vector<std::uint8_t> file = pattern_file(64 * 1024, 43);
    simdev::Script script;
    script.at_wire_byte[600] = {simdev::close_line()};
    const UploadResult run = send_quietly(file, script);

    ASSERT_EQ(run.process.exit_code, 4) << run.process.err;
    const auto& pieces = run.process.err_pieces;
    const auto failure = std::find_if(pieces.begin(), pieces.end(), [](const auto& piece) {
        return piece.second.find("Error!") != std::string::npos;
    });
    ASSERT_NE(failure, pieces.end()) << run.process.err;
    auto last = std::find_if(std::make_reverse_iterator(failure), pieces.rend(),
                             [](const auto& piece) { return amount_shown(piece.second) >= 0; });
    ASSERT_NE(last, pieces.rend()) << "no status line before the failure:\n" << run.process.err;
    EXPECT_GE(amount_shown(last->second), 300) << last->second << "\n" << run.process.err;
}

// A window 80 columns wide, narrowed to 60 while the line is up: no
// drawing ever reaches the last column, and the line fits the new width
// from the next drawing on. pelkron's line is drawn long by a hold of the
// device, pelkron2's by the wait for its acknowledgement.
TEST_P(ProgressLine, FitsTheWindowAndFitsAgainWhenItIsResized) {
    const Program& program = GetParam();
    const std::vector<std::uint8_t> file = pattern_file(program.block ? 100 : program.about_a_second_of_file, 43);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    if (program.block) {
        script.pace_bytes_per_second = 120;
    } else {
        script.at_wire_byte[400] = {simdev::send({simdev::xoff}), simdev::watch(300, 2200),
                                    simdev::send({simdev::xon})};
    }
    ProcessOptions process;
    process.stderr_on_terminal = true;
    process.stderr_terminal_columns = 80;
    process.stderr_terminal_resize_when = program.block ? "waiting for its acknowledgement" : "held by the device for 1 s";
    process.stderr_terminal_resized_columns = 60;
    process.time_limit = std::chrono::seconds(20);
    const UploadResult run = run_upload_with(
        program, {"--quiet", file_argument(program, scratch_.write("in.bin", file))}, script, process, program.port_link);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    const Clock::time_point resized = run.process.stderr_terminal_resized_at;
    ASSERT_NE(resized, Clock::time_point::max()) << "the line never said \"" << process.stderr_terminal_resize_when
                                                 << "\":\n" << run.process.err;
    // A piece ends with the next drawing's carriage return: it was drawn
    // about when the piece before it ended. One already on its way when the
    // window changed may still fit the old width.
    const Clock::time_point settled = resized + std::chrono::milliseconds(300);
    int drawn_after = 0;
    Clock::time_point drawn_at{};
    for (const auto& piece : run.process.err_pieces) {
        if (piece.second.rfind("sent ", 0) != 0) {  // the summary is a line of its own
            const std::size_t width = drawn_at < settled ? 80 : 60;
            EXPECT_LT(piece.second.size(), width)
                << "\"" << piece.second << "\" drawn "
                << std::chrono::duration_cast<std::chrono::milliseconds>(drawn_at - resized).count()
                << " ms after the resize";
            if (drawn_at >= settled) ++drawn_after;
        }
        drawn_at = piece.first;
    }
    EXPECT_GE(drawn_after, 1) << "not drawn again after the resize:\n" << run.process.err;
}

// The echo on the terminal, so no status line: once the echo's last line is
// out, the summary says the run is over, and nothing else is on stderr.
TEST_P(ProgressLine, ASummaryEndsAGoodRunWhoseEchoIsOnTheTerminal) {
    const Program& program = GetParam();
    const std::vector<std::uint8_t> file = pattern_file(100, 44);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    ProcessOptions process;
    process.stderr_on_terminal = true;
    process.stdout_on_terminal_too = true;
    const UploadResult run = run_upload_with(program, {file_argument(program, scratch_.write("in.bin", file))},
                                             script, process, program.port_link);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    std::vector<std::string> shown;
    for (const auto& piece : run.process.err_pieces) shown.push_back(piece.second);
    ASSERT_FALSE(shown.empty());
    const std::string summary = shown.back();
    shown.pop_back();
    EXPECT_EQ(shown, expected_stdout(program, file)) << run.process.err;
    EXPECT_EQ(summary.rfind("sent 100 bytes in ", 0), 0u) << summary;
    EXPECT_NE(summary.find(", sha256 " + sha256_hex(file)), std::string::npos) << summary;
}

// The device holds the line (pelkron) or keeps its acknowledgement back
// (pelkron2) for longer than the twins' still-line time: at a terminal one
// line says so once, with what to check and --timeout; in a file, nothing.
struct StillLineCase {
    const char* name;
    bool stderr_on_terminal;
};

void PrintTo(const StillLineCase& c, std::ostream* out) { *out << c.name; }

class StillLine : public ::testing::TestWithParam<std::tuple<Program, StillLineCase>> {};

TEST_P(StillLine, IsExplainedOnceAtATerminalAndNeverInAFile) {
    const Program& program = std::get<0>(GetParam());
    const StillLineCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    const std::vector<std::uint8_t> file = pattern_file(program.block ? 100 : program.about_a_second_of_file, 45);
    const int still_ms = STILL_LINE_SECONDS_UNDER_TEST * 1000 + 1200;  // time for a second chance to say it
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    if (program.block) {
        script.block_reply[0] = {simdev::pause(still_ms), simdev::send({0x90})};
    } else {
        script.at_wire_byte[400] = {simdev::send({simdev::xoff}), simdev::pause(still_ms), simdev::send({simdev::xon})};
    }
    ProcessOptions process;
    process.stderr_on_terminal = c.stderr_on_terminal;
    process.time_limit = std::chrono::seconds(20);
    const UploadResult run = run_upload_with(
        program, {"--quiet", file_argument(program, scratch.write("in.bin", file))}, script, process, program.port_link);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    const std::string& err = run.process.err;
    if (!c.stderr_on_terminal) {
        EXPECT_EQ(err, "");
        return;
    }
    const std::string seconds = std::to_string(STILL_LINE_SECONDS_UNDER_TEST) + " s";
    const std::string seen = program.block ? "no acknowledgement of block 1 for " + seconds + " since it left the port"
                                           : "the device has held the line for " + seconds + " (XOFF without XON)";
    EXPECT_NE(err.find(seen), std::string::npos) << err;
    const std::string give_up = "waiting on for ever; --timeout SECONDS makes a run give up";
    std::size_t said = 0;
    for (std::size_t at = err.find(give_up); at != std::string::npos; at = err.find(give_up, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << err;
}

const StillLineCase still_line_cases[] = {{"terminal", true}, {"file", false}};

INSTANTIATE_TEST_SUITE_P(Native, StillLine,
                         ::testing::Combine(::testing::ValuesIn(programs_under_test()),
                                            ::testing::ValuesIn(still_line_cases)),
                         [](const auto& info) {
                             return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Native, ProgressLine, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });
INSTANTIATE_TEST_SUITE_P(Native, StreamProgressLine, ::testing::ValuesIn(stream_programs()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
