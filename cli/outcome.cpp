/*
 * Turns the way a run ended into its exit status and the stderr message for it. Each end maps to
 * one status, and messages are worded from the run's names, the port failure and the timeout
 * settings.
 */
#include "cli/outcome.h"

#include "cli/exit_status.h"
#include "cli/messages.h"

RunVerdict run_verdict(const RunOutcome& outcome, const PortFailure& failure, const RunNames& names,
                       int timeout_seconds, bool block, const std::string& reset_command) {
    switch (outcome.end) {
    case run_sent: return {exit_sent, ""};
    case run_input_failed:
        return {exit_input_error, input_failure_text(names.invocation, names.file, outcome.input_error)};
    case run_input_changed: return {exit_input_error, file_changed_text(names.invocation, names.file)};
    case run_write_failed:
        return {exit_port_failed, port_failure_text("Write Error!", names.invocation, names.port, failure)};
    case run_read_failed:
        return {exit_port_failed, port_failure_text("Read Error!", names.invocation, names.port, failure)};
    case run_timed_out:
        // A timed-out run's text also uses whether the terminator was written, and the reset
        // command, to describe the held line.
        return {exit_timed_out, held_line_time_out_text(names.invocation, names.port, timeout_seconds, block, failure,
                                                        outcome.terminator_written, reset_command)};
    case run_no_acknowledgement:
        // Words the message with the block setting the outcome records, not the `block` argument.
        return {exit_timed_out,
                no_acknowledgement_text(names.invocation, names.port, outcome.block, timeout_seconds)};
    }
    // An end value outside the cases above gives the port-failure status with no message.
    return {exit_port_failed, ""};
}
