// Everything the programs say on stdout and stderr besides the echo: the
// usage line, help, version, the port list, and each failure with its
// reason. The first line of each failure is the one people and scripts
// have always seen ("Open Error!", "Write Error!", "Read Error!", the usage
// line); the line after it says why, naming the port.
//
// Each text is made by a function of the facts alone, every line with its
// "\n", so that a table test pins it; print_message writes it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "network/address.h"
#include "port/port.h"

// The program's own name without folders or ".exe", for hints such as
// "pelkron --list".
std::string short_name(const char* invocation);

// Words into lines of at most `width` characters, each ended with "\n".
std::string wrapped(const std::string& text, std::size_t width);

// Writes a text made here, a line at a time, as print_text does.
void print_message(std::FILE* stream, const std::string& text);

// The usage line, then what was wrong.
std::string wrong_use_text(const std::string& invocation, const std::string& program, const std::string& problem);
// `help_switch`: the platform's own word for --help, or null;
// `reset_command`: what resets the settings the built-in port keeps, or "".
std::string help_text(const std::string& program, bool block, const std::string& built_in_port,
                      const char* help_switch, const std::string& reset_command);
// `licence_file`: the licence's file name where the programs are.
std::string version_text(const std::string& program, const std::string& built_in_port,
                         const std::string& licence_file);
// The version alone, "1.4.0".
const char* program_version();

// One port as --list shows it: its name, then what the system knows of it,
// a USB adapter's identity in the form -p takes.
std::string port_list_line(const SerialPortInfo& port);
// The ports, then the USB serial adapters plugged in without a working port.
std::string port_list_text(const std::vector<SerialPortInfo>& ports,
                           const std::vector<AdapterWithoutPort>& without_port = {});

// What is wrong with an adapter that has no working port, in words that
// say what to do: "no driver installed (Device Manager: code 28)".
std::string adapter_problem_words(const AdapterWithoutPort& adapter);
// Such an adapter as --list shows it after the ports: its identity as -p
// takes it, who made it, the port that does not work, what is wrong.
std::string adapter_without_port_line(const AdapterWithoutPort& adapter);

// The words for the facts of a failure: a setting as a refusal names it;
// what the system said, or what was seen where it said nothing.
std::string setting_words(PortSetting setting);
std::string cause_words(const PortFailure& failure);
// What is wrong with a remote port's name (network/address.h), for the
// usage message and the open failure.
std::string address_problem_words(AddressProblem problem, const std::string& name, const std::string& port_given);
std::string address_problem_words(const std::string& name);
// What is wrong with a USB socket's name (usb-port:...), "" when nothing:
// for the usage message.
std::string socket_problem_words(const std::string& name);
// A usb: name that is not of the form usb:VID:PID[:SERIAL], as wrong use says it.
std::string usb_identity_problem_words(const std::string& name);

// Why the port given as `port` could not be opened, the line after
// "Open Error!" without the names before it.
std::string open_failure_reason(const std::string& program, const std::string& port, const PortFailure& failure);
std::string open_failure_text(const std::string& invocation, const std::string& program, const std::string& port,
                              const PortFailure& failure);
// A key file (--tls-key) that others may read: the one warning line.
std::string key_file_warning_text(const std::string& invocation, const std::string& key_file);
// --wait: the status line while the port is waited for, "waiting for PORT
// (3 of 10 s)" before the reason (open_failure_reason), and the line after
// the open failure once the time is up.
std::string waiting_text(const std::string& port, long long waited_s, int limit_s);
std::string waited_text(const std::string& invocation, const std::string& port, int seconds);
// The port built into the program (none was given) is not there: which
// port that was, and how to give another.
std::string built_in_port_text(const std::string& invocation, const std::string& port);
// headline: "Write Error!" or "Read Error!".
std::string port_failure_text(const std::string& headline, const std::string& invocation, const std::string& port,
                              const PortFailure& failure);

// A write or drain that the port's time limit ended (port_timed_out):
// what did not happen within `seconds`, and what became of the end of the
// file. `reset_command`: what resets the settings the port keeps, or "".
std::string held_line_time_out_text(const std::string& invocation, const std::string& port, int seconds, bool block,
                                    const PortFailure& failure, bool terminator_written,
                                    const std::string& reset_command);
// pelkron2: no acknowledgement of block `block` within `seconds`, and what
// the device must do (a port's handshake never keeps an answer out).
std::string no_acknowledgement_text(const std::string& invocation, const std::string& port, long long block,
                                    int seconds);

// A run without --timeout whose line has stood still for `seconds`: what
// is seen, what to check, and that --timeout makes a run give up. Said once
// a run, at a terminal only.
enum StillLine {
    still_held_by_device,      // pelkron: XOFF and no XON
    still_port_takes_nothing,  // pelkron2: a write the port does not take
    still_unacknowledged       // pelkron2: block `block` left the port, and no 0x90 came
};
std::string still_line_text(const std::string& invocation, const std::string& port, StillLine still, long long block,
                            int seconds, bool via_server, const std::string& reset_command);

std::string input_failure_text(const std::string& invocation, const std::string& file, int error);
// --log: the log cannot be opened for appending (`reason`: the system's
// words); the record of a run could not be written whole.
std::string log_failure_text(const std::string& invocation, const std::string& log, const std::string& reason);
std::string log_write_failure_text(const std::string& invocation, const std::string& log);
// The file changed between its opening and its end.
std::string file_changed_text(const std::string& invocation, const std::string& file);
// error: an errno, or 0 when the reader did not keep up; `missing` of
// `lines` lines are missing at the end.
std::string echo_incomplete_text(const std::string& invocation, int error, long long missing, long long lines);
// After a run that ended without its terminator once data had gone out:
// nothing marks the start of a file, so the device may take what it holds
// for the start of the next one.
std::string device_may_hold_part_text(const std::string& invocation, const std::string& port);
// The same for a run cut short by a signal or Ctrl-C, as one line that the
// handler writes as it stands.
std::string interruption_notice(const std::string& invocation, const std::string& port);
