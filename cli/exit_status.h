// What the programs' exit statuses mean: one table for the help, the
// window Explorer opens, README and the man pages alike.
#pragma once

enum ExitStatus {
    exit_sent = 0,          // the whole file and the terminator are on the line
    exit_open_error = 1,    // the port cannot be opened or refused a setting
    exit_usage = 2,         // wrong use of the command line
    exit_input_error = 3,   // the input file cannot be opened or read, or changed while it was sent
    exit_port_failed = 4,   // the port failed during the transfer
    exit_timed_out = 5      // --timeout ran out
};

struct ExitStatusMeaning {
    int status;
    const char* meaning;
    const char* first_lines;  // what stands first on stderr, as the help quotes it; null for none
    // The word --json and --log give for it (docs/json.md): fixed for
    // scripts, never the English of a message, never changed once given.
    const char* word;
};

extern const ExitStatusMeaning exit_statuses[6];

// What status 0 means, in one sentence said alike in --help, README.md,
// the Windows README.txt and the man pages (a unit test compares them).
extern const char status_zero_meaning[];

// "an unknown failure" for a status not in the table.
const char* exit_status_meaning(int status);
// The status's word from the table, "failed" for a status not in it.
const char* exit_status_word(int status);

// Ctrl-C, Ctrl-Break or the console window closed, on Windows: the status
// Windows itself gives a console program ended that way (STATUS_CONTROL_C_EXIT,
// -1073741510 in %ERRORLEVEL%), never 0. POSIX programs die of the signal.
constexpr unsigned long exit_interrupted_on_windows = 0xC000013AUL;
// The word for a run that a signal or Ctrl-C ended, which has no status of
// its own in the table.
constexpr const char* interrupted_word = "interrupted";
