#include "cli/program.h"

#include <cerrno>
#include <chrono>

#include "cli/backlog.h"
#include "cli/echo.h"
#include "cli/exit_status.h"
#include "cli/explorer.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "cli/progress.h"
#include "common/sha256.h"
#include "discovery/open.h"
#include "discovery/port_list.h"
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
};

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

int end_run(Upload& upload, int status, bool data_sent) {
    progress_end(upload.progress);
    if (status != exit_sent && data_sent) {
        print_message(stderr, device_may_hold_part_text(upload.invocation, upload.command.port));
    }
    port_close(upload.port);
    echo_finish();
    if (!echo_complete()) {
        print_message(stderr, echo_incomplete_text(upload.invocation, echo_error(), echo_missing_lines(), echo_lines()));
    }
    transfer_output_ends();
    keep_window_open(upload, status);
    return status;
}

void print_help(const Upload& upload, const char* built_in_port) {
    print_message(stdout, help_text(upload.program, upload.block, built_in_port, help_switch(),
                                    settings_reset_command(built_in_port)));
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

    switch (upload.command.action) {
    case command_wrong_use:
        // A double-click gives no arguments at all: no usage line for that.
        if (!upload.keep_window || argc > 1) {
            print_message(stderr, wrong_use_text(upload.invocation, upload.program, upload.command.problem));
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
        print_message(stdout, port_list_text(port_list("/")));
        status = exit_sent;
        return false;
    case command_upload:
        break;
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
            print_message(stderr, input_failure_text(upload.invocation, upload.file_label, errno));
            status = exit_input_error;
            return false;
        }
        if (is_directory(file)) {
            print_message(stderr, input_failure_text(upload.invocation, upload.file_label, EISDIR));
            status = exit_input_error;
            return false;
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
    upload.echo = display.echo;
    upload.via_server = is_remote_port_name(upload.command.port.c_str());
    const bool show_progress = display.status_line;
    const bool opened =
        port_open(upload.port, upload.command.port.c_str(), profile, upload.command.timeout_seconds * 1000,
                  show_progress || upload.echo ? wait_report_ms : 0);
    // From here on messages name the port as given and, for a usb: name, the
    // port it stands for.
    if (!upload.port.resolved_name.empty()) upload.command.port += " (" + upload.port.resolved_name + ")";
    if (!opened) {
        print_message(stderr, open_failure_text(upload.invocation, upload.program, upload.command.port,
                                                upload.port.failure));
        if (upload.command.port_source == port_built_in && upload.port.failure.problem == port_not_found) {
            print_message(stderr, built_in_port_text(upload.invocation, upload.command.port));
        }
        status = exit_open_error;
        return false;
    }
    // From here on no reader of stdout or stderr can hold the transfer up.
    backlogs_start();
    transfer_output_begins();
    progress_start(upload.progress, show_progress, show_progress ? file_size(upload.input.file) : -1, upload.block);
    sha256_start(upload.digest);
    return true;
}

// What the run tells, shown: the echo, the status line, the digest, and
// from the first byte on the line an interruption would write.
Upload& upload_of(void* context) { return *static_cast<Upload*>(context); }

void first_pair(void* context) {
    Upload& upload = upload_of(context);
    prepare_interruption_notice(interruption_notice(upload.invocation, upload.command.port));
}

void pair_sent(void* context, NibblePair pair, unsigned char file_byte) {
    Upload& upload = upload_of(context);
    if (upload.echo) echo_pair(pair);
    if (upload.at_terminal) sha256_add(upload.digest, &file_byte, 1);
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
        const std::string summary = summary_text(upload.progress.sent, seconds, sha256_finish_hex(upload.digest));
        if (upload.progress.on) {
            progress_end(upload.progress, summary);
        } else {
            // After the echo's last line (a message waits for the echo).
            print_message(stderr, summary + "\n");
        }
    }
    progress_end(upload.progress);
    print_message(stderr, verdict.message);
    return end_run(upload, verdict.status, outcome.data_sent);
}

}  // namespace

int program_main(int argc, char** argv, PortProfile profile, const char* built_in_port, int still_line_seconds) {
    Upload upload;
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
