// What a transfer writes on standard output and standard error waits here
// until the stream takes it, so that no reader can hold the upload up: a
// pipe nobody reads (an unscrolled `| less`), a terminal stopped with
// Ctrl-S, a console window with a selection in it. What goes there is the
// transfer's report, not its job.
//
// Each stream's backlog is bounded. The echo keeps up to 64 KiB: about
// three minutes of echo at the line's speed (60 pairs a second, six bytes
// a line), so a reader that falls further behind than that has stopped. A
// line that does not fit is lost, and so is every line after it: what the
// reader gets is always the start of the echo, never an echo with a gap
// in it that looks whole, and at the end one line says how many lines are
// missing. A status line is drawn only when the one before it has gone
// out; a message is kept whole.
//
// At the end (and before any message there, so that the echo comes first
// where both go to one place) the reader gets a while to take the rest:
// as long as it takes something at least every 2 s, and 10 s in all at
// most. Then whatever it has not taken is lost.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include "cli/platform.h"

// Set while what standard output got last does not end with a line end:
// a handler that writes a line of its own there starts a new one first.
extern volatile std::sig_atomic_t standard_output_mid_line;

constexpr std::size_t echo_backlog_bytes = 64 * 1024;
constexpr std::size_t message_backlog_bytes = 64 * 1024;
constexpr long long reader_pause_limit_ms = 2000;
constexpr long long reader_end_limit_ms = 10000;

// Whether a line of `length` bytes joins a backlog that holds `waiting` of
// `capacity` bytes; `losing`: an earlier line was lost.
bool backlog_takes_line(std::size_t waiting, std::size_t length, std::size_t capacity, bool losing);

enum EndWait {
    end_wait_over,      // the reader has taken everything
    end_wait_goes_on,   // wait for the reader a little longer
    end_wait_given_up   // what it has not taken is lost
};

// The wait at the end for a reader, `since_end_ms` into it, the reader
// having last taken something `since_taken_ms` ago (or the wait having
// begun then), with `waiting` bytes not yet taken.
EndWait end_wait_step(std::size_t waiting, long long since_end_ms, long long since_taken_ms);

// From the start of the transfer to the end of the program, whatever goes
// on standard output and standard error goes through the backlogs.
void backlogs_start();
bool backlogs_started();

// The echo's line: kept whole, or lost with every later one.
void backlog_add_line(StandardStream stream, const char* text, std::size_t length);

// A redrawn status line: only when the stream has taken everything before
// it (a line that stands waiting is replaced by the next one anyway).
// Returns whether it was added.
bool backlog_add_if_idle(StandardStream stream, const std::string& text);

// A message at the end: the echo first, then the message, each with the
// bounded wait for its reader.
void backlog_add_message(StandardStream stream, const std::string& text);

// Writes what both streams take now, without waiting.
void backlogs_write();

// The wait at the end for the stream's reader. Once given up, it is not
// waited for again.
void backlog_finish(StandardStream stream);

struct BacklogLines {
    long long lines = 0;    // lines given to the stream
    long long missing = 0;  // of those, not written (lost, or still waiting)
    int error = 0;          // the errno of a stream that failed; 0 if none did
};
BacklogLines backlog_lines(StandardStream stream);
