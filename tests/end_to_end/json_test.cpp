// --json: every line on standard output parses as a JSON object, the run is
// told as start, progress, block and end events, and the end event comes in
// every case: success, wrong use, a port that cannot be opened, a time-out
// and an interruption.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "tests/support/json_lines.h"
#include "tests/support/upload.h"

using namespace testing_support;

namespace {

class Json : public ::testing::TestWithParam<Program> {
protected:
    ScratchDir scratch_;
};

// What the program wrote on standard output, parsed; each object checked
// for the schema's version.
std::vector<JsonObject> events_of(const ProcessResult& run) {
    const JsonLines parsed = parse_json_lines(run.out);
    EXPECT_EQ(parsed.problems, std::vector<std::string>{}) << run.out;
    for (const JsonObject& event : parsed.objects) EXPECT_EQ(event.count("schema") ? event.at("schema") : "", "1");
    return parsed.objects;
}

std::string field(const JsonObject& event, const std::string& key) {
    return event.count(key) ? event.at(key) : "(no " + key + ")";
}

std::vector<std::string> kinds(const std::vector<JsonObject>& events) {
    std::vector<std::string> names;
    for (const JsonObject& event : events) names.push_back(field(event, "event"));
    return names;
}

// The message as the end event holds it: stderr without the console's line ends.
std::string plain(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

TEST_P(Json, SuccessfulRunIsToldAsEventsWithTheFilesSha256) {
    const Program& program = GetParam();
    const std::vector<std::uint8_t> file = pattern_file(2500, 61);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    // A hold of a second and a half, so that a progress event is due.
    if (program.block) {
        script.block_reply[0] = {simdev::pause(1500), simdev::send({simdev::acknowledgement})};
    } else {
        script.at_wire_byte[200] = {simdev::send({simdev::xoff}), simdev::pause(1500), simdev::send({simdev::xon})};
    }
    const std::string path = scratch_.write("input.bin", file);
    const UploadResult run = run_upload(program, {"--json", file_argument(program, path)}, script);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.session.wire, expected_wire(file));
    const std::vector<JsonObject> events = events_of(run.process);
    ASSERT_GE(events.size(), 3u) << run.process.out;
    const JsonObject& start = events.front();
    const JsonObject& end = events.back();
    const std::string sha256 = sha256_of(file);
    EXPECT_EQ(field(start, "event"), "start");
    EXPECT_EQ(field(start, "program"), program.name);
    EXPECT_EQ(field(start, "version"), PELKRON_VERSION);
    EXPECT_EQ(field(start, "port"), program.built_in_port);
    EXPECT_EQ(field(start, "file"), file_argument(program, path));
    EXPECT_EQ(field(start, "size"), "2500");
    EXPECT_EQ(field(start, "sha256"), sha256);
    EXPECT_EQ(field(end, "event"), "end");
    EXPECT_EQ(field(end, "status"), "0");
    EXPECT_EQ(field(end, "outcome"), "sent");
    EXPECT_EQ(field(end, "message"), "");
    EXPECT_EQ(field(end, "bytes_sent"), "2500");
    EXPECT_EQ(field(end, "sha256"), sha256);
    EXPECT_GE(std::stod(field(end, "seconds")), 1.4);

    std::vector<std::string> blocks;
    int progress_events = 0;
    for (const JsonObject& event : events) {
        if (field(event, "event") == "block") blocks.push_back(field(event, "block") + ":" + field(event, "sent"));
        if (field(event, "event") != "progress") continue;
        ++progress_events;
        EXPECT_EQ(field(event, "total"), "2500");
        EXPECT_LE(std::stoll(field(event, "sent")), 2500);
        EXPECT_EQ(event.count("block"), program.block ? 1u : 0u);
        if (program.block) {
            EXPECT_EQ(field(event, "blocks"), "3");
        }
    }
    EXPECT_GE(progress_events, 1) << "no progress event in a run of over a second: " << run.process.out;
    const std::vector<std::string> acknowledged =
        program.block ? std::vector<std::string>{"1:1024", "2:2048", "3:2500"} : std::vector<std::string>{};
    EXPECT_EQ(blocks, acknowledged);
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;  // before the file; "PORT" is a port with nothing at it
    int status;
    const char* outcome;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class JsonRefused : public ::testing::TestWithParam<std::tuple<Program, RefusedCase>> {};

// A run that never starts has no start event: one end event, whose message
// is what stderr says.
TEST_P(JsonRefused, HasOnlyTheEndEventWithStderrsMessage) {
    const Program& program = std::get<0>(GetParam());
    const RefusedCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    std::vector<std::string> command = program.command;
    for (const std::string& argument : c.arguments) {
        const Program::OtherPort& missing = program.other_ports.at(0);
        if (argument == "PORT") unlink(missing.link.c_str());
        command.push_back(argument == "PORT" ? missing.name : argument);
    }
    command.push_back(file_argument(program, scratch.write("in.bin", {1, 2, 3})));
    ProcessOptions options;
    options.environment = program.environment;
    const ProcessResult run = run_process(command, options);

    EXPECT_EQ(run.exit_code, c.status) << run.err;
    const std::vector<JsonObject> events = events_of(run);
    ASSERT_EQ(kinds(events), std::vector<std::string>{"end"}) << run.out;
    EXPECT_EQ(field(events[0], "status"), std::to_string(c.status));
    EXPECT_EQ(field(events[0], "outcome"), c.outcome);
    EXPECT_EQ(field(events[0], "message"), plain(run.err));
    EXPECT_EQ(field(events[0], "bytes_sent"), "0");
    EXPECT_EQ(field(events[0], "sha256"), "null");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRefused,
    ::testing::Combine(::testing::ValuesIn(programs_under_test()),
                       ::testing::Values(RefusedCase{"wrong_use", {"--json", "--no-such-option"}, 2, "usage"},
                                         RefusedCase{"json_after_wrong_use", {"--timeout", "0", "--json"}, 2, "usage"},
                                         RefusedCase{"open_error", {"--json", "-p", "PORT"}, 1, "open_error"})),
    [](const ::testing::TestParamInfo<std::tuple<Program, RefusedCase>>& info) {
        return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name;
    });

// --timeout runs out while the device holds the line (pelkron) or never
// acknowledges the first block (pelkron2): the end event says so, with
// the SHA-256 of what did go out.
TEST_P(Json, TimeOutEndsWithTheBytesSentAndTheirSha256) {
    const Program& program = GetParam();
    const std::vector<std::uint8_t> file = pattern_file(3000, 62);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    if (program.block) {
        script.block_reply[0] = {};  // never
    } else {
        script.at_wire_byte[400] = {simdev::send({simdev::xoff})};  // never released
    }
    const std::string path = scratch_.write("input.bin", file);
    const UploadResult run = run_upload(program, {"--json", "--timeout", "1", file_argument(program, path)}, script);

    EXPECT_EQ(run.process.exit_code, 5) << run.process.err;
    const std::vector<JsonObject> events = events_of(run.process);
    ASSERT_GE(events.size(), 2u) << run.process.out;
    EXPECT_EQ(field(events.front(), "event"), "start");
    const JsonObject& end = events.back();
    EXPECT_EQ(field(end, "event"), "end");
    EXPECT_EQ(field(end, "status"), "5");
    EXPECT_EQ(field(end, "outcome"), "timed_out");
    EXPECT_EQ(field(end, "message"), plain(run.process.err));
    const long long sent = std::stoll(field(end, "bytes_sent"));
    if (program.block) {
        EXPECT_EQ(sent, 1024);
    }
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, 3000);
    EXPECT_EQ(field(end, "sha256"), sha256_of(std::vector<unsigned char>(file.begin(), file.begin() + sent)));
}

// A signal mid-transfer: the handler writes the end event and the log's
// record it had prepared, with the status the shell shows (128 + SIGINT)
// and the bytes sent.
TEST_P(Json, InterruptionStillEndsWithTheEndEvent) {
    const Program& program = GetParam();
    if (program.windows_paths) {
        GTEST_SKIP() << "Ctrl-C reaches a Windows program only through its console: the Ctrl-C case of "
                        "windows_test covers the handler under Wine";
    }
    const std::vector<std::uint8_t> file = pattern_file(8000, 63);
    simdev::SimDevice device(program.port_link);
    simdev::Script held;
    held.acknowledge_blocks = program.block;
    if (program.block) {
        held.block_reply[0] = {};
    } else {
        held.at_wire_byte[400] = {simdev::send({simdev::xoff})};
    }
    device.start(held);
    std::vector<std::string> command = program.command;
    const std::string log = scratch_.path() + "/runs.log";
    command.insert(command.end(), {"--json", "--log", log, file_argument(program, scratch_.write("input.bin", file))});
    std::atomic<int> pid{0};
    ProcessOptions options;
    options.environment = program.environment;
    options.child_pid = &pid;
    auto running = std::async(std::launch::async, [&] { return run_process(command, options); });
    const bool reached = wait_until([&] { return device.progress().wire_bytes >= 400; }, std::chrono::seconds(10));
    if (reached) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (pid > 0) kill(pid, SIGINT);
    const ProcessResult run = running.get();
    device.stop();
    ASSERT_TRUE(reached) << "the program did not get 400 wire bytes to the device within 10 s: " << run.err;

    EXPECT_EQ(run.signal, SIGINT);
    const std::vector<JsonObject> events = events_of(run);
    ASSERT_GE(events.size(), 2u) << run.out;
    EXPECT_EQ(field(events.front(), "event"), "start");
    const JsonObject& end = events.back();
    EXPECT_EQ(field(end, "event"), "end");
    EXPECT_EQ(field(end, "status"), std::to_string(128 + SIGINT));
    EXPECT_EQ(field(end, "outcome"), "interrupted");
    EXPECT_EQ(field(end, "message"), plain(interruption_notice(program, program.built_in_port)));
    EXPECT_EQ(field(end, "sha256"), "null");
    const long long sent = std::stoll(field(end, "bytes_sent"));
    EXPECT_GE(sent, 200);
    EXPECT_LT(sent, 8000);

    // --log gets the same end, in its record.
    const std::vector<std::uint8_t> logged = read_file(log);
    const JsonLines records = parse_json_lines(std::string(logged.begin(), logged.end()));
    EXPECT_EQ(records.problems, std::vector<std::string>{});
    ASSERT_EQ(records.objects.size(), 1u);
    EXPECT_EQ(field(records.objects[0], "outcome"), "interrupted");
    EXPECT_EQ(field(records.objects[0], "status"), std::to_string(128 + SIGINT));
    EXPECT_EQ(field(records.objects[0], "bytes_sent"), field(end, "bytes_sent"));
    EXPECT_EQ(field(records.objects[0], "message"), field(end, "message"));
    EXPECT_EQ(field(records.objects[0], "sha256"), sha256_of(file));
}

// Names that are not valid UTF-8, or full of what JSON must escape: every
// line still parses, and a name that is not UTF-8 comes back byte for byte
// from its "_hex" field.
TEST_P(Json, HostileFileNamesStillGiveJson) {
    const Program& program = GetParam();
    if (program.windows_paths) GTEST_SKIP() << "Windows names are UTF-16: they are always valid text";
    const std::vector<std::string> names = {"quote\"back\\slash", "tab\tnew\nline\x01\x1f", "latin1 \xe9t\xe9",
                                            "cut \xe2\x82", "emoji \xf0\x9f\x98\x80 and \xef\xbf\xbf"};
    for (const std::string& name : names) {
        const std::string path = scratch_.path() + "/" + name;  // never written: an input error
        std::vector<std::string> command = program.command;
        command.insert(command.end(), {"--json", path});
        ProcessOptions options;
        options.environment = program.environment;
        const ProcessResult run = run_process(command, options);
        EXPECT_EQ(run.exit_code, 3) << run.err;
        const std::vector<JsonObject> events = events_of(run);
        ASSERT_EQ(events.size(), 1u) << run.out;
        const std::string message = field(events[0], "message");
        if (events[0].count("message_hex")) {
            EXPECT_NE(message.find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD in " << message;
            std::string raw;
            const std::string hex = field(events[0], "message_hex");
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            EXPECT_EQ(raw, run.err) << name;
        } else {
            EXPECT_EQ(message, run.err) << name;
        }
        EXPECT_NE(run.err.find(name), std::string::npos);
    }
}

// --list --json: one document that parses, with every port --list names.
TEST_P(Json, ListIsOneDocumentWithEveryPort) {
    const Program& program = GetParam();
    ProcessOptions options;
    options.environment = program.environment;
    std::vector<std::string> command = program.command;
    command.push_back("--list");
    const ProcessResult plain_list = run_process(command, options);
    command.push_back("--json");
    const ProcessResult run = run_process(command, options);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<JsonObject> documents = events_of(run);
    ASSERT_EQ(documents.size(), 1u) << run.out;
    const std::string ports = field(documents[0], "ports");
    for (const std::string& line : plain_list.lines()) {
        if (line == "No serial ports found.") {
            EXPECT_EQ(ports, "[]");
            continue;
        }
        // After the ports, an adapter without a working port: its identity
        // (quoted when its serial number has a space), then what is wrong.
        if (line.rfind("usb:", 0) == 0 || line.rfind("\"usb:", 0) == 0) {
            const std::string identity = line.substr(0, std::min(line.find(" ("), line.find(": ")));
            EXPECT_NE(field(documents[0], "adapters_without_port").find("\"identity\": \"" + identity + "\""),
                      std::string::npos)
                << line;
            continue;
        }
        std::string name = line.substr(0, line.find(": "));
        // As python's json.dumps writes it back: backslashes doubled.
        std::string quoted;
        for (char c : name) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_NE(ports.find("\"name\": \"" + quoted + "\""), std::string::npos) << name << " not in " << ports;
    }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, Json, ::testing::ValuesIn(programs_under_test()),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.label; });

}  // namespace
