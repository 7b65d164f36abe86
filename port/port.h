// The serial port that both senders talk through: one connection per
// process, opened once, closed once at the end of the run.
//
// Every transfer passes through the connection's one-byte transfer buffer and
// records its byte count in the transfer count. A read that receives nothing
// therefore leaves the buffer holding the byte last written or received; the
// block sender prints exactly that.
//
// No function here prints or exits: each failure is described in the
// connection's `failure` as facts, and the command line says it in words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Which flow control the device uses to pace the host.
enum PortProfile {
    stream_profile,  // the device holds and releases our output with XOFF/XON
    block_profile    // no handshake at all: the device paces us by acknowledging blocks
};

// What went wrong, as facts: the words for each are the command line's
// (cli/messages.cpp).
enum PortProblem {
    port_no_problem,
    port_not_found,        // no such port
    port_no_access,        // the user may not open it (`access_group`: who may, where the system says)
    port_in_use,           // another program has it
    port_not_serial,       // it exists but is no serial port
    port_too_many_files,   // POSIX: its descriptor is beyond what select() can wait on
    port_settings_failed,  // the system refused the call that sets `setting` (setting_line or setting_time_outs)
    port_setting_refused,  // the port did not take a setting (`setting`; `network` when a server left it unanswered)
    port_gone,             // unplugged, hung up or closed by the other side (`cause`)
    port_drain_failed,     // the port failed before everything queued had left (`cause`)
    port_timed_out,        // a write stayed blocked for the whole time limit
    port_bad_address,      // rfc2217://: the name is malformed (network/address.h says how)
    port_unreachable,      // rfc2217://: no server answered at `address` (`network` says why)
    port_not_rfc2217,      // rfc2217://: the server at `address` does not serve the port (`network` says why)
    port_bad_identity,     // usb:...: not of the form usb:VID:PID[:SERIAL]
    port_no_adapter,       // usb:...: no port's adapter has that identity (`candidates`: the USB ports there are)
    port_several_adapters, // usb:...: more than one has it (`candidates`: those)
    port_bad_socket,       // usb-port:...: not the shape of a USB socket's location
    port_empty_socket,     // usb-port:...: no port is plugged in there (`candidates`: the USB ports there are)
    port_several_in_socket,// usb-port:...: a multi-port adapter is (`candidates`: its ports)
    port_server_closed,    // rfc2217://: the server closed the connection during set-up (`server_words`)
    port_bad_answer,       // rfc2217://: the server sent a malformed or oversized answer
    port_tls_refused,      // rfc2217s://: TLS did not come about (`tls`, `tls_file`, `system_words`)
    port_tls_expected,     // rfc2217://: the server closed at once without a byte, or answered in TLS
    port_other             // anything else: `system_words` says what
};

// Why a port failed when the system had no words for it.
enum PortCause {
    cause_system,           // `system_words` says it
    cause_line_hung_up,     // a read found the line hung up
    cause_nothing_written,  // Windows: a write that neither wrote its byte nor failed
    cause_server_closed     // the server closed the connection
};

// One setting of the line as the backends set it. Where two backends set
// different things, they are different settings.
enum PortSetting {
    setting_none,
    setting_speed,              // 1200 baud (port/line.h)
    setting_data_bits,          // 8
    setting_parity,             // none
    setting_stop_bits,          // one
    setting_raw_input,          // termios: no BREAK, parity or newline processing
    setting_raw_output,         // termios: no output processing
    setting_raw_mode,           // termios: no echo, line editing or signals
    setting_receiver_on,        // termios: receiver on, carrier detect ignored
    setting_hardware_flow_off,  // no CTS handshake
    setting_xon_xoff_on,        // the stream profile: XON/XOFF pace our output
    setting_xon_xoff_off,       // the block profile: 0x11 and 0x13 are bytes like any other
    setting_no_flow_control,    // RFC 2217: no outbound flow control of any kind (SET-CONTROL 1)
    setting_no_inbound_flow,    // RFC 2217: the remote driver sends no XON/XOFF of its own (SET-CONTROL 14)
    setting_flow_characters,    // XON 0x11 and XOFF 0x13
    setting_read_time_out,      // termios: VMIN and VTIME
    setting_time_outs,          // Windows: the COMMTIMEOUTS
    setting_no_abort_on_error,  // Windows: fAbortOnError off
    setting_line                // the call that sets all of the line's settings at once
};

// Why a server on the network could not serve the port.
enum NetworkReason {
    network_no_reason,
    network_system_error,         // `system_words` says it
    network_lookup_too_slow,      // the name lookup did not finish within `seconds`
    network_no_answer,            // connecting: no answer within `seconds`
    network_no_address,           // the name has no address to connect to
    network_no_sockets,           // Windows: Winsock cannot be started
    network_refuses_com_port,     // the server refuses the COM port option
    network_refuses_binary,       // the server refuses binary transmission
    network_no_com_port_option,   // no COM port option within `seconds`
    network_broke_off,            // the connection broke during set-up (`cause`)
    network_does_not_answer,      // a question during set-up went unanswered
    network_setting_unanswered    // port_setting_refused: the server did not answer the setting
};

// Why a port served inside TLS (rfc2217s://) was refused: the TLS engine's
// facts (network/tls.h).
enum TlsProblem {
    tls_untrusted,                   // the server's chain leads to no CA we trust (the one given, or the system's)
    tls_wrong_name,                  // the certificate is made for another name or address
    tls_expired,                     // the server's certificate has expired, or is not valid yet
    tls_certificate_required,        // the server wants a certificate of ours; none was given
    tls_certificate_refused,         // the server refused the certificate we gave
    tls_not_tls,                     // the server does not speak TLS: `received` holds what it sent
    tls_file_unreadable,             // `file` cannot be read: `detail` says why (the system's words)
    tls_no_certificate_in_file,      // `file` holds no certificate we can use
    tls_no_key_in_file,              // `file` holds no private key we can use (`detail`: why, if known)
    tls_wrong_password,              // the .pfx or the key's pass phrase does not open with the password
    tls_key_mismatch,                // the key is not the certificate's
    tls_timed_out,                   // the handshake did not finish by the deadline
    tls_closed,                      // the server closed the connection (`detail`: how)
    tls_reset,                       // the server reset the connection
    tls_other                        // anything else: `detail` has the library's or the system's words
};

// A USB serial adapter's identity: what `-p usb:VID:PID[:SERIAL]` names. It
// stays the same whichever socket the adapter is plugged into, where the
// COM number or ttyUSB number does not.
struct UsbIdentity {
    std::string vendor;   // four lower-case hexadecimal digits
    std::string product;  // the same
    std::string serial;   // as the adapter reports it; empty when it has none
};

// One serial port of this machine, as the system describes it.
struct SerialPortInfo {
    std::string name;         // what -p takes: COM7, \\.\CNCA0, /dev/ttyUSB0
    std::string description;  // Windows: its friendly name, or the device behind the name; Linux: the driver
    bool usb = false;         // a USB adapter, with its identity
    UsbIdentity identity;
    std::string maker;        // who made it, and on Linux the product as the adapter names it
    std::string stable_name;  // Linux: the /dev/serial/by-id/ name, which survives replugging
    // A USB adapter: the socket it is plugged into, as "usb-port:" names it
    // (discovery/usb_socket.h); "" when the system does not say.
    std::string location;
};

// Why a USB serial adapter that is plugged in has no port that works.
enum AdapterProblem {
    adapter_no_driver_bound,  // Linux: no driver has taken its serial interface
    adapter_device_problem    // Windows: the device has Device Manager's problem code `problem_code`
};

// A USB serial adapter that is plugged in but gives no port to open: a
// driver missing or failed.
struct AdapterWithoutPort {
    UsbIdentity identity;
    std::string maker;                 // who made it, as the system knows it
    AdapterProblem problem = adapter_no_driver_bound;
    unsigned long problem_code = 0;    // adapter_device_problem: CM_PROB_* (28: no driver installed)
    std::string port_name;             // Windows: the COM name it was given, which does not work; else empty
    std::string kernel_module;         // Linux: the module that serves this chip, when known (ch341)
};

// Another process that has a port of this machine open.
struct PortHolder {
    long pid = 0;
    std::string program;  // its name as the system keeps it (Linux: /proc/PID/comm); empty if unknown
};

struct PortFailure {
    PortProblem problem = port_no_problem;
    PortCause cause = cause_system;
    std::string system_words;  // the system's own words (strerror, FormatMessageW, getaddrinfo), if any
    PortSetting setting = setting_none;
    NetworkReason network = network_no_reason;
    std::string address;       // rfc2217://: the server as connected to, host:port
    int seconds = 0;           // the time limit a network reason names
    std::string server_words;  // port_server_closed: what the server said before it closed, if anything
                               // port_tls_refused with tls_not_tls: what a server that speaks no TLS said
    TlsProblem tls = tls_other;  // port_tls_refused: why (`system_words`: the library's or system's words)
    std::string tls_file;        // port_tls_refused: the file a file problem names
    // port_tls_refused with tls_not_tls: the server began with telnet's
    // negotiation, as a plain rfc2217:// port does.
    bool plain_rfc2217 = false;
    std::string access_group;  // port_no_access: the group that may open the port
    std::vector<SerialPortInfo> candidates = {};  // usb:... and usb-port:... names: the adapters to choose from
    // port_no_adapter: adapters with the identity given that are plugged
    // in but have no working port.
    std::vector<AdapterWithoutPort> without_port = {};
    std::vector<PortHolder> holders = {};  // port_in_use: the other processes seen holding it, if any
    // port_timed_out on a port served over the network: what stood still is
    // the connection, which looks the same whether the device holds the
    // line or the server stopped reading; and what the server had already
    // taken may still reach the device.
    bool via_server = false;
    // port_timed_out on a port of this machine whose driver had passed
    // everything on: what stood still is beyond the driver (a USB adapter
    // that holds its own buffer, say), and may still reach the device.
    bool beyond_driver = false;
};

struct PortBackend;  // the calls of one kind of port (port/backend.h)

struct PortConnection {
    const PortBackend* backend = nullptr;  // chosen at open; null while nothing is open
    void* state = nullptr;                 // the backend's own bookkeeping
    unsigned char transfer_buffer = 0;
    std::uint32_t transfer_count = 0;
    int write_timeout_ms = 0;          // 0: a held line is waited for as long as it takes
    // 0: a write or drain waits inside the call until it is done. Otherwise
    // one that waits comes back after about this long (port_write_waiting),
    // so that the caller can show the wait; a port on the network never does.
    int wait_report_ms = 0;
    // While a write or drain waits: how long the port has taken nothing and
    // its output queue has not moved (the device holds the line). 0 while
    // the line moves.
    long long held_ms = 0;
    // What the driver said about its output queue at a look while the byte
    // last read was already waiting to be read: more than 0 when that byte
    // came before everything written had left the driver, 0 when it may
    // have come after, -1 when the port cannot tell (a port on the
    // network). A pseudo-terminal always says 0.
    long queued_when_read = -1;
    PortFailure failure{};             // why the last call that failed did so
    // What the driver still held when a local port's output queue was first
    // thrown away (a failure, a time-out, a run given up): bytes that never
    // left. -1 while nothing was thrown away, or when the driver could not tell.
    long queued_when_discarded = -1;
    std::string resolved_name;         // the port a usb: or usb-port: name stands for, once found
    // A port on the network whose server left "no inbound flow control"
    // unanswered (pyserial's does): whether the remote driver may send
    // XON/XOFF of its own to the device is unknown. It would do so only if
    // its input filled, and the programs take in everything the server
    // sends, so the command line says nothing of it.
    bool inbound_flow_unconfirmed = false;
};

enum PortWriteResult {
    port_write_done,     // the byte is written (the drain: everything has left)
    port_write_waiting,  // not yet, after wait_report_ms: `held_ms` says whether the line moves; call again
    port_write_failed    // `failure` says why
};

// Writes one byte through the transfer buffer. Waits while the device holds
// the line, for at most write_timeout_ms when that is set, counted from
// when the line last moved (a byte taken, the output queue shorter), across
// the calls of one byte.
// After port_write_waiting, call again with the same byte to go on. Fails
// when the port has failed or the time ran out; what was still queued is
// then thrown away, so that nothing trickles out after we gave up. A server
// on the network may still pass on what it had already taken: after a
// time-out `failure.detail` says so then, and is empty otherwise.
PortWriteResult port_write_byte(PortConnection& port, unsigned char value);

// Bytes written and not yet on the line as the port's driver counts them;
// -1 when the port cannot tell (a port on the network).
long port_output_queued(PortConnection& port);

enum PortReadResult {
    port_read_done,    // transfer_count is 1 (a byte arrived) or 0 (about a second passed)
    port_read_failed   // the port is gone: hung up, unplugged or closed by the other side
};

// Reads at most one byte into the transfer buffer, giving up after about
// 1000 ms. A byte read says in `queued_when_read` whether it came before
// what was written had left the driver.
PortReadResult port_read_byte(PortConnection& port);

// Throws away everything received and not yet read; leaves sending alone.
void port_purge_input(PortConnection& port);

// Before a run's first byte: throws away everything the device sent before
// now, also what a server on the network had taken from it but not yet
// passed on (ser2net gathers what the device sends for a few character
// times, and its purge leaves that alone). Through a server this takes up
// to a tenth of a second.
void port_purge_earlier_input(PortConnection& port);

// Waits until every byte written has left the port, so that a finished run
// means the data is on the line rather than still queued in the driver
// (which could discard it when the process ends). With a write time-out, a
// queue that does not shrink for that long is a time-out, with the queue
// thrown away as port_write_byte does; so is a wait beyond the driver (the
// UART's transmitter, a USB adapter's own buffer) that lasts that long
// after the queue has emptied (`failure.beyond_driver`). port_write_waiting
// as for a write: call again to go on waiting.
PortWriteResult port_drain_output(PortConnection& port);

// How much longer, at the least, the line needs for what it has been given,
// in ms. A port of this machine: 0, since port_drain_output waits for the
// line itself. A port on another machine: the server may have taken bytes
// that its line, at 1200 baud, cannot have sent yet; a time limit that
// counts from when everything has left the port starts that much later.
long long port_line_time_left_ms(PortConnection& port);

// After the last drain of a run that went well: a USB adapter may still
// hold what its driver has passed on, and some drivers stop sending it, or
// drop DTR (which resets many devices), when the port is closed. Keeps the
// port open for as long as the line needs for what the adapter can still
// hold: at most `unconfirmed_bytes`, what was written since the device
// last showed that it had everything (adapter_linger_ms). Returns how long
// it kept it, in ms.
long long port_let_adapter_finish(PortConnection& port, long long unconfirmed_bytes);

// For a run that ends without its terminator: throws away what is still
// queued for the device, so that the rest of a file we have given up on
// never goes out after we have said so. A port on the network asks its
// server to throw away what it holds for the device (RFC 2217 PURGE-DATA,
// the access server's transmit buffer), waits up to a second for its
// answer, and resets the connection when it is closed. A server that does
// not honour the purge, or does not read it because the device holds its
// line, may still pass on what it had read.
void port_discard_output(PortConnection& port);

// Gives the port back: nothing of ours keeps others out of it afterwards.
// Nothing to do for a connection that was never opened.
void port_close(PortConnection& port);

// For a handler of a fatal signal (POSIX) or of Ctrl-C (Windows, on a
// thread of its own): throws away what is still queued for the open port
// (through a server: sends the purge and resets the connection, as
// port_discard_output does without waiting), and undoes what would keep
// others out of the port once we are gone. Async-signal-safe.
void port_release_on_signal();
