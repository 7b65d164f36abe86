// The command line read into what a run should do.
#include <gtest/gtest.h>

#include "cli/options.h"

namespace {

// One row of the parse table holds the arguments after the program name, the environment port, and
// what the parser should return. The file, port, source, timeout and quiet fields are compared
// only when the expected action is upload. For wrong use only problem is compared. For help,
// version and list the test checks only that problem is empty.
struct ParseCase {
    const char* name;
    std::vector<const char*> arguments;  // after the program's own name
    // An empty string must act as unset: the empty_environment_port_is_unset row expects the
    // built-in port with port_built_in as its source.
    const char* environment_port;        // PELKRON_PORT, or null when unset
    CommandAction action;
    const char* file;
    const char* port;
    PortSource source;
    // Zero means no --timeout was given. The parser refuses 0 as a value, so a row expecting 0 on
    // success can only mean the option was absent.
    int timeout_seconds;
    const char* problem;  // for wrong use
    // Defaulting this to false lets the rows that end at problem leave it out; only the quiet rows
    // pass true as a tenth value.
    bool quiet = false;
};

// Lets googletest name a failing parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// The fixture adds nothing; it exists so that TEST_P can bind ParseCase as the parameter type.
class CommandLineParsing : public ::testing::TestWithParam<ParseCase> {};

// Builds argv as main would receive it, with the program name first. It passes "/dev/ttyS5" as the
// built-in port, so every row expecting port_built_in on upload expects exactly that string.
TEST_P(CommandLineParsing, GivesTheActionPortFileAndTimeOutOrSaysWhatIsWrong) {
    const ParseCase& c = GetParam();
    std::vector<const char*> argv = {"pelkron"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // argc is taken from the vector's size, so it counts the program name as well as the row's
    // arguments.
    const CommandLine command =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), c.environment_port, "/dev/ttyS5");

    EXPECT_EQ(command.action, c.action);
    // On wrong use nothing but the problem text is asserted. The file, port and source a wrong-use
    // row lists are not checked.
    if (c.action == command_wrong_use) {
        EXPECT_EQ(command.problem, c.problem);
        return;
    }
    // A successful parse must leave problem empty, and this holds for help, version and list as
    // well as upload.
    EXPECT_EQ(command.problem, "");
    // Help, version and list have no file, port or timeout to compare, so checking ends here for
    // them.
    if (c.action != command_upload) return;
    EXPECT_EQ(command.file, c.file);
    EXPECT_EQ(command.port, c.port);
    EXPECT_EQ(command.port_source, c.source);
    EXPECT_EQ(command.timeout_seconds, c.timeout_seconds);
    EXPECT_EQ(command.quiet, c.quiet);
}

// Null marks a row whose environment has no port variable. One row passes "" instead to show that
// an empty value falls back the same way.
const char* const no_env = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineParsing,
    ::testing::Values(
        // The bare form people and scripts rely on.
        ParseCase{"file_alone_uses_the_built_in_port", {"fw.bin"}, no_env, command_upload, "fw.bin", "/dev/ttyS5",
                  port_built_in, 0, ""},
        ParseCase{"short_port_option", {"-p", "/dev/ttyUSB0", "fw.bin"}, no_env, command_upload, "fw.bin",
                  "/dev/ttyUSB0", port_from_option, 0, ""},
        ParseCase{"short_port_option_attached", {"-pCOM3", "fw.bin"}, no_env, command_upload, "fw.bin", "COM3",
                  port_from_option, 0, ""},
        ParseCase{"long_port_option", {"--port", "COM12", "fw.bin"}, no_env, command_upload, "fw.bin", "COM12",
                  port_from_option, 0, ""},
        ParseCase{"long_port_option_with_equals", {"--port=/dev/serial/by-id/usb-x", "fw.bin"}, no_env,
                  command_upload, "fw.bin", "/dev/serial/by-id/usb-x", port_from_option, 0, ""},
        ParseCase{"environment_port", {"fw.bin"}, "/dev/ttyACM0", command_upload, "fw.bin", "/dev/ttyACM0",
                  port_from_environment, 0, ""},
        ParseCase{"empty_environment_port_is_unset", {"fw.bin"}, "", command_upload, "fw.bin", "/dev/ttyS5",
                  port_built_in, 0, ""},
        ParseCase{"option_over_environment", {"-p", "/dev/ttyUSB1", "fw.bin"}, "/dev/ttyACM0", command_upload,
                  "fw.bin", "/dev/ttyUSB1", port_from_option, 0, ""},
        ParseCase{"last_port_option_wins", {"-p", "a", "--port=b", "fw.bin"}, no_env, command_upload, "fw.bin", "b",
                  port_from_option, 0, ""},
        ParseCase{"timeout", {"--timeout", "60", "fw.bin"}, no_env, command_upload, "fw.bin", "/dev/ttyS5",
                  port_built_in, 60, ""},
        ParseCase{"timeout_with_equals", {"--timeout=2", "-p", "x", "fw.bin"}, no_env, command_upload, "fw.bin", "x",
                  port_from_option, 2, ""},
        ParseCase{"double_dash_ends_the_options", {"--", "-odd-name.bin"}, no_env, command_upload, "-odd-name.bin",
                  "/dev/ttyS5", port_built_in, 0, ""},
        ParseCase{"dash_is_standard_input", {"-p", "x", "-"}, no_env, command_upload, "-", "x", port_from_option, 0,
                  ""},
        ParseCase{"help_short", {"-h"}, no_env, command_help, "", "", port_built_in, 0, ""},
        ParseCase{"help_long", {"--help"}, no_env, command_help, "", "", port_built_in, 0, ""},
        ParseCase{"version_short", {"-V"}, no_env, command_version, "", "", port_built_in, 0, ""},
        ParseCase{"version_long", {"--version"}, no_env, command_version, "", "", port_built_in, 0, ""},
        ParseCase{"list", {"--list"}, no_env, command_list, "", "", port_built_in, 0, ""},
        ParseCase{"quiet_short", {"-q", "fw.bin"}, no_env, command_upload, "fw.bin", "/dev/ttyS5", port_built_in, 0,
                  "", true},
        ParseCase{"quiet_long_among_others", {"-p", "x", "--quiet", "--timeout", "3", "fw.bin"}, no_env,
                  command_upload, "fw.bin", "x", port_from_option, 3, "", true},
        ParseCase{"remote_port", {"-p", "rfc2217://lab:7001", "fw.bin"}, no_env, command_upload, "fw.bin",
                  "rfc2217://lab:7001", port_from_option, 0, ""},
        ParseCase{"remote_port_scheme_in_capitals", {"-p", "RFC2217://[fd00::17]:7002", "fw.bin"}, no_env,
                  command_upload, "fw.bin", "RFC2217://[fd00::17]:7002", port_from_option, 0, ""},
        // Wrong use: the usage line comes first, then this.
        ParseCase{"no_file", {}, no_env, command_wrong_use, "", "", port_built_in, 0, "no file given"},
        ParseCase{"options_but_no_file", {"-p", "x"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "no file given"},
        ParseCase{"two_files", {"a.bin", "b.bin"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "one file at a time: 'b.bin' is a second file"},
        ParseCase{"option_after_the_file", {"a.bin", "-p", "x"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "options go before the file: '-p'"},
        ParseCase{"unknown_long_option", {"--fast", "a.bin"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "unknown option '--fast'"},
        ParseCase{"unknown_short_option", {"-x", "a.bin"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "unknown option '-x'"},
        ParseCase{"abbreviated_option_is_unknown", {"--ver"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "unknown option '--ver'"},
        ParseCase{"port_without_value", {"-p"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "option -p needs a port"},
        ParseCase{"empty_port", {"--port=", "a.bin"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "option --port needs a port, not an empty name"},
        ParseCase{"timeout_without_value", {"--timeout"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "option --timeout needs a number of seconds"},
        ParseCase{"timeout_zero", {"--timeout", "0", "a.bin"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "option --timeout needs a whole number of seconds from 1 to 2000000, not '0'"},
        ParseCase{"timeout_fraction", {"--timeout=1.5", "a.bin"}, no_env, command_wrong_use, "", "", port_built_in,
                  0, "option --timeout needs a whole number of seconds from 1 to 2000000, not '1.5'"},
        ParseCase{"timeout_negative", {"--timeout", "-3", "a.bin"}, no_env, command_wrong_use, "", "",
                  port_built_in, 0, "option --timeout needs a whole number of seconds from 1 to 2000000, not '-3'"},
        ParseCase{"timeout_too_long", {"--timeout", "99999999", "a.bin"}, no_env, command_wrong_use, "", "",
                  port_built_in, 0,
                  "option --timeout needs a whole number of seconds from 1 to 2000000, not '99999999'"},
        // Whatever follows them would be ignored.
        ParseCase{"help_with_a_file", {"--help", "fw.bin"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "--help takes no file or other argument: 'fw.bin'"},
        ParseCase{"version_with_another_option", {"-V", "--list"}, no_env, command_wrong_use, "", "", port_built_in,
                  0, "-V takes no file or other argument: '--list'"},
        ParseCase{"list_with_an_argument", {"--list", "x"}, no_env, command_wrong_use, "", "", port_built_in, 0,
                  "--list takes no file or other argument: 'x'"},
        // A malformed network address is refused before anything is opened.
        ParseCase{"remote_port_without_number", {"-p", "rfc2217://127.0.0.1", "a.bin"}, no_env, command_wrong_use,
                  "", "", port_built_in, 0, "no port number in 'rfc2217://127.0.0.1'"},
        ParseCase{"remote_port_out_of_range", {"--port=rfc2217://host:99999", "a.bin"}, no_env, command_wrong_use,
                  "", "", port_built_in, 0, "port 99999 is out of range"},
        ParseCase{"remote_port_from_the_environment", {"a.bin"}, "RFC2217://host:0", command_wrong_use, "", "",
                  port_built_in, 0, "port 0 is out of range (PELKRON_PORT)"},
        // So is a malformed USB socket; a well-formed one is looked for later.
        ParseCase{"socket", {"-p", "usb-port:1-1.4", "fw.bin"}, no_env, command_upload, "fw.bin", "usb-port:1-1.4",
                  port_from_option, 0, ""},
        ParseCase{"socket_from_the_environment", {"fw.bin"}, "USB-PORT:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)",
                  command_upload, "fw.bin", "USB-PORT:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", port_from_environment,
                  0, ""},
        ParseCase{"malformed_socket", {"--port=usb-port:1-1.x", "a.bin"}, no_env, command_wrong_use, "", "",
                  port_built_in, 0,
                  "'usb-port:1-1.x' is not a USB socket: give usb-port: and where the adapter is plugged in, as "
                  "--list shows it"},
        ParseCase{"malformed_socket_from_the_environment", {"a.bin"}, "usb-port:", command_wrong_use, "", "",
                  port_built_in, 0,
                  "'usb-port:' is not a USB socket: give usb-port: and where the adapter is plugged in, as --list "
                  "shows it (PELKRON_PORT)"},
        // So is a malformed usb: identity; a well-formed one is looked for when the port is opened.
        ParseCase{"usb_identity_without_product", {"-p", "usb:0403", "a.bin"}, no_env, command_wrong_use, "", "",
                  port_built_in, 0,
                  "usb:0403: not a USB identity: give usb:VID:PID or usb:VID:PID:SERIAL, VID and PID in hexadecimal, "
                  "as --list shows them"},
        ParseCase{"usb_identity_not_hexadecimal_from_the_environment", {"a.bin"}, "USB:0403:60g1", command_wrong_use,
                  "", "", port_built_in, 0,
                  "USB:0403:60g1: not a USB identity: give usb:VID:PID or usb:VID:PID:SERIAL, VID and PID in "
                  "hexadecimal, as --list shows them (PELKRON_PORT)"},
        ParseCase{"usb_identity_well_formed", {"-p", "usb:0403:6001:A1", "a.bin"}, no_env, command_upload, "a.bin",
                  "usb:0403:6001:A1", port_from_option, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows users ask with "/?" or "/help"; elsewhere those are paths like
// any other. "-?" asks everywhere.
TEST(HelpSwitch, IsHelpWhereThePlatformHasOneAndAFileElsewhere) {
    // help_switch is what the caller tells the parser the platform's slash switch is, and null
    // means the platform has none. This lets both behaviours be tested on any host.
    struct Case {
        std::vector<const char*> arguments;
        const char* help_switch;
        CommandAction action;
        const char* file;
    };
    // Tracing two rows: {"/?"} with null yields an upload of a file named "/?", while the same
    // argument with "/?" yields help. "/HELP" is help where a slash switch is given, so the match
    // ignores case. "/h" stays a file, and "-?" after "--" is a file too.
    const Case cases[] = {
        {{"/?"}, "/?", command_help, ""},
        {{"-p", "COM7", "/?"}, "/?", command_help, ""},
        {{"/?", "fw.bin"}, "/?", command_wrong_use, ""},  // as with --help: the file would not be sent
        {{"--", "/?"}, "/?", command_upload, "/?"},
        {{"/?"}, nullptr, command_upload, "/?"},
        {{"/h"}, "/?", command_upload, "/h"},
        // "-?" everywhere; "/help" where slash switches are the platform's.
        {{"-?"}, nullptr, command_help, ""},
        {{"-?"}, "/?", command_help, ""},
        {{"-p", "COM7", "-?"}, nullptr, command_help, ""},
        {{"-?", "fw.bin"}, nullptr, command_wrong_use, ""},
        {{"/help"}, "/?", command_help, ""},
        {{"/HELP"}, "/?", command_help, ""},
        {{"/help"}, nullptr, command_upload, "/help"},
        {{"--", "-?"}, nullptr, command_upload, "-?"},
    };
    // The rows run in one loop without names, so each failure streams argv.back() to show which
    // argument line went wrong.
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"pelkron"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // There is no environment port and "COM6" is the built-in one; only action and file are
        // checked, so the chosen port does not matter here.
        const CommandLine command =
            parse_command_line(static_cast<int>(argv.size()), argv.data(), nullptr, "COM6", c.help_switch);
        EXPECT_EQ(command.action, c.action) << argv.back();
        // For help and wrong use the expected file is "", so a help request must not also record
        // the argument as a file.
        EXPECT_EQ(command.file, c.file) << argv.back();
    }
}

// The --tls- options and the PELKRON_TLS_ variables: for rfc2217s:// only.
struct TlsOptionsCase {
    // One TLS row; a nonempty problem means the parse or the environment step must end in wrong
    // use, and the ca, cert and key fields are then not compared.
    const char* name;
    std::vector<const char*> arguments;
    const char* environment_port;
    // Null means the variable is unset. The environment_key_without_certificate row sets only the
    // key and expects an error.
    const char* environment_ca;  // PELKRON_TLS_CA, CERT and KEY, or null
    const char* environment_cert;
    const char* environment_key;
    const char* ca;  // what the run takes, or the problem for wrong use
    const char* cert;
    const char* key;
    const char* problem;
};

// Prints only the row name, as for the other tables.
void PrintTo(const TlsOptionsCase& c, std::ostream* out) { *out << c.name; }

// An empty fixture that gives TEST_P its parameter type.
class TlsOptions : public ::testing::TestWithParam<TlsOptionsCase> {};

// Parsing and the TLS environment are two separate calls, and the environment must come after the
// parse. Values given on the command line win: in environment_fills_in, --tls-ca mine.pem is kept,
// while cert and key come from the variables.
TEST_P(TlsOptions, BelongToAPortInsideTlsAndTheEnvironmentFillsWhatIsNotGiven) {
    const TlsOptionsCase& c = GetParam();
    std::vector<const char*> argv = {"pelkron"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    CommandLine command =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), c.environment_port, "/dev/ttyS5");
    add_tls_environment(command, c.environment_ca, c.environment_cert, c.environment_key);

    // The row's problem text selects the branch: empty expects a successful upload, anything else
    // expects wrong use with exactly that text.
    if (*c.problem) {
        EXPECT_EQ(command.action, command_wrong_use);
        EXPECT_EQ(command.problem, c.problem);
        return;
    }
    // ASSERT stops the test here, so the TLS fields of a failed parse are never compared. The
    // streamed problem text then shows why the parse failed.
    ASSERT_EQ(command.action, command_upload) << command.problem;
    EXPECT_EQ(command.tls_ca, c.ca);
    EXPECT_EQ(command.tls_cert, c.cert);
    EXPECT_EQ(command.tls_key, c.key);
    // Every success row ends with fw.bin. This also shows that a TLS option with a separate value
    // did not swallow the file or leave its value taken for the file.
    EXPECT_EQ(command.file, "fw.bin");
}

// The port served inside TLS, shared by rows that give it with -p and rows that give it as the
// environment port.
const char* const secure = "rfc2217s://lab:7001";

INSTANTIATE_TEST_SUITE_P(
    Table, TlsOptions,
    ::testing::Values(
        TlsOptionsCase{"all_three", {"-p", secure, "--tls-ca", "ca.pem", "--tls-cert", "me.crt", "--tls-key", "me.key",
                                     "fw.bin"},
                       no_env, nullptr, nullptr, nullptr, "ca.pem", "me.crt", "me.key", ""},
        TlsOptionsCase{"with_equals", {"--tls-ca=ca.pem", "--tls-cert=me.pfx", "fw.bin"}, secure, nullptr, nullptr,
                       nullptr, "ca.pem", "me.pfx", "", ""},
        TlsOptionsCase{"none_uses_the_system_store", {"-p", "RFC2217S://lab:7001", "fw.bin"}, no_env, nullptr,
                       nullptr, nullptr, "", "", "", ""},
        TlsOptionsCase{"environment_fills_in", {"-p", secure, "--tls-ca", "mine.pem", "fw.bin"}, no_env, "env.pem",
                       "env.crt", "env.key", "mine.pem", "env.crt", "env.key", ""},
        TlsOptionsCase{"environment_ignored_in_the_clear", {"-p", "rfc2217://lab:7001", "fw.bin"}, no_env, "env.pem",
                       "env.crt", "env.key", "", "", "", ""},
        TlsOptionsCase{"environment_ignored_for_a_local_port", {"fw.bin"}, no_env, "env.pem", nullptr, nullptr, "",
                       "", "", ""},
        TlsOptionsCase{"option_with_a_clear_port", {"-p", "rfc2217://lab:7001", "--tls-ca", "ca.pem", "fw.bin"},
                       no_env, nullptr, nullptr, nullptr, "", "", "",
                       "--tls-ca is for a port served inside TLS (rfc2217s://HOST:PORT), not for rfc2217://lab:7001"},
        TlsOptionsCase{"option_with_a_local_port", {"--tls-cert=me.crt", "fw.bin"}, no_env, nullptr, nullptr, nullptr,
                       "", "", "",
                       "--tls-cert is for a port served inside TLS (rfc2217s://HOST:PORT), not for /dev/ttyS5"},
        TlsOptionsCase{"option_without_its_file", {"-p", secure, "--tls-ca"}, no_env, nullptr, nullptr, nullptr, "",
                       "", "", "option --tls-ca needs a file"},
        TlsOptionsCase{"option_with_an_empty_file", {"-p", secure, "--tls-key=", "fw.bin"}, no_env, nullptr, nullptr,
                       nullptr, "", "", "", "option --tls-key needs a file, not an empty name"},
        TlsOptionsCase{"key_without_certificate", {"-p", secure, "--tls-key", "me.key", "fw.bin"}, no_env, nullptr,
                       nullptr, nullptr, "", "", "",
                       "--tls-key needs a certificate: give --tls-cert FILE (or PELKRON_TLS_CERT)"},
        TlsOptionsCase{"environment_key_without_certificate", {"-p", secure, "fw.bin"}, no_env, nullptr, nullptr,
                       "env.key", "", "", "",
                       "PELKRON_TLS_KEY needs a certificate: give --tls-cert FILE (or PELKRON_TLS_CERT)"},
        TlsOptionsCase{"a_name_that_only_begins_alike", {"-p", secure, "--tls-cafile", "x", "fw.bin"}, no_env, nullptr,
                       nullptr, nullptr, "", "", "", "unknown option '--tls-cafile'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The options for scripts and stations: --json, --log, --wait, and --list
// --json; each with its value forms and what is wrong with a bad one.
struct StationCase {
    // One row for the station options. A wait_seconds of 0 and an empty log mean the option was
    // absent; both are refused as values, so neither can appear on success for any other reason.
    const char* name;
    std::vector<const char*> arguments;
    CommandAction action;
    bool json;
    const char* log;
    int wait_seconds;
    const char* problem;
};

// Prints the row name when googletest reports a failure.
void PrintTo(const StationCase& c, std::ostream* out) { *out << c.name; }

// An empty fixture that carries StationCase as the parameter type.
class StationOptions : public ::testing::TestWithParam<StationCase> {};

// Uses a null environment port and "COM6" as the built-in. Unlike the first table, problem is
// compared on every row, so a successful row must leave it empty.
TEST_P(StationOptions, AreReadWithTheirValues) {
    const StationCase& c = GetParam();
    std::vector<const char*> argv = {"pelkron"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine command = parse_command_line(static_cast<int>(argv.size()), argv.data(), nullptr, "COM6");
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.problem, c.problem);
    // Only wrong use skips the field checks. A --list --json row is still checked, and its json
    // field must be true in either order of the two options.
    if (c.action == command_wrong_use) return;
    // --json stays true next to -q in the all_together row, so quiet and json are independent
    // fields.
    EXPECT_EQ(command.json, c.json);
    EXPECT_EQ(command.log, c.log);
    EXPECT_EQ(command.wait_seconds, c.wait_seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationOptions,
    ::testing::Values(
        StationCase{"json", {"--json", "fw.bin"}, command_upload, true, "", 0, ""},
        StationCase{"log", {"--log", "runs.log", "fw.bin"}, command_upload, false, "runs.log", 0, ""},
        StationCase{"log_with_equals", {"--log=a b.log", "fw.bin"}, command_upload, false, "a b.log", 0, ""},
        StationCase{"wait", {"--wait", "30", "fw.bin"}, command_upload, false, "", 30, ""},
        StationCase{"all_together", {"--wait=5", "--json", "--log", "x", "-q", "fw.bin"}, command_upload, true, "x", 5,
                    ""},
        StationCase{"list_json", {"--list", "--json"}, command_list, true, "", 0, ""},
        StationCase{"json_list", {"--json", "--list"}, command_list, true, "", 0, ""},
        StationCase{"list_json_then_more", {"--list", "--json", "fw.bin"}, command_wrong_use, false, "", 0,
                    "--list takes no file or other argument: 'fw.bin'"},
        StationCase{"log_without_file", {"--log"}, command_wrong_use, false, "", 0, "option --log needs a file"},
        StationCase{"log_empty", {"--log=", "fw.bin"}, command_wrong_use, false, "", 0,
                    "option --log needs a file, not an empty name"},
        StationCase{"wait_zero", {"--wait", "0", "fw.bin"}, command_wrong_use, false, "", 0,
                    "option --wait needs a whole number of seconds from 1 to 2000000, not '0'"},
        StationCase{"wait_fraction", {"--wait=1.5", "fw.bin"}, command_wrong_use, false, "", 0,
                    "option --wait needs a whole number of seconds from 1 to 2000000, not '1.5'"}),
    [](const ::testing::TestParamInfo<StationCase>& info) { return std::string(info.param.name); });

// json_requested scans argv apart from the full parse, so a caller can choose the output form even
// when the line is wrong. Here "--timeout x" is refused by the parser, yet --json is still found.
TEST(JsonRequested, IsSeenOnAWrongCommandLineButNotAfterTheOptions) {
    const char* wrong[] = {"pelkron", "--timeout", "x", "--json", "fw.bin"};
    // The count passed must match the array length, which includes the program name; the array has
    // 5 entries, so 5 is passed.
    EXPECT_TRUE(json_requested(5, wrong));
    // After "--" every argument is a file name, so "--json" there must not count as a request.
    const char* file_named_so[] = {"pelkron", "--", "--json"};
    EXPECT_FALSE(json_requested(3, file_named_so));
    const char* none[] = {"pelkron", "fw.bin"};
    // With only a file name and no option, the answer is false.
    EXPECT_FALSE(json_requested(2, none));
}

}  // namespace
