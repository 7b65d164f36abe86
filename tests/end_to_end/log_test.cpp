// --log: one record per run appended to the log, whatever the end; runs
// that append at the same time never tear each other's records; a log that
// cannot be opened stops the run before anything is sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "tests/support/json_lines.h"
#include "tests/support/upload.h"

using namespace testing_support;

namespace {

class Log : public ::testing::TestWithParam<Program> {
protected:
    std::string log_path() const { return scratch_.path() + "/runs.log"; }
    std::vector<JsonObject> records() const {
        const std::vector<std::uint8_t> bytes = read_file(log_path());
        const JsonLines parsed = parse_json_lines(std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(parsed.problems, std::vector<std::string>{});
        return parsed.objects;
    }
    ScratchDir scratch_;
};

// Returns a placeholder naming the missing key instead of calling at(), so an absent field fails
// the comparison with a readable value rather than throwing.
std::string field(const JsonObject& object, const std::string& key) {
    return object.count(key) ? object.at(key) : "(no " + key + ")";
}

// Drops every carriage return, so stderr from a console that ends lines with CR LF compares equal
// to the record's message, which holds bare line feeds.
std::string plain(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

// A complete run and then one whose port is not there: two records, each
// with what the run was and how it ended.
TEST_P(Log, EachRunAppendsOneRecord) {
    const Program& program = GetParam();
    const std::vector<std::uint8_t> file = pattern_file(1500, 71);
    const std::string path = file_argument(program, scratch_.write("input.bin", file));
    // The log path goes through file_argument like the input, so a program that takes Windows
    // paths gets its own form of it.
    const std::string log = file_argument(program, log_path());
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    const UploadResult sent = run_upload(program, {"-q", "--log", log, path}, script);
    ASSERT_EQ(sent.process.exit_code, 0) << sent.process.err;

    const Program::OtherPort& missing = program.other_ports.at(0);
    // With its link removed, the other port's name points at nothing, so the second run fails to
    // open it and ends with status 1 after the log is opened.
    unlink(missing.link.c_str());
    std::vector<std::string> command = program.command;
    // The "--log=" spelling here and "--log" with a separate argument above must append to the
    // same file, giving the two records read below.
    command.insert(command.end(), {"--log=" + log, "-p", missing.name, path});
    ProcessOptions options;
    options.environment = program.environment;
    const ProcessResult refused = run_process(command, options);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;

    const std::vector<JsonObject> logged = records();
    ASSERT_EQ(logged.size(), 2u);
    const JsonObject& first = logged[0];
    const std::string sha256 = sha256_of(file);
    EXPECT_EQ(field(first, "schema"), "1");
    // Only the length, 20 characters, and the trailing Z are checked, not the clock's value.
    EXPECT_EQ(field(first, "time").size(), 20u) << field(first, "time");
    EXPECT_EQ(field(first, "time").back(), 'Z');
    char host[256] = {};
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if it is cut short.
    gethostname(host, sizeof host - 1);
    // Programs that take Windows paths are only checked for a host that is not empty.
    if (!program.windows_paths) {
        EXPECT_EQ(field(first, "host"), host);
    }
    EXPECT_FALSE(field(first, "host").empty());
    EXPECT_EQ(field(first, "program"), program.name);
    EXPECT_EQ(field(first, "version"), PELKRON_VERSION);
    EXPECT_EQ(field(first, "port"), program.built_in_port);
    EXPECT_EQ(field(first, "resolved_port"), program.built_in_port);
    // A run on the built-in port has no identity, so the field is null.
    EXPECT_EQ(field(first, "identity"), "null");
    EXPECT_EQ(field(first, "file"), path);
    EXPECT_EQ(field(first, "size"), "1500");
    EXPECT_EQ(field(first, "sha256"), sha256);
    EXPECT_EQ(field(first, "outcome"), "sent");
    EXPECT_EQ(field(first, "status"), "0");
    EXPECT_EQ(field(first, "message"), "");
    EXPECT_EQ(field(first, "bytes_sent"), "1500");
    // All 1500 bytes went out, so the hash of what was sent equals the hash of the file.
    EXPECT_EQ(field(first, "sent_sha256"), sha256);

    const JsonObject& second = logged[1];
    EXPECT_EQ(field(second, "port"), missing.name);
    EXPECT_EQ(field(second, "outcome"), "open_error");
    EXPECT_EQ(field(second, "status"), "1");
    EXPECT_EQ(field(second, "message"), plain(refused.err));
    EXPECT_EQ(field(second, "bytes_sent"), "0");
    // Nothing was sent, so sent_sha256 is null rather than the hash of zero bytes.
    EXPECT_EQ(field(second, "sent_sha256"), "null");
}

// A log in a folder that is not there: the run stops before the port is
// opened, with a message of its own and status 2; the device gets nothing.
TEST_P(Log, LogThatCannotBeOpenedStopsTheRunBeforeAnythingIsSent) {
    const Program& program = GetParam();
    // The folder is never created, so appending to the log fails.
    const std::string log = file_argument(program, scratch_.path() + "/no-such-folder/runs.log");
    const std::string path = file_argument(program, scratch_.write("input.bin", pattern_file(100, 72)));
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    const UploadResult run = run_upload(program, {"--log", log, path}, script);

    EXPECT_EQ(run.process.exit_code, 2);
    // rfind with position 0 is 0 only when stderr starts with this text, in the form console_text
    // gives it for the program's console.
    EXPECT_EQ(run.process.err.rfind(console_text(program, program.invocation + ": --log " + log +
                                                               ": cannot append to it: "),
                                    0),
              0u)
        << run.process.err;
    EXPECT_TRUE(ends_with(run.process.err, console_text(program, "; nothing was sent\n"))) << run.process.err;
    EXPECT_EQ(run.process.out, "");
    // An empty wire shows that the log is checked before the port is used.
    EXPECT_EQ(run.session.wire, std::vector<std::uint8_t>{});
}

// Four runs at once, each with a record longer than a pipe's atomic write
// (a long name, twice in the record): four whole records, none torn.
TEST_P(Log, FourRunsAtOnceGiveFourWholeRecords) {
    const Program& program = GetParam();
    std::string long_folder;
    // Each "./" adds two characters and leaves the path's target unchanged, so 300 of them make
    // each name 600 characters longer.
    for (int i = 0; i < 300; ++i) long_folder += "./";
    std::vector<std::future<ProcessResult>> runs;
    std::vector<std::string> files;
    for (int run = 0; run < 4; ++run) {
        files.push_back(file_argument(program, scratch_.path() + "/" + long_folder + "missing-" + std::to_string(run) + ".bin"));
        std::vector<std::string> command = program.command;
        command.insert(command.end(), {"--log", file_argument(program, log_path()), files.back()});
        ProcessOptions options;
        options.environment = program.environment;
        // The lambda copies command and options, because both go out of scope at the end of each
        // pass of the loop while the run may still be going.
        runs.push_back(std::async(std::launch::async, [command, options] { return run_process(command, options); }));
    }
    // Each input file is missing, so every run ends with status 3; all four are waited for before
    // the log is read.
    for (std::future<ProcessResult>& run : runs) EXPECT_EQ(run.get().exit_code, 3);

    const std::vector<JsonObject> logged = records();
    ASSERT_EQ(logged.size(), 4u);
    std::vector<std::string> logged_files;
    for (const JsonObject& record : logged) {
        logged_files.push_back(field(record, "file"));
        EXPECT_EQ(field(record, "outcome"), "input_error");
        EXPECT_NE(field(record, "message").find(field(record, "file")), std::string::npos);
    }
    // Records may land in any order; sorting them matches files, whose names differ only in the
    // digits 0 to 3 and so are already in sorted order.
    std::sort(logged_files.begin(), logged_files.end());
    EXPECT_EQ(logged_files, files);
}

INSTANTIATE_TEST_SUITE_P(BothSenders, Log, ::testing::ValuesIn(programs_under_test()),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.label; });

}  // namespace
