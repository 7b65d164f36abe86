#include "cli/upload.h"

#include <cerrno>
#include <chrono>

#include "cli/backlog.h"
#include "cli/echo.h"
#include "cli/explorer.h"
#include "cli/messages.h"
#include "cli/platform.h"
#include "discovery/open.h"
#include "discovery/port_list.h"
#include "serial/serial.h"
#include "wire/nibble.h"

namespace {

constexpr int wait_report_ms = 1000;

// The input file's buffer: static, since the C library may still look at
// it while the process ends.
char input_buffer[input_piece];

// Goes on with a write or a drain for as long as the port reports that it
// waits, showing each wait on the progress line and writing what the echo's
// reader can take meanwhile.
template <typename Step>
PortWriteResult through_waits(Upload& upload, Step step) {
    PortWriteResult result;
    while ((result = step()) == port_write_waiting) {
        progress_port_waits(upload.progress, upload.port);
        backlogs_write();
    }
    return result;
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

// Every end but a complete transfer: what is still queued for the device
// goes, so that nothing of the file trickles out after we have said that
// the run failed.
void abandon_transfer(Upload& upload) { port_discard_output(upload.port); }

int end_run(Upload& upload, int status) {
    progress_end(upload.progress);
    if (status != exit_sent && upload.data_sent) {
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

int end_with_port_failure(Upload& upload, const char* headline) {
    abandon_transfer(upload);
    progress_end(upload.progress);
    if (upload.port.failure.problem == port_timed_out) {
        print_message(stderr, held_line_time_out_text(upload.invocation, upload.command.port,
                                                      upload.command.timeout_seconds, upload.block, upload.port.failure,
                                                      upload.progress.terminator_written,
                                                      settings_reset_command(upload.command.port)));
        return end_run(upload, exit_timed_out);
    }
    print_message(stderr, port_failure_text(headline, upload.invocation, upload.command.port, upload.port.failure));
    return end_run(upload, exit_port_failed);
}

void print_help(const Upload& upload, const char* built_in_port) {
    print_message(stdout, help_text(upload.program, upload.block, built_in_port, help_switch(),
                                    settings_reset_command(built_in_port)));
}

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
        print_message(stdout, version_text(upload.program, built_in_port));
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
        upload.input = stdin;
        make_binary(stdin);
    } else {
        upload.file_label = upload.command.file;
        upload.input = open_input_file(upload.command.file);
        if (!upload.input) {
            print_message(stderr, input_failure_text(upload.invocation, upload.file_label, errno));
            status = exit_input_error;
            return false;
        }
        if (is_directory(upload.input)) {
            print_message(stderr, input_failure_text(upload.invocation, upload.file_label, EISDIR));
            status = exit_input_error;
            return false;
        }
        upload.input_opened = file_facts(upload.input);
        // Pieces of our size, so that each is checked as it comes in (see
        // read_file_byte). Standard input and pipes stay as they are: a
        // piece would wait for a slow writer.
        if (upload.input_opened.known) std::setvbuf(upload.input, input_buffer, _IOFBF, sizeof input_buffer);
    }

    // The progress line goes where the echo does not. While it shows, or
    // the echo's reader may be behind, a write that the line holds comes
    // back every second, to say so and to write what the reader can take.
    const bool show_progress = is_terminal(stderr) && (upload.command.quiet || !is_terminal(stdout));
    const bool opened =
        port_open(upload.port, upload.command.port.c_str(), profile, upload.command.timeout_seconds * 1000,
                  show_progress || !upload.command.quiet ? wait_report_ms : 0);
    // From here on messages name the port as given and, for a usb: name, the
    // port it stands for.
    if (!upload.port.resolved_name.empty()) upload.command.port += " (" + upload.port.resolved_name + ")";
    if (!opened) {
        print_message(stderr, open_failure_text(upload.invocation, upload.program, upload.command.port,
                                                upload.port.failure));
        status = exit_open_error;
        return false;
    }
    // From here on no reader of stdout or stderr can hold the transfer up.
    backlogs_start();
    transfer_output_begins();
    progress_start(upload.progress, show_progress, show_progress ? file_size(upload.input) : -1, upload.block);
    sha256_start(upload.digest);
    return true;
}

}  // namespace

bool begin_upload(int argc, char** argv, PortProfile profile, const char* built_in_port, Upload& upload, int& status) {
    prepare_process();
    upload.keep_window = started_from_explorer();
    if (prepare_upload(argc, argv, profile, built_in_port, upload, status)) return true;
    keep_window_open(upload, status);
    return false;
}

bool input_changed(const FileFacts& opened, const FileFacts& now, long long bytes_read, bool at_end) {
    if (!opened.known) return false;
    if (!now.known || now.size != opened.size || now.modified != opened.modified) return true;
    // Cheap and sure as well: a file that gives more bytes than it had, or
    // ends before its size.
    return bytes_read > opened.size || (at_end && bytes_read != opened.size);
}

FileRead read_file_byte(Upload& upload, unsigned char& byte) {
    const int c = std::getc(upload.input);
    const bool checked = upload.input_opened.known;
    if (c == EOF) {
        if (std::ferror(upload.input)) return file_failed;
        if (checked && input_changed(upload.input_opened, file_facts(upload.input), upload.input_read, true)) {
            upload.input_changed = true;
            return file_failed;
        }
        return file_ended;
    }
    // The first byte of a piece has just been read with the rest of it:
    // had the file changed before that read, it shows now, and none of the
    // piece goes out.
    if (checked && (upload.input_read % input_piece == 0 || upload.input_read >= upload.input_opened.size) &&
        input_changed(upload.input_opened, file_facts(upload.input), upload.input_read + 1, false)) {
        upload.input_changed = true;
        return file_failed;
    }
    ++upload.input_read;
    byte = static_cast<unsigned char>(c);
    return file_byte_read;
}

bool send_file_byte(Upload& upload, unsigned char file_byte) {
    if (!upload.data_sent) {
        upload.data_sent = true;
        prepare_interruption_notice(interruption_notice(upload.invocation, upload.command.port));
    }
    OutgoingPair outgoing = start_pair(file_byte);
    if (through_waits(upload, [&] { return send_nibble_pair(upload.port, outgoing); }) == port_write_failed) {
        return false;
    }
    if (!upload.command.quiet) echo_pair(outgoing.pair);
    if (upload.progress.on) sha256_add(upload.digest, &file_byte, 1);
    progress_pair_sent(upload.progress, upload.port);
    return true;
}

bool drain_output(Upload& upload) {
    return through_waits(upload, [&] { return port_drain_output(upload.port); }) == port_write_done;
}

int end_with_input_failure(Upload& upload) {
    const int error = errno;
    abandon_transfer(upload);
    progress_end(upload.progress);
    if (upload.input_changed) {
        print_message(stderr, file_changed_text(upload.invocation, upload.file_label));
    } else {
        print_message(stderr, input_failure_text(upload.invocation, upload.file_label, error));
    }
    return end_run(upload, exit_input_error);
}

int end_with_write_failure(Upload& upload) { return end_with_port_failure(upload, "Write Error!"); }

int end_with_read_failure(Upload& upload) { return end_with_port_failure(upload, "Read Error!"); }

int end_without_acknowledgement(Upload& upload) {
    abandon_transfer(upload);
    progress_end(upload.progress);
    print_message(stderr, no_acknowledgement_text(upload.invocation, upload.command.port, upload.progress.block,
                                                  upload.command.timeout_seconds,
                                                  settings_reset_command(upload.command.port)));
    return end_run(upload, exit_timed_out);
}

int finish_upload(Upload& upload) {
    if (through_waits(upload, [&] { return send_terminator(upload.port); }) == port_write_failed) {
        return end_with_write_failure(upload);
    }
    upload.progress.terminator_written = true;
    if (!drain_output(upload)) return end_with_write_failure(upload);
    // pelkron2's device has acknowledged every block: only the terminator
    // has come since. pelkron's has shown nothing.
    port_let_adapter_finish(upload.port, upload.block ? 1 : 2 * upload.progress.sent + 1);
    if (upload.progress.on) {
        const double seconds =
            std::chrono::duration<double>(Progress::Clock::now() - upload.progress.started).count();
        progress_end(upload.progress, summary_text(upload.progress.sent, seconds, sha256_finish_hex(upload.digest)));
    }
    return end_run(upload, exit_sent);
}
