// Every message the programs write, from the facts it is made of: the
// words are pinned here, so that moving where they are made cannot change
// one of them. The help is pinned whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cli/exit_status.h"
#include "cli/explorer.h"
#include "cli/messages.h"
#include "discovery/usb_identity.h"

namespace {

// One expected message: a label printed on a mismatch, a function that builds the text only when
// the row is checked, and the exact text it must equal.
struct MessageRow {
    const char* what;
    std::function<std::string()> text;
    std::string expected;
};

// Base for the helpers that follow. It sets only the problem and the system's own words, so every
// other field keeps the default of a fresh PortFailure.
PortFailure failure(PortProblem problem, const std::string& system_words = "") {
    PortFailure made;
    made.problem = problem;
    made.system_words = system_words;
    return made;
}

// A refused setting. The problem defaults to port_setting_refused; the rows for a failed settings
// call pass port_settings_failed with the system's words, which switches to the wording that names
// no setting.
PortFailure refused(PortSetting setting, PortProblem problem = port_setting_refused, const std::string& words = "") {
    PortFailure made = failure(problem, words);
    made.setting = setting;
    return made;
}

// A failure with a cause and no system words. The cause's own words stand where the system's
// would, as the drain row with a closed server shows in parentheses.
PortFailure because(PortProblem problem, PortCause cause) {
    PortFailure made = failure(problem);
    made.cause = cause;
    return made;
}

// A failure met on the way to a server. The reason picks the wording, the address and the seconds
// fill it in, and words carry the system's message where one is shown, such as "Connection
// refused".
PortFailure from_server(PortProblem problem, NetworkReason reason, const std::string& address = "127.0.0.1:7001",
                        int seconds = 0, const std::string& words = "") {
    PortFailure made = failure(problem, words);
    made.network = reason;
    made.address = address;
    made.seconds = seconds;
    return made;
}

// The group turns the access message into a question about membership; "Permission denied" is set
// as the system's words and is shown in front of it.
PortFailure no_access(const std::string& group) {
    PortFailure made = failure(port_no_access, "Permission denied");
    made.access_group = group;
    return made;
}

// Each holder is a process number and a name; an empty name leaves just "process N" in the text.
PortFailure held_by(std::vector<PortHolder> holders) {
    PortFailure made = failure(port_in_use);
    made.holders = std::move(holders);
    return made;
}

// via_server switches the time-out text to the server's wording; with beyond_driver, a written
// terminator adds that the adapter may still pass on what it holds.
PortFailure timed_out(bool via_server, bool beyond_driver) {
    PortFailure made = failure(port_timed_out);
    made.via_server = via_server;
    made.beyond_driver = beyond_driver;
    return made;
}

// The first argument is printed before the port; the text opens with an "Open Error!" line of its
// own.
std::string open_error(const PortFailure& made, const std::string& port = "/dev/ttyUSB0") {
    return open_failure_text("pelkron", "pelkron", port, made);
}

// A network port name, shared by the rows that need a server.
const std::string remote = "rfc2217://127.0.0.1:7001";

// A USB port known only by its name and location, as the socket rows list their candidates.
SerialPortInfo in_socket(const std::string& name, const std::string& location) {
    SerialPortInfo port;
    port.name = name;
    port.usb = true;
    port.location = location;
    return port;
}

std::vector<MessageRow> open_rows() {
    // Every open failure starts with the same two parts, so rows give only the reason after them.
    const std::string head = "Open Error!\npelkron: /dev/ttyUSB0: ";
    const std::string remote_head = "Open Error!\npelkron: " + remote + ": ";
    return {
        {"no such port", [] { return open_error(failure(port_not_found, "No such file or directory")); },
         head + "no such port (pelkron --list shows the ports here)\n"},
        {"no access", [] { return open_error(no_access("dialout")); },
         head + "Permission denied (is this user in the dialout group?)\n"},
        {"no access, no group named", [] { return open_error(failure(port_no_access)); },
         head + "access denied: this user may not open it\n"},
        {"in use", [] { return open_error(failure(port_in_use)); },
         head + "in use by another program\n"},
        {"in use, as the system says it", [] { return open_error(failure(port_in_use, "Device or resource busy")); },
         head + "in use by another program\n"},
        {"in use by one program seen", [] { return open_error(held_by({{4242, "minicom"}})); },
         head + "in use by another program: minicom (process 4242)\n"},
        {"in use by three programs seen", [] { return open_error(held_by({{12, "cat"}, {13, "sleep"}, {14, ""}})); },
         head + "in use by 3 other programs: cat (process 12), sleep (process 13), process 14\n"},
        {"in use by five programs seen", [] {
             // Five holders: only the first three are named and the rest counted, so the text ends
             // "and 2 more" while the count in front is still 5.
             return open_error(held_by({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}));
         },
         head + "in use by 5 other programs: a (process 1), b (process 2), c (process 3) and 2 more\n"},
        {"not a serial port", [] { return open_error(failure(port_not_serial, "Inappropriate ioctl for device")); },
         head + "not a serial port\n"},
        {"setting: raw input", [] { return open_error(refused(setting_raw_input)); },
         head + "the port refused the setting raw input (no BREAK, parity or newline processing)\n"},
        {"setting: XON/XOFF on", [] { return open_error(refused(setting_xon_xoff_on)); },
         head + "the port refused the setting XON/XOFF flow control on\n"},
        {"setting: XON/XOFF off", [] { return open_error(refused(setting_xon_xoff_off)); },
         head + "the port refused the setting XON/XOFF flow control off\n"},
        {"setting: raw output", [] { return open_error(refused(setting_raw_output)); },
         head + "the port refused the setting raw output\n"},
        {"setting: raw mode", [] { return open_error(refused(setting_raw_mode)); },
         head + "the port refused the setting raw mode (no echo or line editing)\n"},
        {"setting: data bits", [] { return open_error(refused(setting_data_bits)); },
         head + "the port refused the setting 8 data bits\n"},
        {"setting: parity", [] { return open_error(refused(setting_parity)); },
         head + "the port refused the setting no parity\n"},
        {"setting: stop bits", [] { return open_error(refused(setting_stop_bits)); },
         head + "the port refused the setting one stop bit\n"},
        {"setting: hardware flow control", [] { return open_error(refused(setting_hardware_flow_off)); },
         head + "the port refused the setting hardware flow control off\n"},
        {"setting: receiver", [] { return open_error(refused(setting_receiver_on)); },
         head + "the port refused the setting receiver on without carrier detect\n"},
        {"setting: speed", [] { return open_error(refused(setting_speed)); },
         head + "the port refused the setting 1200 baud\n"},
        {"setting: XON and XOFF characters", [] { return open_error(refused(setting_flow_characters)); },
         head + "the port refused the setting XON 0x11 and XOFF 0x13\n"},
        {"setting: POSIX read time-out", [] { return open_error(refused(setting_read_time_out)); },
         head + "the port refused the setting the read time-out\n"},
        {"setting: Windows time-outs", [] { return open_error(refused(setting_time_outs)); },
         head + "the port refused the setting its time-outs\n"},
        {"setting: no abort on errors", [] { return open_error(refused(setting_no_abort_on_error)); },
         head + "the port refused the setting no abort on line errors\n"},
        {"setting: a server's flow control off", [] { return open_error(refused(setting_no_flow_control), remote); },
         remote_head + "the port refused the setting flow control off\n"},
        {"setting: a server's inbound flow control", [] { return open_error(refused(setting_no_inbound_flow), remote); },
         remote_head + "the port refused the setting no inbound flow control\n"},
        {"setting a server left unanswered", [] { return open_error([] {
             // A setting the server never confirmed keeps the setting's own words and adds the
             // address as the one that did not answer.
             PortFailure made = from_server(port_setting_refused, network_setting_unanswered);
             made.setting = setting_speed;
             return made;
         }(), remote); },
         remote_head + "the port refused the setting 1200 baud (127.0.0.1:7001 did not answer)\n"},
        {"settings call failed", [] { return open_error(refused(setting_line, port_settings_failed, "Invalid argument")); },
         head + "the port refused its settings (Invalid argument)\n"},
        {"time-outs call failed", [] { return open_error(refused(setting_time_outs, port_settings_failed, "Access is denied")); },
         head + "the port refused its time-outs (Access is denied)\n"},
        {"descriptor too high", [] { return open_error(failure(port_too_many_files)); },
         head + "too many open files to wait on the port\n"},
        {"the system's words", [] { return open_error(failure(port_other, "Input/output error")); },
         head + "Input/output error\n"},
        {"malformed address", [] { return open_error(failure(port_bad_address), "rfc2217://x"); },
         "Open Error!\npelkron: rfc2217://x: no port number in 'rfc2217://x'\n"},
        {"unreachable", [] { return open_error(from_server(port_unreachable, network_system_error, "127.0.0.1:7001", 0, "Connection refused"), remote); },
         remote_head + "cannot reach 127.0.0.1:7001: Connection refused\n"},
        {"unreachable: lookup", [] { return open_error(from_server(port_unreachable, network_lookup_too_slow, "lab:7001", 5), "rfc2217://lab:7001"); },
         "Open Error!\npelkron: rfc2217://lab:7001: cannot reach lab:7001: the name lookup did not finish within 5 s\n"},
        {"unreachable: no answer", [] { return open_error(from_server(port_unreachable, network_no_answer, "[fd00::17]:7001", 5), "rfc2217://[fd00::17]:7001"); },
         "Open Error!\npelkron: rfc2217://[fd00::17]:7001: cannot reach [fd00::17]:7001: no answer within 5 s\n"},
        {"unreachable: no address", [] { return open_error(from_server(port_unreachable, network_no_address), remote); },
         remote_head + "cannot reach 127.0.0.1:7001: no address\n"},
        {"unreachable: no sockets", [] { return open_error(from_server(port_unreachable, network_no_sockets), remote); },
         remote_head + "cannot reach 127.0.0.1:7001: Winsock cannot be started\n"},
        {"server refuses the COM port option", [] { return open_error(from_server(port_not_rfc2217, network_refuses_com_port), remote); },
         remote_head + "127.0.0.1:7001 refuses the COM port option\n"},
        {"server refuses binary", [] { return open_error(from_server(port_not_rfc2217, network_refuses_binary), remote); },
         remote_head + "127.0.0.1:7001 refuses binary transmission\n"},
        {"server without the COM port option", [] { return open_error(from_server(port_not_rfc2217, network_no_com_port_option, "127.0.0.1:7001", 5), remote); },
         remote_head + "127.0.0.1:7001 does not speak RFC 2217 (no COM port option within 5 s)\n"},
        {"server broke off", [] { return open_error(from_server(port_not_rfc2217, network_broke_off, "127.0.0.1:7001", 0, "Connection reset by peer"), remote); },
         remote_head + "127.0.0.1:7001 broke off the connection while the port was being set up (Connection reset by peer)\n"},
        {"server does not answer", [] { return open_error(from_server(port_not_rfc2217, network_does_not_answer), remote); },
         remote_head + "127.0.0.1:7001 does not answer\n"},
        {"server closed, saying why", [] { return open_error([] {
             // The server's words are quoted before the general advice; without them, as in the
             // next row, the same advice follows directly.
             PortFailure made = failure(port_server_closed);
             made.server_words = "Port already in use";
             return made;
         }(), remote); },
         remote_head + "the server closed the connection before the port was set up, saying \"Port already in use\": another client may be using the port, or the server cannot open its device\n"},
        {"server closed without a word", [] { return open_error(failure(port_server_closed), remote); },
         remote_head + "the server closed the connection before the port was set up: another client may be using the port, or the server cannot open its device\n"},
        {"server's nonsense", [] { return open_error(failure(port_bad_answer), remote); },
         remote_head + "the server sent a malformed or oversized answer\n"},
        {"not a USB identity", [] { return open_error(failure(port_bad_identity), "usb:0403"); },
         "Open Error!\npelkron: usb:0403: not a USB identity: give usb:VID:PID or usb:VID:PID:SERIAL, VID and PID in hexadecimal (pelkron --list shows them)\n"},
        {"no adapter, none plugged in", [] { return open_error(failure(port_no_adapter), "usb:0403:6001"); },
         "Open Error!\npelkron: usb:0403:6001: no USB adapter has this identity; none is plugged in (pelkron --list shows the ports here)\n"},
        {"no adapter, others plugged in",
         [] {
             // One other adapter with an empty serial, so it is listed as usb:VID:PID with no
             // third part, followed by its port name.
             PortFailure made = failure(port_no_adapter);
             SerialPortInfo other;
             other.name = "COM3";
             other.usb = true;
             other.identity = UsbIdentity{"1a86", "7523", ""};
             made.candidates = {other};
             return open_error(made, "usb:0403:6001");
         },
         "Open Error!\npelkron: usb:0403:6001: no USB adapter has this identity; plugged in: usb:1a86:7523 on COM3\n"},
        {"not a USB socket", [] { return open_error(failure(port_bad_socket), "usb-port:1-"); },
         "Open Error!\npelkron: usb-port:1-: not a USB socket: give usb-port: and where the adapter is plugged in, as "
         "pelkron --list shows it\n"},
        {"nothing in the socket, nothing anywhere", [] { return open_error(failure(port_empty_socket), "usb-port:1-1.4"); },
         "Open Error!\npelkron: usb-port:1-1.4: no USB adapter is plugged in there, nor anywhere else (pelkron --list "
         "shows the ports here)\n"},
        {"nothing in the socket, others elsewhere",
         [] {
             // Two adapters elsewhere: each is shown as the usb-port: name -p would take, then its
             // port, separated by commas.
             PortFailure made = failure(port_empty_socket);
             made.candidates = {in_socket("/dev/ttyUSB0", "1-1"), in_socket("/dev/ttyUSB1", "1-1.3")};
             return open_error(made, "usb-port:1-1.4");
         },
         "Open Error!\npelkron: usb-port:1-1.4: no USB adapter is plugged in there; plugged in: usb-port:1-1 on "
         "/dev/ttyUSB0, usb-port:1-1.3 on /dev/ttyUSB1\n"},
        {"several ports in the socket",
         [] {
             // Two ports whose locations differ in their suffix, so each can be given and the
             // advice is to give one of those.
             PortFailure made = failure(port_several_in_socket);
             made.candidates = {in_socket("/dev/ttyUSB2", "1-4:0"), in_socket("/dev/ttyUSB3", "1-4:1")};
             return open_error(made, "usb-port:1-4");
         },
         "Open Error!\npelkron: usb-port:1-4: 2 ports are plugged in there: usb-port:1-4:0 on /dev/ttyUSB2, "
         "usb-port:1-4:1 on /dev/ttyUSB3; give one of those\n"},
        {"several ports on one interface",
         [] {
             // Both ports report the same location, so no usb-port: name picks one and the advice
             // turns to the port's name.
             PortFailure made = failure(port_several_in_socket);
             made.candidates = {in_socket("/dev/ttyUSB2", "1-4"), in_socket("/dev/ttyUSB3", "1-4")};
             return open_error(made, "usb-port:1-4");
         },
         "Open Error!\npelkron: usb-port:1-4: 2 ports are plugged in there: usb-port:1-4 on /dev/ttyUSB2, "
         "usb-port:1-4 on /dev/ttyUSB3; their sockets do not tell them apart: give the port's name\n"},
        {"waiting for a socket: the reason after the waiting line",
         [] {
             // open_failure_reason gives the reason alone, without the "Open Error!" line or the
             // program and port, for use after a waiting line.
             PortFailure made = failure(port_empty_socket);
             made.candidates = {in_socket("/dev/ttyUSB0", "1-1")};
             return open_failure_reason("pelkron", "usb-port:1-1.4", made);
         },
         "no USB adapter is plugged in there; plugged in: usb-port:1-1 on /dev/ttyUSB0"},
    };
}

std::vector<MessageRow> transfer_rows() {
    // Most transfer rows share this name, so only the problem varies between them.
    const std::string port = "/dev/ttyUSB0";
    // Captured by value: the row functions run after transfer_rows has returned, when its locals
    // are gone. Writes are reported for pelkron and reads for pelkron2, so both programs and both
    // headers are covered.
    const auto write_error = [port](const PortFailure& made) { return port_failure_text("Write Error!", "pelkron", port, made); };
    const auto read_error = [port](const PortFailure& made) { return port_failure_text("Read Error!", "pelkron2", port, made); };
    return {
        // A hang-up in the same words from either program, whether a write or a read found it.
        {"port gone", [=] { return write_error(failure(port_gone, "Input/output error")); },
         "Write Error!\npelkron: /dev/ttyUSB0: the line was hung up (Input/output error): was the adapter unplugged, "
         "or did the device lose power?\n"},
        {"port gone, Windows", [=] {
             // A Windows port gets the same hang-up advice, with the system's words in
             // parentheses; for the network port in the next row the system's words stand alone.
             return port_failure_text("Write Error!", "pelkron", "COM7", failure(port_gone, "The device is not ready"));
         },
         "Write Error!\npelkron: COM7: the line was hung up (The device is not ready): was the adapter unplugged, "
         "or did the device lose power?\n"},
        {"connection gone", [=] { return port_failure_text("Write Error!", "pelkron", remote, failure(port_gone, "Connection reset by peer")); },
         "Write Error!\npelkron: " + remote + ": Connection reset by peer\n"},
        {"line hung up", [=] { return read_error(because(port_gone, cause_line_hung_up)); },
         "Read Error!\npelkron2: /dev/ttyUSB0: the line was hung up: was the adapter unplugged, or did the device "
         "lose power?\n"},
        {"nothing written", [=] { return write_error(because(port_gone, cause_nothing_written)); },
         "Write Error!\npelkron: /dev/ttyUSB0: nothing was written\n"},
        {"server closed", [=] { return read_error(because(port_gone, cause_server_closed)); },
         "Read Error!\npelkron2: /dev/ttyUSB0: the server closed the connection\n"},
        {"drain failed", [=] { return write_error(failure(port_drain_failed, "Input/output error")); },
         "Write Error!\npelkron: /dev/ttyUSB0: the port failed before everything queued had left (Input/output error)\n"},
        {"drain failed, server closed", [=] { return write_error(because(port_drain_failed, cause_server_closed)); },
         "Write Error!\npelkron: /dev/ttyUSB0: the port failed before everything queued had left (the server closed the connection)\n"},
        {"server's nonsense", [=] { return read_error(failure(port_bad_answer)); },
         "Read Error!\npelkron2: /dev/ttyUSB0: the server sent a malformed or oversized answer\n"},
    };
}

std::vector<MessageRow> time_out_rows() {
    // Passed only to the handshake row; a non-empty string adds a second line that quotes it after
    // the program and port.
    const std::string reset = "mode COM6: odsr=off idsr=off octs=off";
    return {
        {"held line",
         [] { return held_line_time_out_text("pelkron", "/dev/ttyUSB0", 10, false, timed_out(false, false), false, ""); },
         "pelkron: /dev/ttyUSB0: timed out: the device has held the line for 10 s (XOFF without XON); no terminator sent\n"},
        {"held write of the block sender",
         [] { return held_line_time_out_text("pelkron2", "/dev/ttyUSB0", 3, true, timed_out(false, false), false, ""); },
         "pelkron2: /dev/ttyUSB0: timed out: a write has waited 3 s for the port; no terminator sent\n"},
        {"held beyond the driver after the terminator",
         [] { return held_line_time_out_text("pelkron", "/dev/ttyUSB0", 5, false, timed_out(false, true), true, ""); },
         "pelkron: /dev/ttyUSB0: timed out: the device has held the line for 5 s (XOFF without XON); the terminator was written, and the adapter may still pass on what it holds\n"},
        {"held beyond the driver before the terminator",
         [] { return held_line_time_out_text("pelkron", "/dev/ttyUSB0", 5, false, timed_out(false, true), false, ""); },
         "pelkron: /dev/ttyUSB0: timed out: the device has held the line for 5 s (XOFF without XON); no terminator sent\n"},
        {"nothing moved through a server",
         [] { return held_line_time_out_text("pelkron", remote, 60, false, timed_out(true, false), false, ""); },
         "pelkron: " + remote + ": timed out: nothing has moved for 60 s: the device holds the line, or the server stopped reading; no terminator sent; the server may still pass on what it had taken\n"},
        {"nothing moved through a server after the terminator",
         [] { return held_line_time_out_text("pelkron2", remote, 60, true, timed_out(true, false), true, ""); },
         "pelkron2: " + remote + ": timed out: nothing has moved for 60 s: the server stopped reading; the terminator was written, and the server may still pass on what it had taken\n"},
        {"held line on a port that keeps its handshake",
         [reset] { return held_line_time_out_text("C:\\pelkron.exe", "COM6", 10, false, timed_out(false, false), false, reset); },
         "C:\\pelkron.exe: COM6: timed out: the device has held the line for 10 s (XOFF without XON); no terminator sent\n"
         "C:\\pelkron.exe: COM6: if the port's own DSR handshake held it: mode COM6: odsr=off idsr=off octs=off\n"},
        // A handshake never keeps an answer out: what fits is the device's block mode.
        {"no acknowledgement",
         [] { return no_acknowledgement_text("pelkron2", "COM6", 3, 10); },
         "pelkron2: COM6: timed out: no acknowledgement of block 3 within 10 s of its last byte; no terminator sent\n"
         "pelkron2: COM6: the device acknowledges each block with 0x90 only in block mode: check that it is in it\n"},
    };
}

// The line has stood still through a run without --timeout.
std::vector<MessageRow> still_line_rows() {
    // Shown only for the rows whose kind is a device hold or a port that takes nothing; the
    // unacknowledged row passes it too and prints no such line.
    const std::string reset = "mode COM7: odsr=off idsr=off octs=off";
    // The last line of every still-line message comes after the program name alone, without the
    // port.
    const std::string give_up = ": waiting on for ever; --timeout SECONDS makes a run give up\n";
    return {
        {"held by the device",
         [] { return still_line_text("pelkron", "/dev/ttyUSB0", still_held_by_device, 0, 30, false, ""); },
         "pelkron: /dev/ttyUSB0: the device has held the line for 30 s (XOFF without XON): check that it is on and "
         "ready to take a file\npelkron" + give_up},
        {"held on a COM port that keeps its handshake",
         [reset] { return still_line_text("pelkron.exe", "COM7", still_held_by_device, 0, 30, false, reset); },
         "pelkron.exe: COM7: the device has held the line for 30 s (XOFF without XON): check that it is on and "
         "ready to take a file\n"
         "pelkron.exe: COM7: if the port's own DSR handshake holds it: mode COM7: odsr=off idsr=off octs=off\n"
         "pelkron.exe" + give_up},
        {"block sender's write not taken",
         [reset] { return still_line_text("pelkron2", "COM7", still_port_takes_nothing, 2, 30, false, reset); },
         "pelkron2: COM7: the port has taken nothing for 30 s: check the cable and that the device is on\n"
         "pelkron2: COM7: if the port's own DSR handshake holds it: mode COM7: odsr=off idsr=off octs=off\n"
         "pelkron2" + give_up},
        {"no acknowledgement, whatever the port",
         [reset] { return still_line_text("pelkron2", "COM7", still_unacknowledged, 2, 30, false, reset); },
         "pelkron2: COM7: no acknowledgement of block 2 for 30 s since it left the port; the device acknowledges "
         "each block with 0x90 only in block mode: check that it is in it\npelkron2" + give_up},
        {"held through a server",
         [] { return still_line_text("pelkron", remote, still_held_by_device, 0, 30, true, ""); },
         "pelkron: " + remote + ": nothing has moved for 30 s: the device holds the line, or the server stopped "
         "reading\npelkron" + give_up},
        {"not taken through a server",
         [] { return still_line_text("pelkron2", remote, still_port_takes_nothing, 1, 30, true, ""); },
         "pelkron2: " + remote + ": nothing has moved for 30 s: the server stopped reading\npelkron2" + give_up},
    };
}

// Messages that need no PortFailure, plus the whole help for both programs.
std::vector<MessageRow> other_rows() {
    return {
        {"built-in port missing", [] { return built_in_port_text("pelkron.exe", "COM6"); },
         "pelkron.exe: COM6 is the port built into this program: give another with -p PORT or in PELKRON_PORT\n"},
        {"version, with the licence where it is", [] { return version_text("pelkron", "COM6", "LICENSE.txt"); },
         "pelkron " PELKRON_VERSION "\nbuilt-in port: COM6\nCopyright (c) 2026 The pelkron developers. MIT licence: "
         "free to use, copy,\nmodify and distribute, without warranty; see LICENSE.txt.\n"},
        {"wrong use", [] { return wrong_use_text("./pelkron", "pelkron", "no file given"); },
         "./pelkron: filename\n./pelkron: no file given; 'pelkron --help' lists the options\n"},
        {"input failure", [] { return input_failure_text("pelkron", "fw.bin", ENOENT); },
         "pelkron: fw.bin: No such file or directory\n"},
        {"input is a directory", [] { return input_failure_text("pelkron", "dir", EISDIR); },
         "pelkron: dir: Is a directory\n"},
        {"file changed", [] { return file_changed_text("pelkron", "fw.bin"); },
         "pelkron: fw.bin: changed while it was being sent\n"},
        {"device may hold part", [] { return device_may_hold_part_text("pelkron", "/dev/ttyUSB0"); },
         "pelkron: /dev/ttyUSB0: the device may hold part of the file: reset it before the next upload\n"},
        {"interrupted", [] { return interruption_notice("pelkron", "/dev/ttyUSB0"); },
         "pelkron: /dev/ttyUSB0: interrupted; the device may hold part of the file: reset it before the next upload\n"},
        {"echo: reader too slow", [] { return echo_incomplete_text("pelkron", 0, 5, 100); },
         "pelkron: the echo on standard output is incomplete: its reader did not keep up; the last 5 of 100 lines are missing\n"},
        {"echo: the last line", [] { return echo_incomplete_text("pelkron", EPIPE, 1, 100); },
         "pelkron: the echo on standard output is incomplete: Broken pipe; the last of 100 lines is missing\n"},
        {"echo: all lines", [] { return echo_incomplete_text("pelkron", ENOSPC, 7, 7); },
         "pelkron: the echo on standard output is incomplete: No space left on device; all 7 lines are missing\n"},
        {"echo: its one line", [] { return echo_incomplete_text("pelkron", 0, 1, 1); },
         "pelkron: the echo on standard output is incomplete: its reader did not keep up; its one line is missing\n"},
        {"no ports", [] { return port_list_text({}); }, "No serial ports found.\n"},
        {"help of pelkron", [] { return help_text("pelkron", false, "/dev/ttyS5", nullptr, ""); },
         R"(Usage: pelkron [OPTION]... FILE
Send FILE to the device on a serial port as nibble pairs, paced by the
device's XON/XOFF, and end with the terminator 0x10. Each pair is echoed on
standard output.
FILE - reads standard input. The line is 1200 baud, 8 data bits, no parity,
one stop bit.

Options:
  -p, --port PORT        the serial port for this run
      --timeout SECONDS  give up when a write has been held that long
  -q, --quiet            no echo on standard output
      --tls-ca FILE      rfc2217s://: the CA of the server's certificate
      --tls-cert FILE    rfc2217s://: our certificate, for a server that asks
      --tls-key FILE     rfc2217s://: its private key
      --json             JSON Lines on standard output in place of the echo
      --log FILE         append a record of the run to FILE (one JSON line)
      --wait SECONDS     wait that long for a port not there yet or in use
      --list             list the serial ports of this machine
  -h, --help             show this help (also -?)
  -V, --version          show the version and the built-in port
      --                 end of the options (for a file named like one)

The port is PORT, else the environment variable PELKRON_PORT when it is set
and not empty, else the port built into this program: /dev/ttyS5
On Windows, COM1, com12, ... (any number); on Linux and other POSIX systems,
the device's path, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/ name; anywhere,
rfc2217://HOST:PORT for a port served over the network (e.g. by ser2net),
rfc2217s://HOST:PORT for one inside TLS; PELKRON_TLS_CA, PELKRON_TLS_CERT
and PELKRON_TLS_KEY stand in for the --tls- options; PELKRON_TLS_PASSWORD
holds a .pfx's or key's password.
On Windows and Linux, usb:VID:PID or usb:VID:PID:SERIAL for the one USB
adapter with that identity, wherever it is plugged in (--list shows it);
usb-port:LOCATION for the one plugged into that USB socket (--list shows it).

When standard error is a terminal and the echo does not go there (standard
output is a file or a pipe, or --quiet), a status line on standard error
shows the progress, as wide as the window. When standard error is a
terminal, a run that ends with status 0 ends there with the bytes sent, the
time taken and the SHA-256 of the file, and a line that has not moved for
30 s is explained once.

Exit status:
  0  the whole file and the terminator went out
  1  the port cannot be opened or refused a setting ("Open Error!")
  2  wrong use of the command line
  3  the file cannot be opened or read, or changed while it was being sent
  4  the port failed during the transfer ("Write Error!", "Read Error!")
  5  --timeout ran out
Ctrl-C ends a run without the terminator and never with status 0: on Windows
with -1073741510, elsewhere by the signal (130 in a shell).
Status 0 means that every byte of the file and the terminator have left the
port (the serial driver has put them on the line, or, for a port over the
network, the server has taken them); that the device received them is what the
protocol cannot confirm: on a pseudo-terminal the program at the other end may
not have read them yet, and through a server they may still be on their way.
)"},
        {"help of pelkron2 on Windows", [] { return help_text("pelkron2", true, "COM6", "/?", "mode COM6: odsr=off idsr=off octs=off"); },
         R"(Usage: pelkron2 [OPTION]... FILE
Send FILE to the device on a serial port as nibble pairs in blocks of 1024
bytes, waiting after each block for the device's acknowledgement 0x90, and
end with the terminator 0x10. Each pair and each read is echoed on standard
output.
FILE - reads standard input. The line is 1200 baud, 8 data bits, no parity,
one stop bit.

Options:
  -p, --port PORT        the serial port for this run
      --timeout SECONDS  give up when a write has been held that long,
                         or an acknowledgement has not come that long
  -q, --quiet            no echo on standard output
      --tls-ca FILE      rfc2217s://: the CA of the server's certificate
      --tls-cert FILE    rfc2217s://: our certificate, for a server that asks
      --tls-key FILE     rfc2217s://: its private key
      --json             JSON Lines on standard output in place of the echo
      --log FILE         append a record of the run to FILE (one JSON line)
      --wait SECONDS     wait that long for a port not there yet or in use
      --list             list the serial ports of this machine
  -h, --help             show this help (also -?, /? and /help)
  -V, --version          show the version and the built-in port
      --                 end of the options (for a file named like one)

The port is PORT, else the environment variable PELKRON_PORT when it is set
and not empty, else the port built into this program: COM6
On Windows, COM1, com12, ... (any number); on Linux and other POSIX systems,
the device's path, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/ name; anywhere,
rfc2217://HOST:PORT for a port served over the network (e.g. by ser2net),
rfc2217s://HOST:PORT for one inside TLS; PELKRON_TLS_CA, PELKRON_TLS_CERT
and PELKRON_TLS_KEY stand in for the --tls- options; PELKRON_TLS_PASSWORD
holds a .pfx's or key's password.
On Windows and Linux, usb:VID:PID or usb:VID:PID:SERIAL for the one USB
adapter with that identity, wherever it is plugged in (--list shows it);
usb-port:LOCATION for the one plugged into that USB socket (--list shows it).
A Windows port keeps the DSR handshake (and DTR and RTS) that mode or another
program set; if an upload never moves, turn the handshake off:
  mode COM6: odsr=off idsr=off octs=off

When standard error is a terminal and the echo does not go there (standard
output is a file or a pipe, or --quiet), a status line on standard error
shows the progress, as wide as the window. When standard error is a
terminal, a run that ends with status 0 ends there with the bytes sent, the
time taken and the SHA-256 of the file, and a line that has not moved for
30 s is explained once.

Exit status:
  0  the whole file and the terminator went out
  1  the port cannot be opened or refused a setting ("Open Error!")
  2  wrong use of the command line
  3  the file cannot be opened or read, or changed while it was being sent
  4  the port failed during the transfer ("Write Error!", "Read Error!")
  5  --timeout ran out
Ctrl-C ends a run without the terminator and never with status 0: on Windows
with -1073741510, elsewhere by the signal (130 in a shell).
Status 0 means that every byte of the file and the terminator have left the
port (the serial driver has put them on the line, or, for a port over the
network, the server has taken them); that the device received them is what the
protocol cannot confirm: on a pseudo-terminal the program at the other end may
not have read them yet, and through a server they may still be on their way.
)"},
    };
}

// EXPECT rather than ASSERT, so one wrong row still lets the rest be checked; the label says which
// row failed.
void expect_rows(const std::vector<MessageRow>& rows) {
    for (const MessageRow& row : rows) EXPECT_EQ(row.text(), row.expected) << row.what;
}

// Each test builds its rows afresh, so one test's rows cannot affect another's.
TEST(Messages, OpenFailuresSayWhatHappenedInTheirOwnWords) { expect_rows(open_rows()); }

TEST(Messages, TransferFailuresNameThePortAndWhy) { expect_rows(transfer_rows()); }

TEST(Messages, TimeOutsSayWhatDidNotHappenAndWhatBecameOfTheEnd) { expect_rows(time_out_rows()); }

TEST(Messages, AStillLineSaysWhatIsSeenWhatToCheckAndHowToGiveUp) { expect_rows(still_line_rows()); }

TEST(Messages, EveryOtherMessageAndTheHelp) { expect_rows(other_rows()); }

// A USB port with a name and an identity and nothing else, so only the identity shapes the advice
// and list lines.
SerialPortInfo usb_port(const char* name, UsbIdentity identity) {
    SerialPortInfo port;
    port.name = name;
    port.usb = true;
    port.identity = identity;
    return port;
}


// ------------------------------------------- several adapters: the advice

struct AdviceCase {
    // Used as the test's own name through PrintTo and the name generator.
    const char* name;
    const char* port;  // as given
    // The ports that matched the name as given, in the order the advice lists them.
    std::vector<SerialPortInfo> candidates;
    // The expected text of open_failure_reason, without the "Open Error!" line.
    const char* reason;
};

// gtest prints a failing parameter through this, giving the row's name instead of its bytes.
void PrintTo(const AdviceCase& c, std::ostream* out) { *out << c.name; }

class SeveralAdapters : public ::testing::TestWithParam<AdviceCase> {};

// The advice names the adapters so that each can be given as shown and is
// then chosen.
TEST_P(SeveralAdapters, AreNamedAsTheyCanBeGivenWithWhatTellsThemApart) {
    // Only the problem and the candidates are set, so the advice comes from the name as given and
    // the candidates' identities alone.
    const AdviceCase& c = GetParam();
    PortFailure failure;
    failure.problem = port_several_adapters;
    failure.candidates = c.candidates;
    EXPECT_EQ(open_failure_reason("pelkron", c.port, failure), c.reason);
}

// The last argument names each instance after its row, so a failure reports, say, serials_differ.
INSTANTIATE_TEST_SUITE_P(
    Table, SeveralAdapters,
    ::testing::Values(
        AdviceCase{"serials_differ", "usb:0403:6001",
                   {usb_port("COM7", {"0403", "6001", "A12345"}), usb_port("COM12", {"0403", "6001", "B67890"})},
                   "2 ports have this identity: usb:0403:6001:A12345 on COM7, usb:0403:6001:B67890 on COM12; "
                   "add the serial number"},
        AdviceCase{"serials_differ_only_in_case", "usb:0403:6001",
                   {usb_port("/dev/ttyUSB0", {"0403", "6001", "abc12"}),
                    usb_port("/dev/ttyUSB1", {"0403", "6001", "ABC12"})},
                   "2 ports have this identity: usb:0403:6001:abc12 on /dev/ttyUSB0, usb:0403:6001:ABC12 on "
                   "/dev/ttyUSB1; add the serial number"},
        // The serial number given matched both ignoring case.
        AdviceCase{"serial_given_in_a_third_case", "usb:0403:6001:Abc12",
                   {usb_port("/dev/ttyUSB0", {"0403", "6001", "abc12"}),
                    usb_port("/dev/ttyUSB1", {"0403", "6001", "ABC12"})},
                   "2 ports have this identity: usb:0403:6001:abc12 on /dev/ttyUSB0, usb:0403:6001:ABC12 on "
                   "/dev/ttyUSB1; give the serial number exactly as shown"},
        AdviceCase{"serial_with_a_trailing_space", "usb:0403:6001",
                   {usb_port("/dev/ttyUSB0", {"0403", "6001", "T1 "}), usb_port("/dev/ttyUSB1", {"0403", "6001", "T1"})},
                   "2 ports have this identity: \"usb:0403:6001:T1 \" on /dev/ttyUSB0, usb:0403:6001:T1 on "
                   "/dev/ttyUSB1; add the serial number"},
        AdviceCase{"no_serials", "usb:1a86:7523",
                   {usb_port("COM3", {"1a86", "7523", ""}), usb_port("COM4", {"1a86", "7523", ""})},
                   "2 ports have this identity: usb:1a86:7523 on COM3, usb:1a86:7523 on COM4; their serial numbers "
                   "do not tell them apart: give the port's name"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- --list lines

TEST(PortListLine, ShowsWhatIsKnownAndTheIdentityAsTheOptionTakesIt) {
    // A full line: name, description, identity, then the maker in parentheses.
    SerialPortInfo windows_adapter = usb_port("COM7", {"0403", "6001", "A12345"});
    windows_adapter.description = "USB Serial Port (COM7)";
    windows_adapter.maker = "FTDI";
    EXPECT_EQ(port_list_line(windows_adapter), "COM7: USB Serial Port (COM7), usb:0403:6001:A12345 (FTDI)");

    // An empty serial drops out of the identity, and without a maker no parentheses follow.
    SerialPortInfo no_serial = usb_port("COM3", {"1a86", "7523", ""});
    no_serial.description = "USB-SERIAL CH340 (COM3)";
    EXPECT_EQ(port_list_line(no_serial), "COM3: USB-SERIAL CH340 (COM3), usb:1a86:7523");

    // Where it is plugged in, as -p takes it, after the identity.
    SerialPortInfo in_hub = usb_port("/dev/ttyUSB1", {"1a86", "7523", ""});
    in_hub.description = "ch341-uart";
    in_hub.location = "1-1.4";
    // The location comes last, prefixed with "usb-port:" so it can be given to -p as printed.
    EXPECT_EQ(port_list_line(in_hub), "/dev/ttyUSB1: ch341-uart, usb:1a86:7523, usb-port:1-1.4");
    // The same object as above, now with a location; a Windows location path with parentheses and
    // '#' is printed as it stands.
    windows_adapter.location = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
    EXPECT_EQ(port_list_line(windows_adapter),
              "COM7: USB Serial Port (COM7), usb:0403:6001:A12345 (FTDI), usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)");

    // No USB identity: the maker is set but not shown, since it appears only after an identity.
    SerialPortInfo virtual_port;
    virtual_port.name = "\\\\.\\CNCA0";
    virtual_port.description = "\\Device\\com0com10";
    virtual_port.maker = "not shown without an identity";
    EXPECT_EQ(port_list_line(virtual_port), "\\\\.\\CNCA0: \\Device\\com0com10");

    // Nothing but a name gives the name alone, without a colon.
    SerialPortInfo bare;
    bare.name = "/dev/cuaU0";
    EXPECT_EQ(port_list_line(bare), "/dev/cuaU0");
}

// ------------------------------- adapters plugged in without a working port

AdapterWithoutPort windows_adapter(const UsbIdentity& identity, unsigned long code, const std::string& maker,
                                   const std::string& port_name) {
    // An adapter Windows reports with a problem code; an empty port_name makes the line say "no
    // working port" rather than "COMx does not work".
    AdapterWithoutPort adapter;
    adapter.identity = identity;
    adapter.problem = adapter_device_problem;
    adapter.problem_code = code;
    adapter.maker = maker;
    adapter.port_name = port_name;
    return adapter;
}

// An adapter with no driver bound; a non-empty module adds the modprobe command to the advice.
AdapterWithoutPort linux_adapter(const UsbIdentity& identity, const std::string& maker, const std::string& module) {
    AdapterWithoutPort adapter;
    adapter.identity = identity;
    adapter.problem = adapter_no_driver_bound;
    adapter.maker = maker;
    adapter.kernel_module = module;
    return adapter;
}

// From the device's facts (identity, problem code, port name) to the line
// --list shows: Device Manager's codes in words that say what is wrong.
TEST(AdapterWithoutPortLine, SaysWhichAdapterAndWhatIsWrong) {
    // Codes 31 and 39 share their words, code 22 is worded as an instruction, an empty maker drops
    // the parentheses, and a serial ending in a space puts the whole identity in quotes.
    const std::pair<AdapterWithoutPort, const char*> rows[] = {
        {windows_adapter({"1a86", "7523", ""}, 28, "USB2.0-Serial", ""),
         "usb:1a86:7523 (USB2.0-Serial): no working port: no driver installed (Device Manager: code 28)"},
        {windows_adapter({"067b", "2303", ""}, 10, "Prolific", "COM5"),
         "usb:067b:2303 (Prolific): COM5 does not work: the driver could not start the device (Device Manager: "
         "code 10)"},
        {windows_adapter({"1a86", "7523", ""}, 43, "wch.cn", "COM3"),
         "usb:1a86:7523 (wch.cn): COM3 does not work: Windows stopped the device after it reported a problem "
         "(Device Manager: code 43)"},
        {windows_adapter({"0403", "6001", "A12345"}, 22, "FTDI", ""),
         "usb:0403:6001:A12345 (FTDI): no working port: disabled in Device Manager (code 22): enable it there"},
        {windows_adapter({"067b", "23a3", ""}, 52, "", ""),
         "usb:067b:23a3: no working port: Windows cannot verify the driver's signature (Device Manager: code 52)"},
        {windows_adapter({"10c4", "ea60", "0001"}, 18, "Silicon Labs", ""),
         "usb:10c4:ea60:0001 (Silicon Labs): no working port: its driver must be installed again (Device Manager: "
         "code 18)"},
        {windows_adapter({"10c4", "ea60", ""}, 31, "", ""),
         "usb:10c4:ea60: no working port: Windows could not load the driver (Device Manager: code 31)"},
        {windows_adapter({"10c4", "ea60", ""}, 39, "", ""),
         "usb:10c4:ea60: no working port: Windows could not load the driver (Device Manager: code 39)"},
        {windows_adapter({"0403", "6015", ""}, 48, "", ""),
         "usb:0403:6015: no working port: Windows reports a problem with it (Device Manager: code 48)"},
        {windows_adapter({"0403", "6001", "A1 "}, 28, "", ""),
         "\"usb:0403:6001:A1 \": no working port: no driver installed (Device Manager: code 28)"},
        {linux_adapter({"1a86", "7523", ""}, "USB Serial", "ch341"),
         "usb:1a86:7523 (USB Serial): no working port: no driver bound to this USB serial adapter (is its kernel "
         "module loaded? sudo modprobe ch341)"},
        {linux_adapter({"1a86", "55d4", "5434"}, "", ""),
         "usb:1a86:55d4:5434: no working port: no driver bound to this USB serial adapter (is its kernel module "
         "loaded?)"},
    };
    // Each adapter line is compared on its own, without the port list around it.
    for (const auto& row : rows) EXPECT_EQ(adapter_without_port_line(row.first), row.second);
}

// --list: after the ports, or after "none found" when only such adapters
// are there.
TEST(AdapterWithoutPortLine, ListedAfterThePorts) {
    // The maker is left empty, so the port's line has no parentheses after its identity.
    SerialPortInfo port = usb_port("COM7", {"0403", "6001", "A12345"});
    port.description = "USB Serial Port (COM7)";
    const AdapterWithoutPort ch340 = windows_adapter({"1a86", "7523", ""}, 28, "", "");
    EXPECT_EQ(port_list_text({port}, {ch340}),
              "COM7: USB Serial Port (COM7), usb:0403:6001:A12345\n"
              "usb:1a86:7523: no working port: no driver installed (Device Manager: code 28)\n");
    // With no ports, "No serial ports found." still comes first and the adapter lines follow it.
    EXPECT_EQ(port_list_text({}, {ch340}),
              "No serial ports found.\n"
              "usb:1a86:7523: no working port: no driver installed (Device Manager: code 28)\n");
    // The one-argument call lists ports only, so no adapter line appears.
    EXPECT_EQ(port_list_text({port}), "COM7: USB Serial Port (COM7), usb:0403:6001:A12345\n");
}

// -p usb:... that matches only adapters without a working port: what is
// wrong with them, not "none is plugged in".
TEST(AdapterWithoutPortLine, AUsbNameOfOneSaysWhatIsWrong) {
    // The same failure is reused below with only without_port changed, so port_no_adapter holds
    // throughout.
    PortFailure failure;
    failure.problem = port_no_adapter;
    failure.without_port = {windows_adapter({"1a86", "7523", ""}, 28, "", "")};
    // With one such adapter the reason is singular, followed by that adapter's problem words.
    EXPECT_EQ(open_failure_reason("pelkron", "usb:1a86:7523", failure),
              "the adapter with this identity has no working port: no driver installed (Device Manager: code 28)");
    EXPECT_EQ(open_failure_text("pelkron.exe", "pelkron", "usb:1a86:7523", failure),
              "Open Error!\npelkron.exe: usb:1a86:7523: the adapter with this identity has no working port: no "
              "driver installed (Device Manager: code 28)\n");

    // An adapter that has a port name puts "(COM5 does not work)" before the colon.
    failure.without_port = {windows_adapter({"067b", "2303", ""}, 10, "", "COM5")};
    EXPECT_EQ(open_failure_reason("pelkron", "usb:067b:2303", failure),
              "the adapter with this identity has no working port (COM5 does not work): the driver could not start "
              "the device (Device Manager: code 10)");

    // Two such adapters make the wording plural, and each adapter's full --list line follows,
    // separated by "; ".
    failure.without_port = {windows_adapter({"1a86", "7523", ""}, 28, "", ""),
                            windows_adapter({"1a86", "7523", ""}, 43, "", "COM4")};
    EXPECT_EQ(open_failure_reason("pelkron", "usb:1a86:7523", failure),
              "the adapters with this identity have no working port; usb:1a86:7523: no working port: no driver "
              "installed (Device Manager: code 28); usb:1a86:7523: COM4 does not work: Windows stopped the device "
              "after it reported a problem (Device Manager: code 43)");

    // --wait shows the same reason after its waiting line.
    failure.without_port = {linux_adapter({"1a86", "7523", ""}, "", "ch341")};
    EXPECT_EQ(open_failure_reason("pelkron", "usb:1a86:7523", failure),
              "the adapter with this identity has no working port: no driver bound to this USB serial adapter (is "
              "its kernel module loaded? sudo modprobe ch341)");
}

// What is wrong with a remote port's name, in the words of the usage
// message and the open failure.
TEST(Messages, AMalformedAddressIsSaidWithThePartThatIsWrong) {
    // Each row pairs a name with the words naming the part that is wrong. Port 0 and the 21-digit
    // number are both out of range, the long one repeated as given, and a bare IPv6 address is
    // caught by its extra colons.
    const std::pair<const char*, const char*> rows[] = {
        {"rfc2217://127.0.0.1", "no port number in 'rfc2217://127.0.0.1'"},
        {"rfc2217://lab:", "no port number in 'rfc2217://lab:'"},
        {"rfc2217://", "no host in 'rfc2217://'"},
        {"rfc2217://:7001", "no host in 'rfc2217://:7001'"},
        {"rfc2217://[]:7001", "no host in 'rfc2217://[]:7001'"},
        {"rfc2217://lab:0", "port 0 is out of range"},
        {"rfc2217://host:99999", "port 99999 is out of range"},
        {"rfc2217://host:123456789012345678901", "port 123456789012345678901 is out of range"},
        {"rfc2217://lab:telnet", "'telnet' is not a port number in 'rfc2217://lab:telnet'"},
        {"rfc2217://lab:7001/ttyS0", "'7001/ttyS0' is not a port number in 'rfc2217://lab:7001/ttyS0'"},
        {"rfc2217://fd00::17:7002", "more than one ':' in 'rfc2217://fd00::17:7002' (an IPv6 address goes in brackets: rfc2217://[ADDRESS]:PORT)"},
        {"rfc2217://[fd00::17:7002", "no ']' after the IPv6 address in 'rfc2217://[fd00::17:7002'"},
        {"rfc2217://[fd00::17]7002", "':' and the port number must follow the ']' in 'rfc2217://[fd00::17]7002'"},
        {"rfc2217://[fd00::17]", "no port number in 'rfc2217://[fd00::17]'"},
        {"COM6", "'COM6' does not start with rfc2217://"},
    };
    // Streams the name so a mismatch shows which row failed.
    for (const auto& row : rows) EXPECT_EQ(address_problem_words(row.first), row.second) << row.first;
    // A well-formed address gives an empty string, which callers read as no problem.
    EXPECT_EQ(address_problem_words("rfc2217://lab:7001"), "");
}

// What is wrong with a USB socket's name, in the words of the usage message.
TEST(Messages, AMalformedSocketIsSaidWithTheFormToGive) {
    // An empty location, a trailing dash, a port name in place of a location and an upper-case
    // prefix are all refused with the same words.
    for (const char* name : {"usb-port:", "usb-port:1-", "usb-port:COM7", "USB-PORT:1-1.4:1.0"}) {
        EXPECT_EQ(socket_problem_words(name), "'" + std::string(name) +
                                                  "' is not a USB socket: give usb-port: and where the adapter is "
                                                  "plugged in, as --list shows it")
            << name;
    }
    // A Linux-style location and a Windows location path are both accepted.
    EXPECT_EQ(socket_problem_words("usb-port:1-1.4"), "");
    EXPECT_EQ(socket_problem_words("usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"), "");
}

// ------------------------------------------------ rfc2217s:// refusals

struct TlsRefusalCase {
    // Used as the instance name.
    const char* name;
    PortProblem problem;
    TlsProblem tls;
    // The file the TLS engine complained about, named in the file rows.
    const char* file;
    // Shown in parentheses where a row's wording has room for it.
    const char* system_words;
    // Set only for the row whose server serves the port in the clear, which picks that wording
    // over quoting the server.
    bool plain_rfc2217;
    // What a non-TLS server sent, quoted when given.
    const char* server_words;
    const char* reason;
};

void PrintTo(const TlsRefusalCase& c, std::ostream* out) { *out << c.name; }

class TlsRefusal : public ::testing::TestWithParam<TlsRefusalCase> {};

// Every fact of the TLS engine has words of its own after "Open Error!".
TEST_P(TlsRefusal, IsSaidInWordsOfItsOwn) {
    // Every field the text may use is set from the row; the address and the seconds are fixed, so
    // only the TLS timeout row shows "5 s".
    const TlsRefusalCase& c = GetParam();
    PortFailure failure;
    failure.problem = c.problem;
    failure.tls = c.tls;
    failure.tls_file = c.file;
    failure.system_words = c.system_words;
    failure.plain_rfc2217 = c.plain_rfc2217;
    failure.server_words = c.server_words;
    failure.address = "lab:7001";
    failure.seconds = 5;
    EXPECT_EQ(open_failure_text("pelkron", "pelkron", "rfc2217s://lab:7001", failure),
              std::string("Open Error!\npelkron: rfc2217s://lab:7001: ") + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsRefusal,
    ::testing::Values(
        TlsRefusalCase{"untrusted", port_tls_refused, tls_untrusted, "", "", false, "",
                       "lab:7001's certificate is not signed by the CA given with --tls-ca (without it, by a CA this "
                       "system trusts): not the server meant, or the wrong CA"},
        TlsRefusalCase{"wrong_name", port_tls_refused, tls_wrong_name, "", "", false, "",
                       "lab:7001's certificate is made for another name: not the server meant, or its certificate "
                       "does not name the host as given"},
        TlsRefusalCase{"expired", port_tls_refused, tls_expired, "", "", false, "",
                       "lab:7001's certificate has expired or is not valid yet (is this machine's clock right?)"},
        TlsRefusalCase{"certificate_required", port_tls_refused, tls_certificate_required, "", "", false, "",
                       "lab:7001 requires a client certificate: give --tls-cert FILE and --tls-key FILE"},
        TlsRefusalCase{"certificate_refused", port_tls_refused, tls_certificate_refused, "", "", false, "",
                       "lab:7001 refused our certificate (--tls-cert): the server does not let it in"},
        TlsRefusalCase{"plain_rfc2217_port", port_tls_refused, tls_not_tls, "", "", true, "",
                       "lab:7001 does not speak TLS: it serves the port in the clear (rfc2217://)"},
        TlsRefusalCase{"other_server_with_words", port_tls_refused, tls_not_tls, "", "", false, "SSH-2.0-OpenSSH_9.2",
                       "lab:7001 does not speak TLS, saying \"SSH-2.0-OpenSSH_9.2\""},
        TlsRefusalCase{"file_unreadable", port_tls_refused, tls_file_unreadable, "ca.pem",
                       "No such file or directory", false, "", "cannot read ca.pem (No such file or directory)"},
        TlsRefusalCase{"no_certificate", port_tls_refused, tls_no_certificate_in_file, "me.crt", "", false, "",
                       "me.crt holds no certificate that can be used"},
        TlsRefusalCase{"no_key", port_tls_refused, tls_no_key_in_file, "me.key", "an EC key", false, "",
                       "me.key holds no private key that can be used (an EC key)"},
        TlsRefusalCase{"wrong_password", port_tls_refused, tls_wrong_password, "me.pfx", "", false, "",
                       "the password in PELKRON_TLS_PASSWORD does not open me.pfx"},
        TlsRefusalCase{"key_mismatch", port_tls_refused, tls_key_mismatch, "me.key", "", false, "",
                       "the key me.key is not the certificate's (--tls-cert and --tls-key)"},
        TlsRefusalCase{"timed_out", port_tls_refused, tls_timed_out, "", "", false, "",
                       "the TLS handshake with lab:7001 did not finish within 5 s"},
        TlsRefusalCase{"closed", port_tls_refused, tls_closed, "", "", false, "",
                       "lab:7001 closed the connection during the TLS handshake"},
        TlsRefusalCase{"reset", port_tls_refused, tls_reset, "", "Connection reset by peer", false, "",
                       "lab:7001 reset the connection during the TLS handshake (Connection reset by peer)"},
        TlsRefusalCase{"other", port_tls_refused, tls_other, "", "unsupported protocol", false, "",
                       "TLS with lab:7001 failed (unsupported protocol)"},
        TlsRefusalCase{"tls_port_given_in_the_clear", port_tls_expected, tls_other, "", "", false, "",
                       "lab:7001 closed the connection without a word of telnet, as a port served inside TLS does: "
                       "if it is one, use rfc2217s://lab:7001"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Messages, WaitSaysWhatItWaitsForAndHowLong) {
    // The waiting text has no program name and no newline, while the final line after --wait
    // carries both.
    EXPECT_EQ(waiting_text("usb:0403:6001", 3, 10), "waiting for usb:0403:6001 (3 of 10 s)");
    EXPECT_EQ(waited_text("pelkron", "COM7", 10), "pelkron: COM7: still so after waiting 10 s (--wait)\n");
}

TEST(Messages, AKeyOthersMayReadIsOneWarningLine) {
    // The key's path appears twice: in the warning and in the chmod 600 command.
    EXPECT_EQ(key_file_warning_text("pelkron", "/home/lab/me.key"),
              "pelkron: warning: other users of this machine can read the key /home/lab/me.key (chmod 600 "
              "/home/lab/me.key)\n");
}

// What status 0 means is one sentence, word for word the same in --help,
// the Explorer window's last words, README.md, the Windows README.txt and
// both man pages, however each breaks its lines.
std::string words_of(const std::string& text) {
    // Every space, line break, carriage return and tab becomes one space, and runs and leading
    // ones collapse, so "a \n b" gives "a b"; only one trailing space can remain.
    std::string words;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space && (words.empty() || words.back() == ' ')) continue;
        words += space ? ' ' : c;
    }
    return words;
}

TEST(StatusZero, IsOneSentenceInTheHelpTheReadmesAndTheManPages) {
    // The sentence is reduced the same way as each text it is looked for in, so line breaks never
    // matter.
    const std::string sentence = words_of(status_zero_meaning);
    // rfind from position 0 can match only at the start, so this is a prefix check.
    ASSERT_EQ(sentence.rfind("Status 0 means ", 0), 0u) << sentence;
    // The help's line breaks differ from the sentence's own, which is why both go through
    // words_of.
    EXPECT_NE(words_of(help_text("pelkron", false, "/dev/ttyS5", nullptr, "")).find(sentence), std::string::npos);
    EXPECT_NE(words_of(explorer_outcome("pelkron", 0, "C:\\fw.bin", "COM7")).find(sentence), std::string::npos);
    // Paths are relative to PELKRON_SOURCE_DIR, which the build supplies, so the check does not
    // depend on the working directory.
    for (const char* file : {"README.md", "packaging/windows/README.txt", "man/pelkron.1.in", "man/pelkron2.1.in"}) {
        std::ifstream in(std::string(PELKRON_SOURCE_DIR) + "/" + file);
        // A missing file stops this test at once rather than reporting the sentence as absent from
        // it.
        ASSERT_TRUE(in) << file;
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_NE(words_of(text.str()).find(sentence), std::string::npos) << file << " lacks: " << sentence;
    }
}

}  // namespace
