// Started from Explorer or not, as a function of what Windows reports, and
// what the window says before it closes.
#include <gtest/gtest.h>

#include "cli/explorer.h"

namespace {

struct StartCase {
    const char* name;
    StartFacts facts;
    bool wait;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartedFrom : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartedFrom, WaitsForEnterOnlyInAWindowExplorerMadeForIt) {
    EXPECT_EQ(started_from_explorer(GetParam().facts), GetParam().wait);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartedFrom,
    ::testing::Values(
        // A double-click, a file dropped on the .exe or a shortcut, the Run box.
        StartCase{"explorer", {1, true, "explorer.exe"}, true},
        StartCase{"explorer_in_capitals", {1, true, "EXPLORER.EXE"}, true},
        // cmd, PowerShell, Windows Terminal, a batch file: their console is shared.
        StartCase{"command_prompt", {2, true, "cmd.exe"}, false},
        StartCase{"powershell", {3, true, "powershell.exe"}, false},
        StartCase{"batch_file_started_from_explorer", {2, true, "cmd.exe"}, false},
        // "start pelkron fw.bin" in a batch file: a console of its own.
        StartCase{"start_in_a_batch_file", {1, true, "cmd.exe"}, false},
        // The Task Scheduler: Windows 10 and 11, then Windows 7.
        StartCase{"scheduled_task", {1, true, "svchost.exe"}, false},
        StartCase{"scheduled_task_on_windows_7", {1, true, "taskeng.exe"}, false},
        StartCase{"input_redirected", {1, false, "explorer.exe"}, false},
        // A program that starts us without a console (a service, a GUI tool
        // with pipes).
        StartCase{"no_console", {0, false, "explorer.exe"}, false},
        StartCase{"parent_gone", {1, true, ""}, false},
        StartCase{"a_program_named_like_it", {1, true, "myexplorer.exe"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisplayCase {
    const char* name;
    OutputFacts facts;  // stderr terminal, stdout terminal, quiet, from Explorer
    bool echo, status_line, summary;
};

void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, ShowsTheEchoOrTheStatusLineAndTheSummaryWhereSomeoneReads) {
    const DisplayCase& c = GetParam();
    const RunDisplay display = run_display(c.facts);
    EXPECT_EQ(display.echo, c.echo);
    EXPECT_EQ(display.status_line, c.status_line);
    EXPECT_EQ(display.summary, c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Display,
    ::testing::Values(
        DisplayCase{"at_a_prompt", {true, true, false, false}, true, false, true},
        DisplayCase{"at_a_prompt_quiet", {true, true, true, false}, false, true, true},
        DisplayCase{"echo_to_a_file", {true, false, false, false}, true, true, true},
        DisplayCase{"all_to_files", {false, false, false, false}, true, false, false},
        DisplayCase{"quiet_in_a_script", {false, false, true, false}, false, false, false},
        // A file dropped on the .exe: the window shows progress, not the echo.
        DisplayCase{"from_explorer", {true, true, false, true}, false, true, true},
        DisplayCase{"from_explorer_quiet", {true, true, true, true}, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExplorerWindow, SaysInOneLineHowTheRunEnded) {
    EXPECT_EQ(explorer_outcome("pelkron", 0, "C:\\fw.bin", "COM7"),
              "pelkron: sent C:\\fw.bin to COM7 (exit status 0).\n"
              "Status 0 means that every byte of the file and the terminator have left the\n"
              "port (the serial driver has put them on the line, or, for a port over the\n"
              "network, the server has taken them); that the device received them is what the\n"
              "protocol cannot confirm: on a pseudo-terminal the program at the other end may\n"
              "not have read them yet, and through a server they may still be on their way.");
    EXPECT_EQ(explorer_outcome("pelkron2", 1, "C:\\fw.bin", "usb:0403:6001"),
              "pelkron2: the upload did not complete: the port cannot be opened or refused a setting "
              "(exit status 1)");
    EXPECT_EQ(explorer_outcome("pelkron", 3, "C:\\fw.bin", "COM6"),
              "pelkron: the upload did not complete: the file cannot be opened or read, or changed "
              "while it was being sent (exit status 3)");
    EXPECT_EQ(explorer_outcome("pelkron", 4, "C:\\fw.bin", "COM6"),
              "pelkron: the upload did not complete: the port failed during the transfer (exit status 4)");
    EXPECT_EQ(explorer_outcome("pelkron", 5, "C:\\fw.bin", "COM6"),
              "pelkron: the upload did not complete: --timeout ran out (exit status 5)");
}

TEST(ExplorerWindow, HelpSaysHowToDropAFileAndSetThePortForGood) {
    const std::string help = explorer_help("pelkron2", "COM6");
    for (const char* part : {"drop the file to send on pelkron2.exe", "It goes to COM6.", "pelkron2 --list",
                             "setx PELKRON_PORT COM7", "setx PELKRON_PORT usb:0403:6001:A12345"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << " is missing from:\n" << help;
    }
}

}  // namespace
