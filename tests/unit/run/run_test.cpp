// One upload against the in-process fake port: what goes on the wire,
// what the run tells its sink, and how it ends, in milliseconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "run/run.h"
#include "tests/support/upload.h"
#include "tests/unit/run/fake_port.h"

using namespace testing_support;

namespace {

// What the sink heard: the echo's lines as the programs write them, and
// the other events by name.
struct Heard {
    std::vector<std::string> events;
    long long pairs = 0;
    std::function<void(long long pairs)> after_pair;  // the test's own doing at each pair
};

Heard& heard(void* context) { return *static_cast<Heard*>(context); }

RunSink sink_for(Heard& what) {
    RunSink sink;
    sink.context = &what;
    sink.first_pair = [](void* c) { heard(c).events.push_back("first pair"); };
    sink.pair_sent = [](void* c, NibblePair, unsigned char) {
        Heard& h = heard(c);
        ++h.pairs;
        if (h.after_pair) h.after_pair(h.pairs);
    };
    sink.waits = [](void* c) { heard(c).events.push_back("waits"); };
    sink.terminator_written = [](void* c) { heard(c).events.push_back("terminator"); };
    sink.acknowledgement_awaited = [](void* c) { heard(c).events.push_back("awaits"); };
    sink.read_done = [](void* c, std::uint32_t count, unsigned char buffer) {
        char line[16];
        std::snprintf(line, sizeof line, "%u - %02x", static_cast<unsigned>(count), buffer);
        heard(c).events.push_back(line);
    };
    sink.acknowledged = [](void* c) { heard(c).events.push_back("acknowledged"); };
    return sink;
}

// A file of `size` bytes in the scratch folder, opened as the command line
// opens it.
struct InputFile {
    ScratchDir scratch;
    std::string path;
    std::vector<std::uint8_t> bytes;
    RunInput input;

    explicit InputFile(std::size_t size) : bytes(pattern_file(size)) {
        path = scratch.write("in.bin", bytes);
        std::FILE* file = open_input_file(path);
        EXPECT_NE(file, nullptr) << path;
        read_named_file(input, file);
    }
    ~InputFile() {
        if (input.file) std::fclose(input.file);
    }
};

RunSettings settings_with_timeout(int seconds) {
    RunSettings settings;
    settings.timeout_seconds = seconds;
    settings.now_ms = fake_now_ms;
    return settings;
}

std::vector<std::uint8_t> wire_of(const std::vector<std::uint8_t>& file, bool terminated) {
    std::vector<std::uint8_t> wire = expected_wire(file);
    if (!terminated) wire.pop_back();
    return wire;
}

// ----------------------------------------------------------------- blocks

struct BlockRow {
    std::size_t size;
    std::vector<std::string> log;
};

// Each block of 1024 file bytes, and nothing else, is followed by a wait
// for its acknowledgement and a purge; an empty last block is none.
TEST(RunBlocks, WaitsAfterEveryWholeOrPartBlockAndNeverAfterAnEmptyOne) {
    const std::vector<std::string> end = {"write 1", "drain", "linger 1"};
    const BlockRow rows[] = {
        {0, {"purge earlier", "write 1", "drain", "linger 1"}},
        {1, {"purge earlier", "write 2", "read", "purge", "write 1", "drain", "linger 1"}},
        {1023, {"purge earlier", "write 2046", "read", "purge", "write 1", "drain", "linger 1"}},
        {1024, {"purge earlier", "write 2048", "read", "purge", "write 1", "drain", "linger 1"}},
        {1025, {"purge earlier", "write 2048", "read", "purge", "write 2", "read", "purge", "write 1", "drain",
                "linger 1"}},
        {3000, {"purge earlier", "write 2048", "read", "purge", "write 2048", "read", "purge", "write 1904", "read",
                "purge", "write 1", "drain", "linger 1"}},
    };
    for (const BlockRow& row : rows) {
        InputFile file(row.size);
        FakePort fake;
        PortConnection port = fake_connection(fake);
        Heard what;
        const RunOutcome outcome = run_blocks(port, file.input, settings_with_timeout(0), sink_for(what));

        EXPECT_EQ(outcome.end, run_sent) << row.size;
        EXPECT_EQ(fake.log, row.log) << row.size;
        EXPECT_EQ(fake.written, wire_of(file.bytes, true)) << row.size;
        EXPECT_EQ(outcome.pairs_sent, static_cast<long long>(row.size));
        EXPECT_EQ(what.pairs, static_cast<long long>(row.size));
        EXPECT_TRUE(outcome.terminator_written);
        EXPECT_EQ(outcome.data_sent, row.size > 0);
        const long long blocks = static_cast<long long>((row.size + 1023) / 1024);
        EXPECT_EQ(outcome.block, blocks + 1) << row.size;
        EXPECT_EQ(std::count(what.events.begin(), what.events.end(), "1 - 90"), blocks) << row.size;
    }
}

// pelkron: one run of pairs, and the tail an adapter may hold is all of it.
TEST(RunStream, SendsEveryPairThenTheTerminatorAndWaitsForAllOfIt) {
    InputFile file(3000);
    FakePort fake;
    PortConnection port = fake_connection(fake);
    Heard what;
    const RunOutcome outcome = run_stream(port, file.input, settings_with_timeout(0), sink_for(what));

    EXPECT_EQ(outcome.end, run_sent);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"write 6001", "drain", "linger 6001"}));
    EXPECT_EQ(fake.written, wire_of(file.bytes, true));
    EXPECT_EQ(what.events, (std::vector<std::string>{"first pair", "terminator"}));
}

// ------------------------------------------------------ the acknowledgement

struct AcknowledgementCase {
    const char* name;
    unsigned char byte;
    long queued_when_read;  // what the driver said of its output queue while the byte was there
    bool counts;
};

// A 0x90 that came while the block was still queued in the driver answers
// something before it; where the port cannot tell, or always says 0 (a
// pseudo-terminal), one that may be this block's is never thrown away.
TEST(Acknowledgement, CountsOnlyOnceTheBlockHasLeftTheDriver) {
    const AcknowledgementCase cases[] = {
        {"the queue was empty", 0x90, 0, true},
        {"the port cannot tell (a server on the network)", 0x90, -1, true},
        {"the block's last byte still queued", 0x90, 1, false},
        {"the whole block still queued", 0x90, 2048, false},
        {"a stray byte", 0x55, 0, false},
        {"0x10, the terminator's value", 0x10, 0, false},
        {"0x91", 0x91, 0, false},
    };
    for (const AcknowledgementCase& c : cases) {
        EXPECT_EQ(is_acknowledgement(c.byte, c.queued_when_read), c.counts) << c.name;
    }
}

// An early 0x90, a stray byte and a quiet second are each shown and the
// wait goes on; only the acknowledgement ends it.
TEST(Acknowledgement, OnlyTheBlocksOwnAnswerEndsTheWait) {
    InputFile file(10);
    FakePort fake;
    fake.reads = {
        {FakeRead::byte, 0x90, 2048}, {FakeRead::byte, 0x55, 0}, {FakeRead::quiet}, {FakeRead::byte, 0x90, 0}};
    PortConnection port = fake_connection(fake);
    Heard what;
    const RunOutcome outcome = run_blocks(port, file.input, settings_with_timeout(0), sink_for(what));

    EXPECT_EQ(outcome.end, run_sent);
    EXPECT_EQ(what.events, (std::vector<std::string>{"first pair", "awaits", "1 - 90", "1 - 55", "0 - 55", "1 - 90",
                                                     "acknowledged", "terminator"}));
    EXPECT_EQ(fake.written, wire_of(file.bytes, true));
}

// ------------------------------------------------------------- time limits

struct TimeLimitRow {
    const char* what;
    int timeout_seconds;
    int drain_waits;             // seconds the block takes to leave the port
    long long line_time_left_ms; // what a server's line still needs
    int quiet_reads;             // before the device answers, if it does
    bool answers;
    int reads;                   // the read attempts made
    RunEnd end;
};

// The limit counts from when the block has left the port, and through a
// server from when its line can have sent it; a read gives up after a
// second of the test's clock. No real second passes.
TEST(RunBlocks, WaitsForTheAcknowledgementAsLongAsTheTimeLimitSays) {
    const TimeLimitRow rows[] = {
        {"a silent device, 3 s", 3, 0, 0, 100, false, 3, run_no_acknowledgement},
        {"counted from when the block has left", 3, 5, 0, 100, false, 3, run_no_acknowledgement},
        {"and from when a server's line can have sent it", 3, 0, 2500, 100, false, 6, run_no_acknowledgement},
        {"an answer within the limit", 3, 0, 0, 2, true, 3, run_sent},
        {"no limit: a slow device is waited for", 0, 0, 0, 50, true, 51, run_sent},
    };
    for (const TimeLimitRow& row : rows) {
        InputFile file(100);
        FakePort fake;
        fake.drain_waits = row.drain_waits;
        fake.line_time_left_ms = row.line_time_left_ms;
        for (int i = 0; i < row.quiet_reads; ++i) fake.reads.push_back({FakeRead::quiet});
        fake.acknowledges = row.answers;
        fake_now = 0;
        PortConnection port = fake_connection(fake);
        Heard what;
        const RunOutcome outcome =
            run_blocks(port, file.input, settings_with_timeout(row.timeout_seconds), sink_for(what));

        EXPECT_EQ(outcome.end, row.end) << row.what;
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "read"), row.reads) << row.what;
        EXPECT_EQ(std::count(what.events.begin(), what.events.end(), "waits"), row.drain_waits) << row.what;
        if (row.end == run_no_acknowledgement) {
            EXPECT_EQ(outcome.block, 1) << row.what;
            EXPECT_EQ(fake.log.back(), "discard") << row.what;
            EXPECT_EQ(fake.written, wire_of(file.bytes, false)) << row.what;
        }
    }
}

// A held line: each wait is told, and the byte goes out once when it moves.
TEST(RunStream, GoesOnThroughAHeldLineWritingEachByteOnce) {
    InputFile file(50);
    FakePort fake;
    fake.waits_before_write = {{3, 2}, {101, 1}};
    PortConnection port = fake_connection(fake);
    Heard what;
    const RunOutcome outcome = run_stream(port, file.input, settings_with_timeout(0), sink_for(what));

    EXPECT_EQ(outcome.end, run_sent);
    EXPECT_EQ(fake.written, wire_of(file.bytes, true));
    EXPECT_EQ(what.events, (std::vector<std::string>{"first pair", "waits", "waits", "waits", "terminator"}));
}

// ------------------------------------------------------------ failing ends

struct FailingEnd {
    const char* what;
    bool blocks;
    void (*arrange)(FakePort& fake);
    RunEnd end;
    long long pairs_sent;
    bool terminator_written;
};

// Every end without a complete transfer throws away what is still queued
// for the device, once, as the last thing the run does to the port; a
// write failure mid-pair leaves the pair unsent and unechoed.
TEST(RunEnds, EveryFailingEndThrowsAwayWhatIsQueuedOnce) {
    const FailingEnd ends[] = {
        {"the low nibble of the 7th pair fails", false, [](FakePort& f) { f.failing_write = 14; }, run_write_failed, 6,
         false},
        {"the high nibble of the 7th pair fails", true, [](FakePort& f) { f.failing_write = 13; }, run_write_failed, 6,
         false},
        {"a held write runs out of time", false,
         [](FakePort& f) {
             f.failing_write = 8;
             f.write_problem = port_timed_out;
         },
         run_timed_out, 3, false},
        {"the terminator's write fails", false, [](FakePort& f) { f.failing_write = 41; }, run_write_failed, 20,
         false},
        {"the last drain fails", false, [](FakePort& f) { f.drain_problem = port_drain_failed; }, run_write_failed, 20,
         true},
        {"the last drain runs out of time", true, [](FakePort& f) { f.drain_problem = port_timed_out; }, run_timed_out,
         20, true},
        {"the port fails during the wait", true, [](FakePort& f) { f.reads = {{FakeRead::failure}}; },
         run_read_failed, 20, false},
    };
    for (const FailingEnd& end : ends) {
        InputFile file(20);
        FakePort fake;
        end.arrange(fake);
        PortConnection port = fake_connection(fake);
        Heard what;
        const RunOutcome outcome = end.blocks
                                       ? run_blocks(port, file.input, settings_with_timeout(0), sink_for(what))
                                       : run_stream(port, file.input, settings_with_timeout(0), sink_for(what));

        EXPECT_EQ(outcome.end, end.end) << end.what;
        EXPECT_EQ(outcome.pairs_sent, end.pairs_sent) << end.what;
        EXPECT_EQ(what.pairs, end.pairs_sent) << end.what;
        EXPECT_EQ(outcome.terminator_written, end.terminator_written) << end.what;
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "discard"), 1) << end.what;
        EXPECT_EQ(fake.log.back(), "discard") << end.what;
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "linger 1") +
                      std::count(fake.log.begin(), fake.log.end(), "linger 41"),
                  0)
            << end.what;
    }
}

// The drain before a timed wait can fail as a write does, and says so.
TEST(RunBlocks, ADrainBeforeTheTimedWaitFailsAsAWrite) {
    for (const PortProblem problem : {port_drain_failed, port_timed_out}) {
        InputFile file(20);
        FakePort fake;
        fake.drain_problem = problem;
        PortConnection port = fake_connection(fake);
        Heard what;
        const RunOutcome outcome = run_blocks(port, file.input, settings_with_timeout(5), sink_for(what));
        EXPECT_EQ(outcome.end, problem == port_timed_out ? run_timed_out : run_write_failed) << problem;
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "read"), 0) << problem;
        EXPECT_EQ(fake.log.back(), "discard") << problem;
    }
}

// ------------------------------------------------------------------ input

// A file that cannot be read ends the run before anything goes out, with
// the system's reason.
TEST(RunInput, AFileThatCannotBeReadSendsNothing) {
    ScratchDir scratch;
    std::FILE* folder = std::fopen(scratch.path().c_str(), "rb");  // POSIX opens a folder and fails the read
    ASSERT_NE(folder, nullptr);
    RunInput input;
    read_named_file(input, folder);
    FakePort fake;
    PortConnection port = fake_connection(fake);
    Heard what;
    const RunOutcome outcome = run_blocks(port, input, settings_with_timeout(0), sink_for(what));
    std::fclose(folder);

    EXPECT_EQ(outcome.end, run_input_failed);
    EXPECT_EQ(outcome.input_error, EISDIR);
    EXPECT_FALSE(outcome.data_sent);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"purge earlier", "discard"}));
}

// A file cut shorter while it is sent: the piece read before the change
// goes out, nothing of the changed file does, and no terminator.
TEST(RunInput, AFileThatChangesEndsBeforeAnyOfTheChangeGoesOut) {
    for (const bool blocks : {false, true}) {
        InputFile file(10000);
        Heard what;
        what.after_pair = [&](long long pairs) {
            if (pairs == 100) std::ofstream(file.path, std::ios::binary | std::ios::trunc) << std::string(6000, 'x');
        };
        FakePort fake;
        PortConnection port = fake_connection(fake);
        const RunOutcome outcome = blocks ? run_blocks(port, file.input, settings_with_timeout(0), sink_for(what))
                                          : run_stream(port, file.input, settings_with_timeout(0), sink_for(what));

        EXPECT_EQ(outcome.end, run_input_changed) << blocks;
        EXPECT_EQ(outcome.pairs_sent, input_piece) << blocks;
        const std::vector<std::uint8_t> first_piece(file.bytes.begin(), file.bytes.begin() + input_piece);
        EXPECT_EQ(fake.written, wire_of(first_piece, false)) << blocks;
        EXPECT_EQ(fake.log.back(), "discard") << blocks;
    }
}

}  // namespace
