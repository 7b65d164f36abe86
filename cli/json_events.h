// --json: the run as JSON Lines on standard output in place of the echo,
// one event a line (docs/json.md): "start" once the file and the port are
// open, "progress" at most once a second, "block" for each block pelkron2's
// device acknowledged, and "end" in every case, usage errors and
// interruptions included. Every event carries the schema's version; a field
// is never renamed or removed without a new version.
//
// The events are made here from the same facts the human messages are made
// from; the outcome's word comes from the exit statuses' table
// (cli/exit_status.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "port/port.h"

constexpr int json_schema_version = 1;
// At most one progress event in this many milliseconds.
constexpr long long json_progress_interval_ms = 1000;

struct JsonStart {
    std::string program;        // "pelkron" or "pelkron2"
    std::string version;
    std::string port;           // as given (-p, PELKRON_PORT or built in)
    std::string resolved_port;  // what it stood for (a usb: identity's device), or as given
    std::string file;           // as given; "-" for standard input
    long long size = -1;        // a regular file's size, else -1 (null)
    std::string sha256;         // a regular file's SHA-256 at opening, else "" (null)
};
std::string json_start_event(const JsonStart& start);

std::string json_progress_event(const ProgressFacts& facts);

// pelkron2's block `block` is acknowledged; `bytes_sent` file bytes have gone in all.
std::string json_block_event(long long block, long long bytes_sent);

struct JsonEnd {
    std::string program;
    int status = 0;             // the exit status
    const char* word = "";      // its word (cli/exit_status.h)
    std::string message;        // what stderr says of the end, every line with its "\n"; "" for none
    long long bytes_sent = 0;   // file bytes whose pair has gone to the port
    long long elapsed_ms = 0;   // since the program started
    std::string sha256;         // of the bytes sent; "" (null) when the run never started sending
};
// `line_end`: "\n", or "\r\n" for a stream a Windows handler writes raw.
std::string json_end_event(const JsonEnd& end, const char* line_end = "\n");

// The end event of an interrupted run. The handler of a signal or Ctrl-C
// may only write what is prepared: everything but the status, the bytes
// sent and the seconds is prepared here in advance (again when the message
// changes), and the handler fills those in with an integer formatter of
// our own (async-signal-safe: no locale, no allocation).
void prepare_interrupted_end(const std::string& program, const std::string& message, long long started_ms,
                             const char* line_end);
// The file bytes sent so far, as the interrupted end event tells them.
extern std::atomic<long long> json_bytes_sent;
// Writes the prepared event with `status` into `out`; 0 when none is
// prepared or it does not fit.
std::size_t interrupted_end_event(char* out, std::size_t room, long long status, long long now_ms);

// --list --json: every port in one JSON document on one line: the name to
// give -p, what the system says of it, and for a USB adapter its identity;
// then, only when there are any, the USB serial adapters plugged in without
// a working port, each with the facts of what is wrong and its words.
std::string json_port_list(const std::vector<SerialPortInfo>& ports,
                           const std::vector<AdapterWithoutPort>& without_port = {});

// --log: one record per run, whatever its end, appended as one line of
// JSON in one write (cli/platform.h), with the same schema version and
// outcome words as the events.
struct LogRecord {
    std::string time;           // when the run started, UTC, "2026-12-13T12:34:56Z"
    std::string host;
    std::string program;
    std::string version;
    std::string port;           // as given
    std::string resolved_port;  // what it stood for, else as given
    std::string identity;       // the USB adapter at the port as -p takes it (usb:VID:PID[:SERIAL]); "" (null) when none
    std::string file;           // as given; "-" for standard input
    long long size = -1;        // a regular file's size and SHA-256 at opening, else null
    std::string sha256;
};
std::string log_record(const LogRecord& record, const JsonEnd& end);
// The record of an interrupted run, prepared as the end event is; the
// handler writes it to the log.
void prepare_interrupted_record(const LogRecord& record, const std::string& message, long long started_ms);
std::size_t interrupted_record(char* out, std::size_t room, long long status, long long now_ms);

// The prepared text's tail, for the handler and for every end event alike:
// `head` then `,"status":S,"bytes_sent":B,"seconds":T.TTT}` and `line_end`.
std::size_t format_end_tail(char* out, std::size_t room, const char* head, std::size_t head_length, long long status,
                            long long bytes_sent, long long elapsed_ms, const char* line_end);
