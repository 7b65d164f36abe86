// The command line of both programs: options, then one file.
//
//   pelkron [-p PORT | --port PORT | --port=PORT] [--timeout SECONDS] [-q | --quiet]
//           [--tls-ca FILE] [--tls-cert FILE] [--tls-key FILE] [--json] [--log FILE] [--wait SECONDS] FILE
//   pelkron --list | -h | --help | -V | --version
//
// "--" ends the options; "-" as the file is standard input. The port is the
// option's, else PELKRON_PORT's when that is set and not empty, else the one
// built into the program. A port on the network (rfc2217://), a usb:
// identity and a USB socket (usb-port:) are checked here: a malformed one
// is wrong use, before anything is opened. The
// --tls- options belong to a port served inside TLS (rfc2217s://): given
// with any other port they are wrong use. PELKRON_TLS_CA, PELKRON_TLS_CERT
// and PELKRON_TLS_KEY stand in for options not given, and are ignored for
// other ports (a script may set them once for all its uploads).
#pragma once

#include <string>

enum CommandAction {
    command_upload,
    command_help,
    command_version,
    command_list,
    command_wrong_use  // `problem` says what was wrong
};

enum PortSource { port_from_option, port_from_environment, port_built_in };

struct CommandLine {
    CommandAction action = command_wrong_use;
    std::string file;             // "-" for standard input
    std::string port;
    PortSource port_source = port_built_in;
    int timeout_seconds = 0;      // 0: wait for ever
    bool quiet = false;           // no echo on standard output
    // rfc2217s://: the CA that signed the server's certificate ("": the
    // system's trust store), and our certificate and key ("": none).
    std::string tls_ca;
    std::string tls_cert;
    std::string tls_key;
    bool json = false;            // --json: JSON Lines on standard output in place of the echo
    std::string log;              // --log FILE: append a record of the run there; "" for none
    int wait_seconds = 0;         // --wait: how long to wait for a port not there or in use; 0: not at all
    std::string problem;
};

constexpr int longest_timeout_seconds = 2000000;  // about 23 days, and still an int of milliseconds

// argv[0] is the program's own name and is not looked at. `environment_port`
// is PELKRON_PORT's value, or null when it is not set. `help_switch` is the
// platform's own word for --help ("/?" on Windows), or null.
CommandLine parse_command_line(int argc, const char* const* argv, const char* environment_port,
                               const char* built_in_port, const char* help_switch = nullptr);

// The PELKRON_TLS_ variables' values (null when not set) for the --tls-
// options not given, once the port is known: only for rfc2217s://. A key
// without a certificate is wrong use.
void add_tls_environment(CommandLine& command, const char* ca, const char* cert, const char* key);
// Whether --json stands among the options, even on a command line that is
// wrong: its end event is due too.
bool json_requested(int argc, const char* const* argv);
