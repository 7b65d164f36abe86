// Started from Explorer (a double-click, a file dropped on the .exe, a
// shortcut), a console program gets a console window of its own, which
// closes the moment the program ends: nobody could read what it said. Then,
// and only then, the programs say how the run ended and wait for Enter.
// Started from a console, a batch file, a scheduled task or with standard
// input redirected, they never wait: a script would hang.
#pragma once

#include <string>

// What the platform tells of how the program was started.
struct StartFacts {
    unsigned console_processes = 0;  // processes attached to our console; 0: no console at all
    bool input_is_console = false;   // standard input is that console, not a file or a pipe
    std::string parent_program;      // the file name of the program that started us, "" when unknown
};

// A console of our own, read from the keyboard, made for us by Explorer.
// Its own console alone is not enough: a scheduled task, or `start` in a
// batch file, makes one too, and nobody may be there to press Enter.
bool started_from_explorer(const StartFacts& facts);

// Shown after the help when started from Explorer without a file.
std::string explorer_help(const std::string& program, const std::string& port);

// How the run ended, by its exit status, without the last line end: after
// "pelkron: sent C:\fw.bin to COM7 (exit status 0)." what status 0 means
// (status_zero_meaning, in lines for the window); otherwise one line of
// what the status means.
std::string explorer_outcome(const std::string& program, int status, const std::string& file,
                             const std::string& port);

constexpr char press_enter[] = "Press Enter to close this window.";

// What a run shows, from where its output goes. The echo goes to standard
// output unless --quiet; the status line shows on a terminal or console
// that the echo does not fill; the summary ends a good run wherever
// someone reads standard error. Started from Explorer, nobody reads 60
// echo lines a second in a window that closes at the end: the window
// shows the status line and the summary instead, as with --quiet.
struct OutputFacts {
    bool stderr_terminal = false;
    bool stdout_terminal = false;
    bool quiet = false;
    bool from_explorer = false;
};
struct RunDisplay {
    bool echo = false;
    bool status_line = false;
    bool summary = false;
};
RunDisplay run_display(const OutputFacts& facts);
