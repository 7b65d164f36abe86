/*
 * Turns the arguments into a CommandLine in one pass: options are read until "--", a word not
 * starting with '-', or a lone "-", and that word is the one file. An option taking a value
 * accepts three spellings; help, version and list end the pass at once and must stand last. After
 * the file, the port is chosen (option, then environment, then built in), and its form and any
 * --tls- options are checked. add_tls_environment runs after parsing, and json_requested scans on
 * its own so that even wrong use knows about --json.
 */
#include "cli/options.h"

#include <cstring>
#include <vector>

#include "cli/messages.h"
#include "common/text.h"
#include "discovery/usb_socket.h"
#include "discovery/usb_identity.h"
#include "network/address.h"

namespace {

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Every other field keeps its default, and callers return this at once, so whatever was parsed
// before the problem is dropped.
CommandLine wrong_use(std::string problem) {
    CommandLine command;
    command.action = command_wrong_use;
    command.problem = std::move(problem);
    return command;
}

// Help as people type it: "-?" anywhere; the platform's own switch, and
// where that is a slash switch ("/?" on Windows) "/help" in any case too.
bool asks_for_help(const char* arg, const char* help_switch) {
    // "-?" counts as help on every platform, even when help_switch is null.
    if (std::strcmp(arg, "-?") == 0) return true;
    if (!help_switch) return false;
    // "/HELP", "/Help" and the like are accepted only where the platform's switch starts with '/'.
    return std::strcmp(arg, help_switch) == 0 || (help_switch[0] == '/' && equal_ignoring_case(arg, "/help"));
}

// A positive whole number of seconds, digits only.
bool parse_seconds(const std::string& text, int& seconds) {
    // Nine digits at most keeps the running value within a 32-bit long before the range check.
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // For example, "0" and "2000001" fail and "007" gives 7; on failure `seconds` is left as it
    // was.
    if (value < 1 || value > longest_timeout_seconds) return false;
    seconds = static_cast<int>(value);
    return true;
}

// What is wrong with the form of a port name, found before anything is
// opened: an rfc2217:// address, a usb: identity or a usb-port: socket
// that cannot be one. Empty for a name of good form, and for any other
// port's name, which only the system can judge.
std::string port_name_problem(const std::string& port) {
    // The remote form is tried first, then the socket form, then usb:.
    if (is_remote_port_name(port.c_str())) return address_problem_words(port);
    if (is_socket_port_name(port)) return socket_problem_words(port);
    UsbIdentity identity;
    // The parsed identity is thrown away: only the name's form is judged here.
    if (is_usb_port_name(port) && !parse_usb_port_name(port, identity)) return usb_identity_problem_words(port);
    return "";
}

// A pointer to member lets one loop find and fill any of the three TLS fields.
struct TlsOption {
    const char* name;
    std::string CommandLine::*file;
};
const TlsOption tls_options[] = {
    {"--tls-ca", &CommandLine::tls_ca}, {"--tls-cert", &CommandLine::tls_cert}, {"--tls-key", &CommandLine::tls_key}};

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, const char* environment_port,
                               const char* built_in_port, const char* help_switch) {
    CommandLine command;
    std::string option_port;
    bool port_given = false;
    std::vector<std::string> tls_options_given;
    // i outlives the loop, so after it the file's index is known.
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            // The word after "--" is the file even if it starts with '-'.
            ++i;
            break;
        }
        const bool is_help_switch = asks_for_help(arg, help_switch);
        // Without the help test, a slash switch such as "/?" would be taken for the file.
        if (!is_help_switch && (arg[0] != '-' || std::strcmp(arg, "-") == 0)) break;  // the file

        // An option that takes a value: "--name VALUE", "--name=VALUE", or
        // for the short form "-p VALUE" and "-pVALUE".
        const char* value = nullptr;
        std::string name = arg;
        // Any word beginning with "-p" is the port option, with the rest of it as the value.
        const bool is_port =
            starts_with(arg, "-p") || std::strcmp(arg, "--port") == 0 || starts_with(arg, "--port=");
        const bool is_timeout = std::strcmp(arg, "--timeout") == 0 || starts_with(arg, "--timeout=");
        std::string* tls_file = nullptr;
        for (const TlsOption& option : tls_options) {
            const std::size_t length = std::strlen(option.name);
            // Only the exact name or the name followed by '=' matches, so "--tls-cafile" matches
            // none of them.
            if (std::strncmp(arg, option.name, length) == 0 && (arg[length] == '\0' || arg[length] == '=')) {
                tls_file = &(command.*option.file);
            }
        }
        const bool is_log = std::strcmp(arg, "--log") == 0 || starts_with(arg, "--log=");
        const bool is_wait = std::strcmp(arg, "--wait") == 0 || starts_with(arg, "--wait=");
        if (is_port || is_timeout || is_log || is_wait || tls_file) {
            const char* equals = std::strchr(arg, '=');
            // "--port=COM3" gives the name "--port" and the value "COM3"; "--port=" gives an empty
            // value that is refused below.
            if (starts_with(arg, "--") && equals) {
                name.assign(arg, equals);
                value = equals + 1;
            } else if (!starts_with(arg, "--") && arg[2] != '\0') {
                name = "-p";
                value = arg + 2;
            } else if (i + 1 < argc) {
                // The next word is taken as the value even when it starts with '-'.
                value = argv[++i];
            } else {
                return wrong_use("option " + name + " needs " +
                                 (is_port ? "a port" : is_log || tls_file ? "a file" : "a number of seconds"));
            }
            if (is_log || tls_file) {
                if (*value == '\0') return wrong_use("option " + name + " needs a file, not an empty name");
                if (tls_file) {
                    *tls_file = value;
                    // The name as typed is kept for the later message; front() is the first one
                    // given.
                    tls_options_given.push_back(name);
                } else {
                    command.log = value;
                }
            } else if (is_port) {
                if (*value == '\0') return wrong_use("option " + name + " needs a port, not an empty name");
                option_port = value;
                port_given = true;
            } else if (!parse_seconds(value, is_wait ? command.wait_seconds : command.timeout_seconds)) {
                return wrong_use("option " + name + " needs a whole number of seconds from 1 to " +
                                 std::to_string(longest_timeout_seconds) + ", not '" + value + "'");
            }
            continue;
        }
        if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) {
            command.quiet = true;
            continue;
        }
        if (std::strcmp(arg, "--json") == 0) {
            command.json = true;
            continue;
        }
        // command_upload stands for "no action matched", because none of these words can mean an
        // upload.
        CommandAction action = command_upload;
        if (is_help_switch || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) action = command_help;
        if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0) action = command_version;
        if (std::strcmp(arg, "--list") == 0) action = command_list;
        if (action == command_upload) return wrong_use(std::string("unknown option '") + arg + "'");
        // --list --json: the list as JSON.
        while (action == command_list && i + 1 < argc && std::strcmp(argv[i + 1], "--json") == 0) {
            command.json = true;
            ++i;
        }
        // What comes after it would be ignored: a file someone meant to send, a typo.
        if (i + 1 < argc) return wrong_use(std::string(arg) + " takes no file or other argument: '" + argv[i + 1] + "'");
        command.action = action;
        return command;
    }

    // Reached also when "--" is the last word.
    if (i == argc) return wrong_use("no file given");
    if (i + 1 < argc) {
        const char* extra = argv[i + 1];
        // A lone "-" after the file counts as a second file, not as an option.
        if (extra[0] == '-' && extra[1] != '\0') {
            return wrong_use(std::string("options go before the file: '") + extra + "'");
        }
        return wrong_use(std::string("one file at a time: '") + extra + "' is a second file");
    }
    command.action = command_upload;
    command.file = argv[i];
    // An option beats the environment, and an empty PELKRON_PORT counts as not set.
    if (port_given) {
        command.port = option_port;
        command.port_source = port_from_option;
    } else if (environment_port && *environment_port) {
        command.port = environment_port;
        command.port_source = port_from_environment;
    } else {
        command.port = built_in_port;
        command.port_source = port_built_in;
    }
    const std::string problem = port_name_problem(command.port);
    if (!problem.empty()) {
        // The suffix tells the user that the bad name came from the environment.
        return wrong_use(command.port_source == port_from_environment ? problem + " (PELKRON_PORT)" : problem);
    }
    // Checking a server, or showing it a certificate, is what TLS does: a
    // port in the clear would quietly not do it.
    if (!tls_options_given.empty() && !is_secure_port_name(command.port.c_str())) {
        return wrong_use(tls_options_given.front() + " is for a port served inside TLS (" + secure_port_prefix +
                         "HOST:PORT), not for " + command.port);
    }
    return command;
}

void add_tls_environment(CommandLine& command, const char* ca, const char* cert, const char* key) {
    // Other actions and ports leave the variables unused.
    if (command.action != command_upload || !is_secure_port_name(command.port.c_str())) return;
    // Taken before filling in, so the message names where the key came from.
    const bool key_given = !command.tls_key.empty();
    if (command.tls_ca.empty() && ca) command.tls_ca = ca;
    if (command.tls_cert.empty() && cert) command.tls_cert = cert;
    if (command.tls_key.empty() && key) command.tls_key = key;
    // A certificate without a key is let through; only a key without a certificate is refused.
    if (!command.tls_key.empty() && command.tls_cert.empty()) {
        // The whole command is replaced, so the upload and everything parsed are dropped.
        command = wrong_use(std::string(key_given ? "--tls-key" : "PELKRON_TLS_KEY") + " needs a certificate: " +
                            "give --tls-cert FILE (or PELKRON_TLS_CERT)");
    }
}

bool json_requested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        // Words after "--" are the file, so a file named "--json" does not count.
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}
