/*
 * Builds the texts the programs print for people: the usage and version texts, the port list, and
 * the reasons a port could not be opened, failed, timed out or stood still. A message is returned
 * as a string whose lines each end in "\n" and begin with the invocation and, where there is one,
 * the port; print_message writes such a string. A failure's sentence is picked by the
 * PortFailure's problem and then refined by its network, TLS or cause field through network_words,
 * tls_words and cause_words. The help's status list is read from the exit statuses' table, and no
 * function here keeps state between calls.
 */
#include "cli/messages.h"

#include <cstdio>
#include <cstring>

#include "cli/exit_status.h"
#include "cli/platform.h"
#include "common/text.h"
#include "discovery/usb_identity.h"
#include "discovery/usb_socket.h"
#include "network/address.h"
#include "port/line.h"

#ifndef PELKRON_VERSION
#error "PELKRON_VERSION must give the project's version"
#endif

// Fills each line greedily, with words split at single spaces. For "aa bb cc" at width 5: "aa"
// starts the line; "bb" gives 2+1+2 = 5, which is not over 5, so the line is "aa bb"; "cc" would
// make 8, so "aa bb\n" is emitted and "cc" starts the next line. The result is "aa bb\ncc\n".
std::string wrapped(const std::string& text, std::size_t width) {
    std::string lines, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The test applies only to a line that already holds a word, so a word wider than `width`
        // still gets a line of its own, unbroken, rather than an empty line first.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the space itself; after the last word `end` is text.size(), so `start` passes
        // the end and the loop stops.
        start = end + 1;
    }
    // Gives the last, unfinished line its own "\n"; an empty text gives "".
    return line.empty() ? lines : lines + line + "\n";
}

// Reduces argv[0] to the bare program name, for example "C:\tools\PELKRON2.EXE" to "PELKRON2", and
// falls back to "pelkron" when nothing is left.
std::string short_name(const char* invocation) {
    std::string name = invocation;
    // Looks for either separator, so Windows and POSIX paths both lose their folders.
    const std::size_t folder = name.find_last_of("/\\");
    if (folder != std::string::npos) name.erase(0, folder + 1);
    // The ".exe" is matched in any letter case. A name of exactly four characters keeps them, so
    // ".exe" alone does not become empty.
    if (name.size() > 4 && equal_ignoring_case(name.substr(name.size() - 4), ".exe")) name.erase(name.size() - 4);
    return name.empty() ? "pelkron" : name;
}

// Hands the text to print_text one line at a time, each with its "\n"; a last piece without "\n"
// goes out as it is. The "%s" format keeps a '%' in the text from being read as a conversion.
void print_message(std::FILE* stream, const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        print_text(stream, "%s", text.substr(begin, end - begin).c_str());
        begin = end;
    }
}

// Two lines: the usage reminder "invocation: filename", then the problem and where to look for the
// options.
std::string wrong_use_text(const std::string& invocation, const std::string& program, const std::string& problem) {
    return invocation + ": filename\n" + invocation + ": " + problem + "; '" + program + " --help' lists the options\n";
}

// `block` selects the description of the sender that waits for an acknowledgement of each block. A
// null `help_switch` leaves only -? as the other spelling of -h, and an empty `reset_command`
// leaves out the paragraph on the Windows DSR handshake.
std::string help_text(const std::string& program, bool block, const std::string& built_in_port,
                      const char* help_switch, const std::string& reset_command) {
    // The slash switches Windows users type (cli/options.h).
    const std::string also_help =
        help_switch ? std::string(" (also -?, ") + help_switch + " and /help)" : std::string(" (also -?)");
    std::string text = "Usage: " + program + " [OPTION]... FILE\n";
    if (block) {
        text +=
            "Send FILE to the device on a serial port as nibble pairs in blocks of 1024\n"
            "bytes, waiting after each block for the device's acknowledgement 0x90, and\n"
            "end with the terminator 0x10. Each pair and each read is echoed on standard\n"
            "output.\n";
    } else {
        text +=
            "Send FILE to the device on a serial port as nibble pairs, paced by the\n"
            "device's XON/XOFF, and end with the terminator 0x10. Each pair is echoed on\n"
            "standard output.\n";
    }
    // The baud rate comes from line_baud, so the help always states the speed the line is set to.
    text += "FILE - reads standard input. The line is " + std::to_string(line_baud) +
            " baud, 8 data bits, no parity,\n";
    // The --timeout line gets a second line only in block mode, because only there can an
    // acknowledgement time out.
    text += std::string(
        "one stop bit.\n"
        "\n"
        "Options:\n"
        "  -p, --port PORT        the serial port for this run\n"
        "      --timeout SECONDS  give up when a write has been held that long") +
        (block ? ",\n                         or an acknowledgement has not come that long" : "") + "\n"
        "  -q, --quiet            no echo on standard output\n"
        "      --tls-ca FILE      rfc2217s://: the CA of the server's certificate\n"
        "      --tls-cert FILE    rfc2217s://: our certificate, for a server that asks\n"
        "      --tls-key FILE     rfc2217s://: its private key\n"
        "      --json             JSON Lines on standard output in place of the echo\n"
        "      --log FILE         append a record of the run to FILE (one JSON line)\n"
        "      --wait SECONDS     wait that long for a port not there yet or in use\n"
        "      --list             list the serial ports of this machine\n"
        "  -h, --help             show this help" + also_help + "\n"
        "  -V, --version          show the version and the built-in port\n"
        "      --                 end of the options (for a file named like one)\n"
        "\n"
        "The port is PORT, else the environment variable PELKRON_PORT when it is set\n"
        "and not empty, else the port built into this program: " + built_in_port + "\n"
        "On Windows, COM1, com12, ... (any number); on Linux and other POSIX systems,\n"
        "the device's path, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/ name; anywhere,\n"
        "rfc2217://HOST:PORT for a port served over the network (e.g. by ser2net),\n"
        "rfc2217s://HOST:PORT for one inside TLS; PELKRON_TLS_CA, PELKRON_TLS_CERT\n"
        "and PELKRON_TLS_KEY stand in for the --tls- options; PELKRON_TLS_PASSWORD\n"
        "holds a .pfx's or key's password.\n"
        "On Windows and Linux, usb:VID:PID or usb:VID:PID:SERIAL for the one USB\n"
        "adapter with that identity, wherever it is plugged in (--list shows it);\n"
        "usb-port:LOCATION for the one plugged into that USB socket (--list shows it).\n";
    // Empty on systems without such a command, so the DSR paragraph appears only where a reset can
    // be given.
    if (!reset_command.empty()) {
        text +=
            "A Windows port keeps the DSR handshake (and DTR and RTS) that mode or another\n"
            "program set; if an upload never moves, turn the handshake off:\n"
            "  " + reset_command + "\n";
    }
    text +=
        "\n"
        "When standard error is a terminal and the echo does not go there (standard\n"
        "output is a file or a pipe, or --quiet), a status line on standard error\n"
        "shows the progress, as wide as the window. When standard error is a\n"
        "terminal, a run that ends with status 0 ends there with the bytes sent, the\n"
        "time taken and the SHA-256 of the file, and a line that has not moved for\n"
        "30 s is explained once.\n"
        "\n"
        "Exit status:\n";
    // One line per row of the table, as "  STATUS  meaning", followed by " (first lines)" when the
    // row names them. The list therefore follows the table without being edited here.
    for (const ExitStatusMeaning& row : exit_statuses) {
        text += "  " + std::to_string(row.status) + "  " + row.meaning;
        if (row.first_lines) text += std::string(" (") + row.first_lines + ")";
        text += "\n";
    }
    // The Windows status is taken from the same constant the program ends with, so the help and
    // the real status cannot drift apart.
    text += "Ctrl-C ends a run without the terminator and never with status 0: on Windows\n"
            "with " + std::to_string(static_cast<int>(exit_interrupted_on_windows)) +
            ", elsewhere by the signal (130 in a shell).\n";
    // The meaning of status 0 is wrapped by `wrapped` to 79 columns, and so ends with its own
    // "\n".
    return text + wrapped(status_zero_meaning, 79);
}

// The #error above ensures the build gives the macro, so this always returns a string.
const char* program_version() { return PELKRON_VERSION; }

// The text itself tells the user that nothing was sent, so it belongs to a log that cannot be
// opened before any upload begins.
std::string log_failure_text(const std::string& invocation, const std::string& log, const std::string& reason) {
    return invocation + ": --log " + log + ": cannot append to it: " + reason + "; nothing was sent\n";
}

std::string log_write_failure_text(const std::string& invocation, const std::string& log) {
    return invocation + ": --log " + log + ": the record of this run could not be written\n";
}

// The first line is the name and version; the built-in port and the licence lines follow.
std::string version_text(const std::string& program, const std::string& built_in_port,
                         const std::string& licence_file) {
    return program + " " + PELKRON_VERSION + "\n" + "built-in port: " + built_in_port + "\n" +
           "Copyright (c) 2026 The pelkron developers. MIT licence: free to use, copy,\n"
           "modify and distribute, without warranty; see " + licence_file + ".\n";
}

// Produces "NAME" alone, or "NAME: " followed by the facts that are present, joined by ", ":
// description, USB identity with its maker in brackets, socket, stable name. A port with no facts
// shows only its name.
std::string port_list_line(const SerialPortInfo& port) {
    std::vector<std::string> parts;
    if (!port.description.empty()) parts.push_back(port.description);
    if (port.usb) parts.push_back(usb_port_name(port.identity) + (port.maker.empty() ? "" : " (" + port.maker + ")"));
    if (!port.location.empty()) parts.push_back(socket_port_name(port.location));
    if (!port.stable_name.empty()) parts.push_back(port.stable_name);
    std::string line = port.name;
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : ", ") + parts[i];
    return line;
}

std::string port_list_text(const std::vector<SerialPortInfo>& ports,
                           const std::vector<AdapterWithoutPort>& without_port) {
    // "No serial ports found." is printed only when there are no ports; adapters without a working
    // port are still listed after it.
    std::string text = ports.empty() ? "No serial ports found.\n" : "";
    for (const SerialPortInfo& port : ports) text += port_list_line(port) + "\n";
    for (const AdapterWithoutPort& adapter : without_port) text += adapter_without_port_line(adapter) + "\n";
    return text;
}

// Gives the words for why an adapter has no working port. adapter_no_driver_bound gets a modprobe
// hint when the kernel module is known; any other problem is read as a Device Manager code.
std::string adapter_problem_words(const AdapterWithoutPort& adapter) {
    if (adapter.problem == adapter_no_driver_bound) {
        return "no driver bound to this USB serial adapter (is its kernel module loaded?" +
               (adapter.kernel_module.empty() ? std::string() : " sudo modprobe " + adapter.kernel_module) + ")";
    }
    // Device Manager's codes, as its Properties window shows them.
    const std::string code = std::to_string(adapter.problem_code);
    // Codes without a case of their own fall to the default, which still names the number. For
    // example, code 45 gives "Windows reports a problem with it (Device Manager: code 45)".
    switch (adapter.problem_code) {
    case 28: return "no driver installed (Device Manager: code 28)";
    case 10: return "the driver could not start the device (Device Manager: code 10)";
    case 43: return "Windows stopped the device after it reported a problem (Device Manager: code 43)";
    case 22: return "disabled in Device Manager (code 22): enable it there";
    case 52: return "Windows cannot verify the driver's signature (Device Manager: code 52)";
    case 18: return "its driver must be installed again (Device Manager: code 18)";
    case 31:
    // Codes 31 and 39 share one wording, which is why the code is named by number.
    case 39: return "Windows could not load the driver (Device Manager: code " + code + ")";
    default: return "Windows reports a problem with it (Device Manager: code " + code + ")";
    }
}

// Produces "IDENTITY (maker): no working port: WHY", or "IDENTITY: PORT does not work: WHY" when
// the system gave the adapter a port name.
std::string adapter_without_port_line(const AdapterWithoutPort& adapter) {
    return usb_port_name(adapter.identity) + (adapter.maker.empty() ? "" : " (" + adapter.maker + ")") + ": " +
           (adapter.port_name.empty() ? "no working port" : adapter.port_name + " does not work") + ": " +
           adapter_problem_words(adapter);
}

namespace {

// "usb:0403:6001:A12345 on COM7, usb:0403:6001:B67890 on COM12"
std::string adapters(const std::vector<SerialPortInfo>& ports) {
    // Joins with ", " only between entries, so one port gives no comma and an empty list gives "".
    std::string text;
    for (const SerialPortInfo& port : ports) {
        text += (text.empty() ? "" : ", ") + usb_port_name(port.identity) + " on " + port.name;
    }
    return text;
}

// "usb-port:1-1 on /dev/ttyUSB0, usb-port:1-1.4 on /dev/ttyUSB1"
std::string sockets(const std::vector<SerialPortInfo>& ports) {
    std::string text;
    for (const SerialPortInfo& port : ports) {
        text += (text.empty() ? "" : ", ") + socket_port_name(port.location) + " on " + port.name;
    }
    return text;
}

// Several ports in one socket: their interfaces tell them apart, unless
// the adapter has several ports on one interface.
bool locations_differ(const std::vector<SerialPortInfo>& ports) {
    // Compares every pair, ignoring letter case. One match is enough to return false, and zero or
    // one port returns true.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = i + 1; j < ports.size(); ++j) {
            if (equal_ignoring_case(ports[i].location, ports[j].location)) return false;
        }
    }
    return true;
}

// Several adapters with one identity: the serial number tells them apart
// unless two have the same (none at all, or two ports of one adapter).
bool serial_numbers_differ(const std::vector<SerialPortInfo>& ports) {
    // Compares exactly, letter case included. Two adapters that both lack a serial number compare
    // equal, so they count as indistinguishable.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = i + 1; j < ports.size(); ++j) {
            if (ports[i].identity.serial == ports[j].identity.serial) return false;
        }
    }
    return true;
}

// The other programs seen holding a port: a few by name and process id,
// the rest counted.
std::string in_use_words(const std::vector<PortHolder>& holders) {
    // With no holder known, only the bare words are given.
    if (holders.empty()) return "in use by another program";
    // At most three holders are named. For five holders the result is "in use by 5 other programs:
    // A (process 1), process 2, C (process 3) and 2 more", where a holder without a program name
    // is shown by its process id alone.
    constexpr std::size_t named = 3;
    std::string words = holders.size() == 1 ? "in use by another program: "
                                            : "in use by " + std::to_string(holders.size()) + " other programs: ";
    for (std::size_t i = 0; i < holders.size() && i < named; ++i) {
        if (i > 0) words += ", ";
        const std::string process = "process " + std::to_string(holders[i].pid);
        words += holders[i].program.empty() ? process : holders[i].program + " (" + process + ")";
    }
    if (holders.size() > named) words += " and " + std::to_string(holders.size() - named) + " more";
    return words;
}

// What tells several adapters with the identity given apart, if anything.
// A serial number given that matched several ignoring letter case (or the
// spaces around it) is to be given exactly as one of them shows it.
std::string how_to_choose(const std::string& port, const std::vector<SerialPortInfo>& candidates) {
    // When serial numbers collide, no form of the identity can pick one adapter, so only the
    // port's name is left to give.
    if (!serial_numbers_differ(candidates)) return "their serial numbers do not tell them apart: give the port's name";
    UsbIdentity given;
    // The identity given carried a serial number and still matched several adapters, so it matched
    // loosely. Without a serial number, the user is told to add one.
    if (parse_usb_port_name(port, given) && !given.serial.empty()) {
        return "give the serial number exactly as shown";
    }
    return "add the serial number";
}

}  // namespace

// Names, in words, the setting a port refused. setting_none, and any value the switch does not
// name, give "a setting".
std::string setting_words(PortSetting setting) {
    switch (setting) {
    case setting_none: break;
    case setting_speed: return std::to_string(line_baud) + " baud";
    case setting_data_bits: return "8 data bits";
    case setting_parity: return "no parity";
    case setting_stop_bits: return "one stop bit";
    case setting_raw_input: return "raw input (no BREAK, parity or newline processing)";
    case setting_raw_output: return "raw output";
    case setting_raw_mode: return "raw mode (no echo or line editing)";
    case setting_receiver_on: return "receiver on without carrier detect";
    case setting_hardware_flow_off: return "hardware flow control off";
    case setting_xon_xoff_on: return "XON/XOFF flow control on";
    case setting_xon_xoff_off: return "XON/XOFF flow control off";
    case setting_no_flow_control: return "flow control off";
    case setting_no_inbound_flow: return "no inbound flow control";
    case setting_flow_characters: {
        char text[32];
        // The format fills 22 characters with two-digit values, well within the buffer, and
        // snprintf cuts the text rather than overrun it.
        std::snprintf(text, sizeof text, "XON 0x%02X and XOFF 0x%02X", xon_byte, xoff_byte);
        return text;
    }
    case setting_read_time_out: return "the read time-out";
    case setting_time_outs: return "its time-outs";
    case setting_no_abort_on_error: return "no abort on line errors";
    case setting_line: return "its settings";
    }
    return "a setting";
}

// A fixed cause has fixed words; cause_system, and any value not listed, gives the system's own
// words.
std::string cause_words(const PortFailure& failure) {
    switch (failure.cause) {
    case cause_system: break;
    case cause_line_hung_up: return "the line was hung up";
    case cause_nothing_written: return "nothing was written";
    case cause_server_closed: return "the server closed the connection";
    }
    return failure.system_words;
}

// address_fine gives "", so an empty result means the address parsed. `port_given` is the port
// text as typed, so a bad number is quoted back unchanged.
std::string address_problem_words(AddressProblem problem, const std::string& name, const std::string& port_given) {
    const std::string quoted = "'" + name + "'";
    switch (problem) {
    case address_fine: break;
    case address_not_remote: return quoted + " does not start with " + remote_port_prefix;
    case address_unclosed_bracket: return "no ']' after the IPv6 address in " + quoted;
    case address_after_bracket: return "':' and the port number must follow the ']' in " + quoted;
    case address_several_colons:
        return "more than one ':' in " + quoted + " (an IPv6 address goes in brackets: rfc2217://[ADDRESS]:PORT)";
    case address_no_host: return "no host in " + quoted;
    case address_no_port_number: return "no port number in " + quoted;
    case address_port_not_a_number: return "'" + port_given + "' is not a port number in " + quoted;
    case address_port_out_of_range: return "port " + port_given + " is out of range";
    }
    return "";
}

// Parses the name again just to learn the problem and the typed port; the RemoteAddress itself is
// not used further.
std::string address_problem_words(const std::string& name) {
    RemoteAddress address;
    const AddressProblem problem = parse_remote_address(name.c_str(), address);
    return address_problem_words(problem, name, address.port_given);
}

// "" means the name is a valid usb-port: socket; any other result is the sentence to print.
std::string socket_problem_words(const std::string& name) {
    std::string location;
    if (parse_socket_port_name(name, location)) return "";
    return "'" + name + "' is not a USB socket: give " + socket_port_prefix +
           " and where the adapter is plugged in, as --list shows it";
}

std::string usb_identity_problem_words(const std::string& name) {
    return name + ": not a USB identity: give usb:VID:PID or usb:VID:PID:SERIAL, VID and PID in hexadecimal, as "
                  "--list shows them";
}

namespace {

// Shared by open_failure_reason and port_failure_text, so a malformed answer reads the same on
// opening and later.
const char bad_answer[] = "the server sent a malformed or oversized answer";

// Why a server on the network could not serve the port.
std::string network_words(const PortFailure& failure) {
    const std::string& address = failure.address;
    // Used only by the failures that have a time limit, with the seconds the failure carries.
    const std::string within = "within " + std::to_string(failure.seconds) + " s";
    switch (failure.network) {
    case network_no_reason:
    // These two, and any value not listed, give the system's words.
    case network_system_error: break;
    case network_lookup_too_slow: return "the name lookup did not finish " + within;
    case network_no_answer: return "no answer " + within;
    case network_no_address: return "no address";
    case network_no_sockets: return "Winsock cannot be started";
    case network_refuses_com_port: return address + " refuses the COM port option";
    case network_refuses_binary: return address + " refuses binary transmission";
    case network_no_com_port_option: return address + " does not speak RFC 2217 (no COM port option " + within + ")";
    case network_broke_off:
        return address + " broke off the connection while the port was being set up (" + cause_words(failure) + ")";
    case network_does_not_answer: return address + " does not answer";
    case network_setting_unanswered: return address + " did not answer";
    }
    return failure.system_words;
}

// Why TLS with a server did not come about (rfc2217s://).
std::string tls_words(const PortFailure& failure) {
    const std::string& address = failure.address;
    // The system's words, in brackets, are added only to the failures that may carry them.
    const std::string detail = failure.system_words.empty() ? "" : " (" + failure.system_words + ")";
    const std::string& file = failure.tls_file;
    switch (failure.tls) {
    case tls_untrusted:
        return address + "'s certificate is not signed by the CA given with --tls-ca (without it, by a CA this "
                         "system trusts): not the server meant, or the wrong CA";
    case tls_wrong_name:
        return address + "'s certificate is made for another name: not the server meant, or its certificate does "
                         "not name the host as given";
    case tls_expired:
        return address + "'s certificate has expired or is not valid yet (is this machine's clock right?)";
    case tls_certificate_required:
        return address + " requires a client certificate: give --tls-cert FILE and --tls-key FILE";
    case tls_certificate_refused:
        return address + " refused our certificate (--tls-cert): the server does not let it in";
    case tls_not_tls:
        // plain_rfc2217 means the server answered as a plain RFC 2217 server, so the user is
        // pointed to the unencrypted prefix.
        if (failure.plain_rfc2217) {
            return address + " does not speak TLS: it serves the port in the clear (" + remote_port_prefix + ")";
        }
        return address + " does not speak TLS" +
               (failure.server_words.empty() ? std::string() : ", saying \"" + failure.server_words + "\"");
    case tls_file_unreadable: return "cannot read " + file + detail;
    case tls_no_certificate_in_file: return file + " holds no certificate that can be used" + detail;
    case tls_no_key_in_file: return file + " holds no private key that can be used" + detail;
    case tls_wrong_password: return "the password in PELKRON_TLS_PASSWORD does not open " + file;
    case tls_key_mismatch: return "the key " + file + " is not the certificate's (--tls-cert and --tls-key)";
    case tls_timed_out:
        return "the TLS handshake with " + address + " did not finish within " + std::to_string(failure.seconds) +
               " s";
    case tls_closed: return address + " closed the connection during the TLS handshake";
    case tls_reset: return address + " reset the connection during the TLS handshake" + detail;
    // tls_other, and any value the switch does not list, gives the generic sentence with the
    // system's words when there are any.
    case tls_other: break;
    }
    return "TLS with " + address + " failed" + detail;
}

}  // namespace

// Returns only the reason, without the invocation, the port or "\n"; open_failure_text frames it.
// The sentence is chosen by failure.problem, and any problem not listed falls to cause_words.
std::string open_failure_reason(const std::string& program, const std::string& port, const PortFailure& failure) {
    switch (failure.problem) {
    case port_bad_identity:
        return "not a USB identity: give usb:VID:PID or usb:VID:PID:SERIAL, VID and PID in hexadecimal (" +
               program + " --list shows them)";
    case port_no_adapter:
        // A single adapter without a port gets its problem in one sentence. Several are listed one
        // by one, each after "; ". Only when there are none are the plugged-in adapters offered,
        // or the user is told that none is plugged in.
        if (failure.without_port.size() == 1) {
            const AdapterWithoutPort& adapter = failure.without_port.front();
            return "the adapter with this identity has no working port" +
                   (adapter.port_name.empty() ? "" : " (" + adapter.port_name + " does not work)") + ": " +
                   adapter_problem_words(adapter);
        }
        if (!failure.without_port.empty()) {
            std::string each;
            for (const AdapterWithoutPort& adapter : failure.without_port) {
                each += "; " + adapter_without_port_line(adapter);
            }
            return "the adapters with this identity have no working port" + each;
        }
        return failure.candidates.empty()
                   ? "no USB adapter has this identity; none is plugged in (" + program + " --list shows the ports here)"
                   : "no USB adapter has this identity; plugged in: " + adapters(failure.candidates);
    // Gives the count, the matching ports, then how_to_choose's advice. For example: "2 ports have
    // this identity: usb:... on COM7, usb:... on COM12; add the serial number".
    case port_several_adapters:
        return std::to_string(failure.candidates.size()) + " ports have this identity: " +
               adapters(failure.candidates) + "; " + how_to_choose(port, failure.candidates);
    case port_bad_socket:
        return "not a USB socket: give " + std::string(socket_port_prefix) +
               " and where the adapter is plugged in, as " + program + " --list shows it";
    case port_empty_socket:
        return failure.candidates.empty()
                   ? "no USB adapter is plugged in there, nor anywhere else (" + program +
                         " --list shows the ports here)"
                   : "no USB adapter is plugged in there; plugged in: " + sockets(failure.candidates);
    // If two candidates share a socket, naming the socket cannot pick one, so the user is told to
    // give the port's name instead.
    case port_several_in_socket:
        return std::to_string(failure.candidates.size()) + " ports are plugged in there: " +
               sockets(failure.candidates) + "; " +
               (locations_differ(failure.candidates) ? "give one of those"
                                                     : "their sockets do not tell them apart: give the port's name");
    case port_not_found: return "no such port (" + program + " --list shows the ports here)";
    case port_no_access:
        // Windows names no group that may.
        if (failure.access_group.empty()) return "access denied: this user may not open it";
        return failure.system_words + " (is this user in the " + failure.access_group + " group?)";
    case port_in_use: return in_use_words(failure.holders);
    case port_not_serial: return "not a serial port";
    case port_too_many_files: return "too many open files to wait on the port";
    case port_settings_failed:
        return "the port refused " + setting_words(failure.setting) + " (" + failure.system_words + ")";
    case port_setting_refused:
        // The server's words are added only when the setting went unanswered; otherwise the
        // refusal stands alone.
        return "the port refused the setting " + setting_words(failure.setting) +
               (failure.network == network_setting_unanswered ? " (" + network_words(failure) + ")" : "");
    // The port name is parsed again here to say exactly what is wrong with the address.
    case port_bad_address: return address_problem_words(port);
    case port_unreachable: return "cannot reach " + failure.address + ": " + network_words(failure);
    case port_not_rfc2217: return network_words(failure);
    case port_server_closed:
        return "the server closed the connection before the port was set up" +
               (failure.server_words.empty() ? std::string() : ", saying \"" + failure.server_words + "\"") +
               ": another client may be using the port, or the server cannot open its device";
    case port_bad_answer: return bad_answer;
    case port_tls_refused: return tls_words(failure);
    case port_tls_expected:
        // A bare close is all a TLS port gives a client in the clear, and
        // other servers may close so too: both are said.
        return failure.address + " closed the connection without a word of telnet, as a port served inside TLS " +
               "does: if it is one, use " + secure_port_prefix + failure.address;
    default: return cause_words(failure);
    }
}

std::string key_file_warning_text(const std::string& invocation, const std::string& key_file) {
    return invocation + ": warning: other users of this machine can read the key " + key_file + " (chmod 600 " +
           key_file + ")\n";
}

// The "Open Error!" headline comes first, on a line of its own, before the framed reason.
std::string open_failure_text(const std::string& invocation, const std::string& program, const std::string& port,
                              const PortFailure& failure) {
    return "Open Error!\n" + invocation + ": " + port + ": " + open_failure_reason(program, port, failure) + "\n";
}

// This is a status line without the invocation or "\n". For example, "waiting for COM7 (3 of 10
// s)".
std::string waiting_text(const std::string& port, long long waited_s, int limit_s) {
    return "waiting for " + port + " (" + std::to_string(waited_s) + " of " + std::to_string(limit_s) + " s)";
}

std::string waited_text(const std::string& invocation, const std::string& port, int seconds) {
    return invocation + ": " + port + ": still so after waiting " + std::to_string(seconds) + " s (--wait)\n";
}

std::string built_in_port_text(const std::string& invocation, const std::string& port) {
    return invocation + ": " + port + " is the port built into this program: give another with -p PORT or in PELKRON_PORT\n";
}

// A hang-up is a cause_line_hung_up, or a system error on a local port; on an rfc2217 port a
// system error keeps its own words. Only port_gone is reworded as a hang-up. For example, a local
// port with "Input/output error" gives "the line was hung up (Input/output error): was the adapter
// unplugged, or did the device lose power?".
std::string port_failure_text(const std::string& headline, const std::string& invocation, const std::string& port,
                              const PortFailure& failure) {
    std::string reason = cause_words(failure);
    const bool hung_up = failure.cause == cause_line_hung_up ||
                         (failure.cause == cause_system && !is_remote_port_name(port.c_str()));
    if (failure.problem == port_gone && hung_up) {
        // A write finds the line gone with the system's words ("Input/output
        // error", "The device is not ready"), a read with an end of file; it
        // is the same hang-up, said alike by both programs: a pulled cable
        // or a device switched off.
        reason = "the line was hung up" +
                 (failure.cause == cause_system && !failure.system_words.empty() ? " (" + failure.system_words + ")"
                                                                                 : std::string()) +
                 ": was the adapter unplugged, or did the device lose power?";
    } else if (failure.problem == port_bad_answer) {
        reason = bad_answer;
    } else if (failure.problem == port_drain_failed) {
        // A failed drain keeps its cause, in brackets, after the sentence about what was queued.
        reason = "the port failed before everything queued had left (" + reason + ")";
    }
    return headline + "\n" + invocation + ": " + port + ": " + reason + "\n";
}

namespace {

// "timed out: <what did not happen>; <what became of the end of the file>",
// and where the port keeps a handshake of its own that may have held it,
// what resets it.
std::string time_out_text(const std::string& invocation, const std::string& port,
                          const std::string& what_did_not_happen, const std::string& end_of_file,
                          const std::string& reset_command) {
    // This is always one line; the DSR line follows only when a reset command is known.
    std::string text =
        invocation + ": " + port + ": timed out: " + what_did_not_happen + "; " + end_of_file + "\n";
    if (!reset_command.empty()) {
        text += invocation + ": " + port + ": if the port's own DSR handshake held it: " + reset_command + "\n";
    }
    return text;
}

// The default end of the file for each time-out, shared by the held-line and the
// unacknowledged-block texts.
const char no_terminator[] = "no terminator sent";

}  // namespace

std::string held_line_time_out_text(const std::string& invocation, const std::string& port, int seconds, bool block,
                                    const PortFailure& failure, bool terminator_written,
                                    const std::string& reset_command) {
    // A local port has thrown away what was queued, terminator and all;
    // a server on the network may still pass on what it had taken.
    const std::string limit = std::to_string(seconds) + " s";
    // Block mode waits on writes; the paced sender waits on the device's XON.
    std::string what = block ? "a write has waited " + limit + " for the port"
                             : "the device has held the line for " + limit + " (XOFF without XON)";
    std::string end_of_file = no_terminator;
    // Both conditions are needed: if the terminator was not written there is nothing to promise,
    // and if the driver still held the data the local port threw it away.
    if (failure.beyond_driver && terminator_written) {
        // The driver had passed everything on: what holds it (a USB
        // adapter's own buffer) may pass it on yet.
        end_of_file = "the terminator was written, and the adapter may still pass on what it holds";
    }
    // This step comes last, so it replaces both parts of the message for a port on the network.
    // For example, with no terminator written the end becomes "no terminator sent; the server may
    // still pass on what it had taken".
    if (failure.via_server) {
        // All that shows through the network is that nothing moved.
        what = "nothing has moved for " + limit + ": " +
               (block ? "the server stopped reading" : "the device holds the line, or the server stopped reading");
        const char still_on_its_way[] = "the server may still pass on what it had taken";
        end_of_file = terminator_written ? std::string("the terminator was written, and ") + still_on_its_way
                                         : end_of_file + "; " + still_on_its_way;
    }
    return time_out_text(invocation, port, what, end_of_file, reset_command);
}

namespace {

const char block_mode_hint[] = "the device acknowledges each block with 0x90 only in block mode: check that it is in it";

// Returns "" without a reset command, so callers can append the hint in every case.
std::string handshake_hint(const std::string& invocation, const std::string& port, const std::string& reset_command,
                           const char* holds) {
    if (reset_command.empty()) return "";
    return invocation + ": " + port + ": if the port's own DSR handshake " + holds + " it: " + reset_command + "\n";
}

}  // namespace

std::string no_acknowledgement_text(const std::string& invocation, const std::string& port, long long block,
                                    int seconds) {
    // The empty reset command leaves out the DSR line, since the block-mode hint is the advice for
    // a missing acknowledgement. For example, block 3 at 10 s gives "...: timed out: no
    // acknowledgement of block 3 within 10 s of its last byte; no terminator sent", followed by
    // the block-mode line.
    return time_out_text(invocation, port,
                         "no acknowledgement of block " + std::to_string(block) + " within " +
                             std::to_string(seconds) + " s of its last byte",
                         no_terminator, "") +
           invocation + ": " + port + ": " + block_mode_hint + "\n";
}

std::string still_line_text(const std::string& invocation, const std::string& port, StillLine still, long long block,
                            int seconds, bool via_server, const std::string& reset_command) {
    const std::string limit = std::to_string(seconds) + " s";
    const std::string start = invocation + ": " + port + ": ";
    std::string text;
    // The order of the tests matters: a missing acknowledgement is reported the same way locally
    // and over the network, and neither it nor the network case gets the DSR hint.
    if (still == still_unacknowledged) {
        text = start + "no acknowledgement of block " + std::to_string(block) + " for " + limit +
               " since it left the port; " + block_mode_hint + "\n";
    } else if (via_server) {
        // Through the network a held line and a server that stopped reading look the same.
        text = start + "nothing has moved for " + limit +
               (still == still_held_by_device ? ": the device holds the line, or the server stopped reading\n"
                                              : ": the server stopped reading\n");
    } else if (still == still_held_by_device) {
        text = start + "the device has held the line for " + limit +
               " (XOFF without XON): check that it is on and ready to take a file\n" +
               handshake_hint(invocation, port, reset_command, "holds");
    } else {
        text = start + "the port has taken nothing for " + limit + ": check the cable and that the device is on\n" +
               handshake_hint(invocation, port, reset_command, "holds");
    }
    // Every variant ends with this line, because a still line is only reported; the run keeps
    // waiting unless --timeout was given.
    return text + invocation + ": waiting on for ever; --timeout SECONDS makes a run give up\n";
}

std::string input_failure_text(const std::string& invocation, const std::string& file, int error) {
    // `error` is an errno value, put into words by strerror.
    return invocation + ": " + file + ": " + std::strerror(error) + "\n";
}

std::string file_changed_text(const std::string& invocation, const std::string& file) {
    return invocation + ": " + file + ": changed while it was being sent\n";
}

namespace {

// Shared by the failure after a partial upload and by the interruption notice, so both give the
// same advice.
const char device_may_hold_part[] = "the device may hold part of the file: reset it before the next upload";

}  // namespace

std::string device_may_hold_part_text(const std::string& invocation, const std::string& port) {
    return invocation + ": " + port + ": " + device_may_hold_part + "\n";
}

std::string interruption_notice(const std::string& invocation, const std::string& port) {
    return invocation + ": " + port + ": interrupted; " + device_may_hold_part + "\n";
}

std::string echo_incomplete_text(const std::string& invocation, int error, long long missing, long long lines) {
    // An error of 0 means writing did not fail; standard output fell behind instead.
    const std::string why = error != 0 ? std::strerror(error) : "its reader did not keep up";
    // What is missing is always the end of the echo.
    std::string which;
    // Missing lines at or above the total mean all of them, with one line said in the singular;
    // otherwise the count is of the last lines. For example, 3 of 10 gives "the last 3 of 10 lines
    // are missing", and 1 of 10 gives "the last of 10 lines is missing".
    if (missing >= lines) {
        which = lines == 1 ? "its one line is missing" : "all " + std::to_string(lines) + " lines are missing";
    } else if (missing == 1) {
        which = "the last of " + std::to_string(lines) + " lines is missing";
    } else {
        which = "the last " + std::to_string(missing) + " of " + std::to_string(lines) + " lines are missing";
    }
    return invocation + ": the echo on standard output is incomplete: " + why + "; " + which + "\n";
}
