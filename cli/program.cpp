#include "cli/program.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "cli/backlog.h"
#include "cli/echo.h"
#include "cli/exit_status.h"
#include "cli/explorer.h"
#include "cli/json_events.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "cli/port_wait.h"
#include "cli/progress.h"
#include "common/sha256.h"
#include "discovery/open.h"
#include "discovery/port_list.h"
#include "discovery/usb_identity.h"
#include "network/address.h"
#include "port/clock.h"
#include "run/input.h"
#include "run/run.h"
#include "serial/serial.h"

namespace {

constexpr int wait_report_ms = 1000;

struct Upload {
    const char* invocation = "";  // argv[0], as messages have always named the program
    std::string program;          // the short name, for hints
    bool block = false;           // pelkron2
    CommandLine command;
    std::string file_label;       // the file as messages name it
    RunInput input;
    PortConnection port{};
    Progress progress;
    Sha256 digest;                // of the file bytes sent, for the summary
    // Someone reads standard error: a run that ends with status 0 ends with
    // the summary there, after the status line or after the echo, and a
    // line that stands still is explained there.
    bool at_terminal = false;
    bool echo = false;            // the pairs and reads on standard output
    bool via_server = false;      // an rfc2217:// port: the network hides what holds the line
    int still_line_seconds = 0;   // how long the line stands still before we say so, once
    bool still_line_said = false;
    // pelkron2: since when its block has left the port, as the driver tells
    // (monotonic ms), while its acknowledgement is awaited; -1 otherwise.
    long long unacknowledged_since_ms = -1;
    bool keep_window = false;     // started from Explorer: wait for Enter before the window closes
    bool json = false;            // --json: events on stdout in place of the echo (cli/json_events.h)
    long long started_ms = 0;     // when the program started, for the end event's seconds
    long long next_progress_ms = 0;
    bool sending = false;         // the transfer has begun: the end event has the SHA-256 of what was sent
    bool logging = false;         // --log: the log is open, and gets the record at the end
    LogRecord record;             // what the record says of the run before its end
};

// When the run started, in UTC, as the log gives it.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    const std::tm* utc = std::gmtime(&now);
    char text[32] = "";
    if (utc) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

// The USB adapter at a port of this machine as -p takes it, "" when the
// port is none (or not one of this machine's).
std::string usb_identity_of(const std::string& port) {
    for (const SerialPortInfo& info : port_list("/")) {
        if (info.usb && (info.name == port || info.stable_name == port)) return usb_port_name(info.identity);
    }
    return "";
}

// --json's end event, the last line on standard output, and --log's
// record, whatever the end.
void print_end_event(Upload& upload, int status, const std::string& message, long long bytes_sent) {
    if (!upload.json && !upload.logging) return;
    JsonEnd end;
    end.program = upload.program;
    end.status = status;
    end.word = exit_status_word(status);
    end.message = message;
    end.bytes_sent = bytes_sent;
    end.elapsed_ms = monotonic_ms() - upload.started_ms;
    if (upload.sending) {
        Sha256 copy = upload.digest;
        end.sha256 = sha256_finish_hex(copy);
    }
    if (upload.logging) {
        const std::string record = log_record(upload.record, end);
        if (!append_run_log(record.data(), record.size())) {
            print_message(stderr, log_write_failure_text(upload.invocation, upload.command.log));
        }
    }
    if (upload.json) print_text(stdout, "%s", json_end_event(end).c_str());
}

// Before the transfer: the message on stderr, and the end event with it.
bool refuse(Upload& upload, int& status, int refusal, const std::string& message) {
    print_message(stderr, message);
    print_end_event(upload, refusal, message, 0);
    status = refusal;
    return false;
}

// At most once a second while the transfer goes on.
void maybe_progress_event(Upload& upload) {
    const long long now = monotonic_ms();
    if (now < upload.next_progress_ms) return;
    upload.next_progress_ms = now + json_progress_interval_ms;
    const std::string event = json_progress_event(progress_facts(
        upload.progress, port_output_queued(upload.port), upload.port.held_ms, Progress::Clock::now()));
    echo_line(event.data(), event.size());
}

// Started from Explorer the window closes the moment we end: first say how
// the run ended, and wait until someone has read it.
void keep_window_open(const Upload& upload, int status) {
    if (!upload.keep_window) return;
    if (upload.command.action == command_upload) {
        const std::string outcome = explorer_outcome(upload.program, status, upload.file_label, upload.command.port);
        print_text(stdout, "%s\n", outcome.c_str());
    }
    print_text(stdout, "%s\n", press_enter);
    wait_for_enter();
}

int end_run(Upload& upload, int status, bool data_sent, std::string message, long long bytes_sent) {
    progress_end(upload.progress);
    if (status != exit_sent && data_sent) {
        const std::string advice = device_may_hold_part_text(upload.invocation, upload.command.port);
        print_message(stderr, advice);
        message += advice;
    }
    port_close(upload.port);
    echo_finish();
    if (!echo_complete()) {
        print_message(stderr, echo_incomplete_text(upload.invocation, echo_error(), echo_missing_lines(), echo_lines()));
    }
    print_end_event(upload, status, message, bytes_sent);
    transfer_output_ends();
    keep_window_open(upload, status);
    return status;
}

void print_help(const Upload& upload, const char* built_in_port) {
    print_message(stdout, help_text(upload.program, upload.block, built_in_port, help_switch(),
                                    settings_reset_command(built_in_port)));
}

// Opens the port; with --wait, looks again at a port that is not there or
// is in use, sleeping between looks, until it opens or the time is up. On
// a terminal the status line says what it waits for.
bool open_port_waiting(Upload& upload, PortProfile profile, int report_ms, const TlsSettings& tls) {
    const long long began = monotonic_ms();
    const long long limit_ms = upload.command.wait_seconds * 1000LL;
    const bool on_terminal = is_terminal(stderr);
    bool opened = false;
    for (;;) {
        opened = port_open(upload.port, upload.command.port.c_str(), profile, upload.command.timeout_seconds * 1000,
                           report_ms, tls);
        if (opened || limit_ms == 0 || !worth_waiting_for(upload.port.failure.problem)) break;
        const long long waited = monotonic_ms() - began;
        const long long sleep = next_look_in_ms(waited, limit_ms);
        if (sleep == 0) break;
        if (on_terminal) {
            progress_draw_waiting(upload.progress,
                                  waiting_text(upload.command.port, waited / 1000, upload.command.wait_seconds),
                                  open_failure_reason(upload.program, upload.command.port, upload.port.failure));
        }
        pause_ms(sleep);
    }
    // The waiting line goes: what follows says how the wait ended.
    progress_clear_waiting(upload.progress);
    return opened;
}

// Reads the command line, answers --help, --version and --list, opens the
// input file and then the port. Returns true when the transfer can start;
// otherwise everything has been said and `status` is what to exit with.
bool prepare_upload(int argc, char** argv, PortProfile profile, const char* built_in_port, Upload& upload,
                    int& status) {
    argv = command_line_arguments(argc, argv);
    upload.invocation = argc > 0 && argv[0] ? argv[0] : "";
    upload.program = short_name(argc > 0 && argv[0] ? argv[0] : (profile == block_profile ? "pelkron2" : "pelkron"));
    upload.block = profile == block_profile;
    const std::string environment_port = environment_value("PELKRON_PORT");
    upload.command = parse_command_line(argc, argv, environment_port.c_str(), built_in_port, help_switch());
    {
        const std::string ca = environment_value("PELKRON_TLS_CA");
        const std::string cert = environment_value("PELKRON_TLS_CERT");
        const std::string key = environment_value("PELKRON_TLS_KEY");
        add_tls_environment(upload.command, ca.empty() ? nullptr : ca.c_str(), cert.empty() ? nullptr : cert.c_str(),
                            key.empty() ? nullptr : key.c_str());
    }
    upload.json = upload.command.json ||
                  (upload.command.action == command_wrong_use && json_requested(argc, argv));
    if (upload.json) prepare_interrupted_end(upload.program, "", upload.started_ms, raw_line_end());

    switch (upload.command.action) {
    case command_wrong_use:
        // A double-click gives no arguments at all: no usage line for that.
        if (!upload.keep_window || argc > 1) {
            const std::string message = wrong_use_text(upload.invocation, upload.program, upload.command.problem);
            print_message(stderr, message);
            print_end_event(upload, exit_usage, message, 0);
        }
        if (upload.keep_window) {
            // Nobody is at a command line to ask for --help.
            print_help(upload, built_in_port);
            print_text(stdout, "%s",
                       explorer_help(upload.program, !environment_port.empty() ? environment_port + " (PELKRON_PORT)"
                                                                                : built_in_port)
                           .c_str());
        }
        status = exit_usage;
        return false;
    case command_help:
        print_help(upload, built_in_port);
        status = exit_sent;
        return false;
    case command_version:
        print_message(stdout, version_text(upload.program, built_in_port, licence_file_name()));
        status = exit_sent;
        return false;
    case command_list:
        if (upload.command.json) {
            print_text(stdout, "%s", json_port_list(port_list("/"), adapters_without_port("/")).c_str());
        } else {
            print_message(stdout, port_list_text(port_list("/"), adapters_without_port("/")));
        }
        status = exit_sent;
        return false;
    case command_upload:
        break;
    }

    // The log before anything else: a run whose record would go missing
    // must not start.
    if (!upload.command.log.empty()) {
        std::string reason;
        if (!open_run_log(upload.command.log, reason)) {
            return refuse(upload, status, exit_usage, log_failure_text(upload.invocation, upload.command.log, reason));
        }
        upload.logging = true;
        upload.record.time = utc_now();
        upload.record.host = host_name();
        upload.record.program = upload.program;
        upload.record.version = program_version();
        upload.record.port = upload.command.port;
        upload.record.resolved_port = upload.command.port;
        upload.record.file = upload.command.file;
        prepare_interrupted_record(upload.record, "", upload.started_ms);
    }

    // The file before the port, always: a file that cannot be read leaves
    // the port untouched.
    if (upload.command.file == "-") {
        upload.file_label = "standard input";
        read_standard_input(upload.input);
    } else {
        upload.file_label = upload.command.file;
        std::FILE* const file = open_input_file(upload.command.file);
        if (!file) {
            return refuse(upload, status, exit_input_error,
                          input_failure_text(upload.invocation, upload.file_label, errno));
        }
        if (is_directory(file)) {
            return refuse(upload, status, exit_input_error,
                          input_failure_text(upload.invocation, upload.file_label, EISDIR));
        }
        read_named_file(upload.input, file);
    }

    // The progress line goes where the echo does not. While it shows, or
    // the echo's reader may be behind, a write that the line holds comes
    // back every second, to say so and to write what the reader can take.
    OutputFacts output;
    output.stderr_terminal = is_terminal(stderr);
    output.stdout_terminal = is_terminal(stdout);
    output.quiet = upload.command.quiet;
    output.from_explorer = upload.keep_window;
    const RunDisplay display = run_display(output);
    upload.at_terminal = display.summary;
    // --json takes the echo's place on standard output.
    upload.echo = display.echo && !upload.json;
    upload.via_server = is_remote_port_name(upload.command.port.c_str());
    const bool show_progress = display.status_line;
    // rfc2217s://: the files, and a .pfx's or key's password from the
    // environment only, never from the command line, where others can see it.
    TlsSettings tls;
    tls.ca_file = upload.command.tls_ca;
    tls.cert_file = upload.command.tls_cert;
    tls.key_file = upload.command.tls_key;
    tls.password = environment_value("PELKRON_TLS_PASSWORD");
    if (!tls.key_file.empty() && !tls_key_file_is_private(tls.key_file)) {
        print_message(stderr, key_file_warning_text(upload.invocation, tls.key_file));
    }
    const bool opened = open_port_waiting(upload, profile, show_progress || upload.echo ? wait_report_ms : 0, tls);
    // From here on messages name the port as given and, for a usb: name, the
    // port it stands for.
    const std::string port_given = upload.command.port;
    if (!upload.port.resolved_name.empty()) upload.command.port += " (" + upload.port.resolved_name + ")";
    if (!opened) {
        std::string message =
            open_failure_text(upload.invocation, upload.program, upload.command.port, upload.port.failure);
        if (upload.command.wait_seconds > 0 && worth_waiting_for(upload.port.failure.problem)) {
            message += waited_text(upload.invocation, upload.command.port, upload.command.wait_seconds);
        }
        if (upload.command.port_source == port_built_in && upload.port.failure.problem == port_not_found) {
            message += built_in_port_text(upload.invocation, upload.command.port);
        }
        return refuse(upload, status, exit_open_error, message);
    }
    const long long size = file_size(upload.input.file);
    // Through the handle the run reads, which is left at the file's start;
    // standard input is not read ahead. What was sent is in the end event.
    const bool named = upload.command.file != "-";
    const std::string sha256 =
        named && size >= 0 && (upload.json || upload.logging) ? opened_file_sha256(upload.input.file) : "";
    if (upload.logging) {
        upload.record.resolved_port = upload.port.resolved_name.empty() ? port_given : upload.port.resolved_name;
        upload.record.identity = is_remote_port_name(port_given.c_str()) ? "" : usb_identity_of(upload.record.resolved_port);
        upload.record.size = size;
        upload.record.sha256 = sha256;
        prepare_interrupted_record(upload.record, "", upload.started_ms);
    }
    if (upload.json) {
        JsonStart start;
        start.program = upload.program;
        start.version = program_version();
        start.port = port_given;
        start.resolved_port = upload.port.resolved_name.empty() ? port_given : upload.port.resolved_name;
        start.file = upload.command.file;
        start.size = size;
        start.sha256 = sha256;
        print_text(stdout, "%s", json_start_event(start).c_str());
    }
    // From here on no reader of stdout or stderr can hold the transfer up.
    backlogs_start();
    transfer_output_begins();
    progress_start(upload.progress, show_progress, show_progress || upload.json ? size : -1, upload.block);
    upload.progress.measured = upload.json;
    upload.next_progress_ms = monotonic_ms() + json_progress_interval_ms;
    sha256_start(upload.digest);
    upload.sending = true;
    return true;
}

// What the run tells, shown: the echo, the status line, the digest, and
// from the first byte on the line an interruption would write.
Upload& upload_of(void* context) { return *static_cast<Upload*>(context); }

void first_pair(void* context) {
    Upload& upload = upload_of(context);
    const std::string notice = interruption_notice(upload.invocation, upload.command.port);
    prepare_interruption_notice(notice);
    if (upload.json) prepare_interrupted_end(upload.program, notice, upload.started_ms, raw_line_end());
    if (upload.logging) prepare_interrupted_record(upload.record, notice, upload.started_ms);
}

void pair_sent(void* context, NibblePair pair, unsigned char file_byte) {
    Upload& upload = upload_of(context);
    if (upload.json || upload.logging || upload.at_terminal) sha256_add(upload.digest, &file_byte, 1);
    if (upload.json || upload.logging) json_bytes_sent.store(upload.progress.sent + 1, std::memory_order_relaxed);
    if (upload.json) maybe_progress_event(upload);
    if (upload.echo) echo_pair(pair);
    progress_pair_sent(upload.progress, upload.port);
}

// Without --timeout a run waits for ever: once a run, at a terminal, a line
// that has stood still so long is explained, with what to check and how
// to give up. Scripts see no new lines.
void say_line_stands_still(Upload& upload, StillLine still) {
    if (upload.still_line_said || !upload.at_terminal || upload.command.timeout_seconds > 0) return;
    upload.still_line_said = true;
    progress_make_room(upload.progress);
    const std::string text =
        still_line_text(upload.invocation, upload.command.port, still, upload.progress.block,
                        upload.still_line_seconds, upload.via_server, settings_reset_command(upload.command.port));
    // Now, without waiting for the echo's reader as a message at the end does.
    backlog_add_line(standard_error, text.data(), text.size());
}

// A write or drain that waits: the status line says so, and the echo's
// reader gets what it can take meanwhile.
void port_waits(void* context) {
    Upload& upload = upload_of(context);
    progress_port_waits(upload.progress, upload.port);
    if (upload.json) maybe_progress_event(upload);
    if (upload.port.held_ms >= upload.still_line_seconds * 1000LL) {
        say_line_stands_still(upload, upload.block ? still_port_takes_nothing : still_held_by_device);
    }
    backlogs_write();
}

void terminator_written(void* context) { upload_of(context).progress.terminator_written = true; }

void acknowledgement_awaited(void* context) {
    Upload& upload = upload_of(context);
    progress_wait_begins(upload.progress, upload.port);
}

void reading(void* context) {
    Upload& upload = upload_of(context);
    if (upload.progress.on) progress_draw(upload.progress, upload.port, true);
    if (upload.json) maybe_progress_event(upload);
    const long long now = monotonic_ms();
    if (upload.unacknowledged_since_ms < 0) {
        // The block has left the port once the driver holds none of it (a
        // pseudo-terminal or a server cannot tell, and says so at once).
        if (port_output_queued(upload.port) <= 0) upload.unacknowledged_since_ms = now;
    } else if (now - upload.unacknowledged_since_ms >= upload.still_line_seconds * 1000LL) {
        say_line_stands_still(upload, still_unacknowledged);
    }
}

void read_done(void* context, std::uint32_t count, unsigned char buffer) {
    if (upload_of(context).echo) echo_read(count, buffer);
}

void acknowledged(void* context) {
    Upload& upload = upload_of(context);
    upload.unacknowledged_since_ms = -1;
    progress_acknowledged(upload.progress);
    if (upload.json) {
        const std::string event = json_block_event(upload.progress.block - 1, upload.progress.sent);
        echo_line(event.data(), event.size());
    }
}

// How the run ended: the status line ends (with the summary after a
// complete transfer), the message, and the rest of the way out.
int end_upload(Upload& upload, const RunOutcome& outcome) {
    const RunNames names{upload.invocation, upload.command.port, upload.file_label};
    const RunVerdict verdict = run_verdict(outcome, upload.port.failure, names, upload.command.timeout_seconds,
                                           upload.block, settings_reset_command(upload.command.port));
    if (outcome.end == run_sent && upload.at_terminal) {
        const double seconds =
            std::chrono::duration<double>(Progress::Clock::now() - upload.progress.started).count();
        // A copy: the end event and the log record take the digest of what was sent too.
        Sha256 copy = upload.digest;
        const std::string summary = summary_text(upload.progress.sent, seconds, sha256_finish_hex(copy));
        if (upload.progress.on) {
            progress_end(upload.progress, summary);
        } else {
            // After the echo's last line (a message waits for the echo).
            print_message(stderr, summary + "\n");
        }
    } else if (outcome.end != run_sent) {
        progress_last_drawing(upload.progress, upload.port);
    }
    progress_end(upload.progress);
    print_message(stderr, verdict.message);
    return end_run(upload, verdict.status, outcome.data_sent, verdict.message, outcome.pairs_sent);
}

}  // namespace

int program_main(int argc, char** argv, PortProfile profile, const char* built_in_port, int still_line_seconds) {
    Upload upload;
    upload.started_ms = monotonic_ms();
    upload.still_line_seconds = still_line_seconds;
    int status = exit_sent;
    prepare_process();
    upload.keep_window = started_from_explorer();
    if (!prepare_upload(argc, argv, profile, built_in_port, upload, status)) {
        keep_window_open(upload, status);
        return status;
    }

    RunSink sink;
    sink.context = &upload;
    sink.first_pair = first_pair;
    sink.pair_sent = pair_sent;
    sink.waits = port_waits;
    sink.terminator_written = terminator_written;
    sink.acknowledgement_awaited = acknowledgement_awaited;
    sink.reading = reading;
    sink.read_done = read_done;
    sink.acknowledged = acknowledged;
    RunSettings settings;
    settings.timeout_seconds = upload.command.timeout_seconds;
    const RunOutcome outcome = upload.block ? run_blocks(upload.port, upload.input, settings, sink)
                                            : run_stream(upload.port, upload.input, settings, sink);
    return end_upload(upload, outcome);
}
