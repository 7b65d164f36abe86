// The status line of a long transfer: on standard error, rewritten in place
// no more than four times a second, and at least once a second while the
// port holds a write up. A terminal that takes nothing (Ctrl-S, a
// selection in a console window) never holds the transfer up: the drawing
// is left out, and asked for again no sooner than a second later. It shows when standard error is a terminal and the
// echo does not go there (standard output is a file or a pipe, or --quiet).
// The line never wraps: it fits the width the terminal or console window
// has at each drawing (cli/platform.h), dropping its less important parts
// first (fit_status_line), so that a window resized during a run gets a
// line that fits it from the next drawing on.
// After a complete transfer a summary line takes its place: the bytes sent,
// the time taken and the SHA-256 of the file; otherwise it is drawn once
// more, with what had left the driver when the run ended, and ends there.
//
// The line tells what is on the line, not what the driver has taken: the
// bytes that have left the driver's queue, and a time left worked out from
// the line's speed (1200 baud 8N1 carries 120 wire bytes a second), for
// the bytes not yet written and those still queued, never less than that,
// more when the rate measured so far is lower (a device that holds the
// line often) or when pelkron2's acknowledgements have taken time of their
// own.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "port/clock.h"
#include "port/line.h"
#include "port/port.h"

constexpr double line_wire_bytes_per_second = line_bytes_per_second;

struct Progress {
    // Not std::chrono::steady_clock: under MinGW that is the wall clock.
    using Clock = MonotonicClock;
    bool on = false;
    long long total = -1;      // file bytes, -1 when unknown (standard input)
    long long sent = 0;        // file bytes whose pair has been written
    bool terminator_written = false;
    long long block = 0;       // pelkron2: the block being sent or acknowledged, from 1
    long long blocks = 0;      // pelkron2: how many blocks in all, 0 when unknown
    bool waiting = false;      // pelkron2: waiting for the acknowledgement
    // pelkron2: what the acknowledgements have cost beyond the line's own time.
    long long acknowledged = 0;        // blocks acknowledged so far
    double acknowledgement_s = 0;      // their waits beyond what the line needed, in all
    Clock::time_point wait_started{};  // the wait under way
    double wait_line_s = 0;            // what the line still needed when it began
    Clock::time_point started{};
    Clock::time_point drawn_at{};
    std::size_t drawn_length = 0;
    int columns = 0;       // the window's width at the last drawing, 0 when unknown
    bool stalled = false;  // the last drawing could not go out: the terminal takes nothing now
    // The line's facts are kept though no line shows (--json's progress events).
    bool measured = false;
};

// What the status line tells, as facts, for --json's progress events.
struct ProgressFacts {
    long long gone = 0;         // file bytes that have left the driver, as it counts them
    long long total = -1;       // file bytes, -1 when unknown
    double rate = -1;           // file bytes a second over the run so far; -1 before a second has passed
    double seconds_left = -1;   // -1 when the total is unknown
    long long block = 0;        // pelkron2: the block being sent or awaited, from 1; 0 for pelkron
    long long blocks = 0;       // pelkron2: how many in all, 0 when unknown
    bool waiting = false;       // pelkron2: waiting for the block's acknowledgement
    long long held_ms = 0;      // how long the port has held the write up
};
ProgressFacts progress_facts(const Progress& progress, long driver_queued, long long held_ms,
                             Progress::Clock::time_point now);

// Set while a status line stands unfinished on the terminal, for a fatal
// signal's handler that must end it.
extern volatile std::sig_atomic_t progress_line_drawn;

void progress_start(Progress& progress, bool on, long long total, bool in_blocks);
void progress_draw(Progress& progress, PortConnection& port, bool even_if_recent);

// The hot path: one test when the line is off.
inline void progress_pair_sent(Progress& progress, PortConnection& port) {
    ++progress.sent;
    if (progress.on) progress_draw(progress, port, false);
}

// A write or drain has come back while it waits: the line says how long the
// port has held it (PortConnection::held_ms).
void progress_port_waits(Progress& progress, PortConnection& port);

// pelkron2: the wait for a block's acknowledgement begins, and ends with it.
void progress_wait_begins(Progress& progress, PortConnection& port);
void progress_acknowledged(Progress& progress);

// After a run that did not complete: the line drawn once more, so that its
// last figure counts what had left the driver when the run ended, not what
// it had at the last drawing, which may be a quarter of a second older.
void progress_last_drawing(Progress& progress, PortConnection& port);

// --wait's line, before the transfer: what is waited for (`head`, kept
// whole as long as the window allows) and why (`reason`, the first to go),
// fitted to the window and redrawn in place; then cleared away.
void progress_draw_waiting(Progress& progress, const std::string& head, const std::string& reason);
void progress_clear_waiting(Progress& progress);

// Ends the line where it stands so that a message can follow it; the next
// drawing starts on the line after.
void progress_make_room(Progress& progress);

// Ends the line: with `summary` in its place after a complete transfer,
// else where it stands.
void progress_end(Progress& progress, const std::string& summary = "");

// The line as it reads at `now` with the driver's queue as the port counts
// it (-1: it cannot tell) and the port holding a write up for `held_ms`,
// fitted to a window `columns` wide (0: as long as it is).
std::string progress_text(const Progress& progress, long driver_queued, long long held_ms,
                          Progress::Clock::time_point now, int columns = 0);

// A piece of the status line with its separator in front, and how long it
// stays when the line is too long for the window: the lowest rank goes
// first; rank 0 never goes.
struct StatusPart {
    std::string text;
    int rank;
};

// The parts in their order, fitted to a window `columns` wide: parts go,
// lowest rank first, until the line leaves the last column free (a line
// that reaches it makes a Windows console wrap at once); what still does
// not fit is cut. 0 columns: no limit.
std::string fit_status_line(const std::vector<StatusPart>& parts, int columns);

// "sent 2500 bytes in 41.7 s, sha256 ..."
std::string summary_text(long long bytes, double seconds, const std::string& sha256);
