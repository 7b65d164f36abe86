// What the programs need of their surroundings beyond the port: standard
// streams that are really there, signals that cannot cut an upload short or
// leave the port locked, terminals, the command line, the environment and
// the console in the platform's own characters. One file per platform
// implements it; the input file's are the run's (run/input.h).
//
// Text inside the programs is UTF-8: file names, port names and messages
// alike. Windows hands the programs UTF-16 and shows UTF-16 on a console.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Before anything is opened: a closed standard descriptor is reopened on
// the null device, so that neither the input file nor the port can take its
// number (and get the echo or the messages written into it). A reader of
// the echo that goes away must not kill the upload, and Ctrl-C, SIGTERM and
// SIGHUP first release the port (and end the progress line), then end the
// program as the signal would. On Windows, Ctrl-C, Ctrl-Break and closing
// the console window do the same and end the program with
// exit_interrupted_on_windows.
void prepare_process();

// The command line in UTF-8; the strings live as long as the process.
// Windows: the UTF-16 command line, never the ANSI argv, whose best-fit
// mapping can turn one file's name into another's.
char** command_line_arguments(int& argc, char** argv);

// An environment variable in UTF-8, or "" when it is not set.
std::string environment_value(const char* name);

// The platform's own way of asking for help besides -h and --help: "/?" on
// Windows, none (null) elsewhere.
const char* help_switch();

// The licence's file as this platform's package has it: LICENSE.txt in the
// Windows .zip, LICENSE elsewhere.
const char* licence_file_name();

// A console or terminal where people read. On Windows that is what
// GetConsoleMode accepts: NUL, a file or a pipe is none.
bool is_terminal(std::FILE* stream);

// The width of the terminal or console window the stream shows on, in
// columns, as it is now (the user may resize it at any time); 0 when it is
// none or does not say. Windows: what the console said after its last
// write, so that the question never waits for a console held by a
// selection.
int terminal_columns(std::FILE* stream);

// Writes text (UTF-8, printf's format) on stdout or stderr. A Windows
// console gets it as UTF-16, whatever its code page; a file or a pipe gets
// the ANSI code page's bytes as before, or UTF-8 when the text has no exact
// form there.
#ifdef __GNUC__
__attribute__((format(printf, 2, 3)))
#endif
void print_text(std::FILE* stream, const char* format, ...);

// Standard output and error as a transfer writes them (cli/backlog.h):
// without waiting for whoever reads them.
enum StandardStream { standard_output, standard_error };

// Writes what the stream takes at once of `text` and returns how many of
// its bytes are written for good; 0 when it takes nothing now; -1 with
// errno set when the stream has failed. Never waits for a reader; a file
// on a disk is written whole. Pass the bytes not yet counted again, from
// the first: on Windows a thread of its own writes to a console or a pipe,
// and what it holds counts once it is written.
long write_without_waiting(StandardStream stream, const char* text, std::size_t length);

// Waits at most `ms` for the stream to take more; false when it has not.
bool wait_for_stream(StandardStream stream, int ms);

// Around a transfer, from the first write without waiting to the end.
// Windows: standard output and error are looked at once, at the start (a
// console held by a selection would hold up any later question to it);
// and since a selection in the console window (QuickEdit) stops every write
// to the console until it ends, QuickEdit is off while we write there, and
// the console gets its mode back on every way out, Ctrl-C included
// (cli/console_mode.h). POSIX: nothing to do.
void transfer_output_begins();
void transfer_output_ends();

// From its first byte on, a run that is interrupted (a fatal signal on
// POSIX, Ctrl-C on Windows) writes this line (UTF-8, with its "\n") on
// standard error before it ends: the handler can only write what was
// prepared. Called again, it does nothing.
void prepare_interruption_notice(const std::string& line);

// --log: the log opened for appending (O_APPEND; FILE_APPEND_DATA on
// Windows), created if it is not there, shared with other runs that append
// to it at the same time. False with the system's words in `reason` when it
// cannot be opened.
bool open_run_log(const std::string& name, std::string& reason);
// The whole record in one write at the log's end, so that records of runs
// that append at the same time never interleave; false when not all of it
// went. Async-signal-safe on POSIX (write), and safe on Windows from the
// Ctrl-C handler (WriteFile).
bool append_run_log(const char* text, std::size_t length);
// This machine's name, for the log; "" when it has none.
std::string host_name();

// The line end of what a handler writes raw on standard output: "\r\n" on
// Windows, as its text streams write "\n", else "\n".
const char* raw_line_end();

// Windows: started from Explorer, in a console window of our own that
// closes when we end (cli/explorer.h). Never on POSIX.
bool started_from_explorer();

// Until Enter is pressed on the console, keys pressed before not counting.
void wait_for_enter();
