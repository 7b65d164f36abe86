// What only the Windows programs do, under Wine.
//
// The port list, usb: and usb-port: names, on the made-up PC of
// tests/support/windows_ports.reg (imported into the Wine prefix with every
// session): two FTDI adapters alike but for their serial numbers on COM7 and
// COM12, a CH340 without one on COM3 (it and COM12 behind a hub), the PC's
// own COM1, a Bluetooth port on a USB radio (COM40: no USB adapter), a
// printer port, and one end of a virtual port pair that only SERIALCOMM
// knows; and two adapters without a working port: a PL2303 clone whose
// driver failed on COM5 (code 10) and a CH341 with no driver installed
// (code 28).
//
// Never waiting for Enter unless started from Explorer. Wine cannot start a
// program as Explorer does (its consoles on a terminal count two processes,
// and no Explorer is there to start it), so the waiting itself is left to
// the table of cli/explorer.h; here the real facts, read under Wine, must
// not make a program wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "tests/support/json_lines.h"
#include "tests/support/upload.h"

using namespace testing_support;

namespace {

// Where the device must link its line to be COMn: dosdevices/comn.
std::string port_link(const Program& program, std::string port) {
    for (char& c : port) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return program.port_link.substr(0, program.port_link.rfind('/') + 1) + port;
}

class WindowsPorts : public ::testing::TestWithParam<Program> {};

TEST_P(WindowsPorts, ListShowsEachPortOnceWithTheIdentityToGive) {
    const Program& program = GetParam();
    std::vector<std::string> command = program.command;
    command.push_back("--list");
    ProcessOptions options;
    options.environment = program.environment;
    const ProcessResult result = run_process(command, options);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Wine enters the host's own serial ports too (COMn for /dev/ttyS(n-1)),
    // each as SERIALCOMM's bare name unless the fixture describes it.
    const std::regex hosts_port(R"(COM([0-9]+): \\Device\\Serial([0-9]+))");
    std::vector<std::string> described;
    for (const std::string& line : result.lines()) {
        std::smatch number;
        if (std::regex_match(line, number, hosts_port) && std::stoi(number[1]) == std::stoi(number[2]) + 1) continue;
        described.push_back(line);
    }
    EXPECT_EQ(described, (std::vector<std::string>{
                             "COM1: Communications Port (COM1)",
                             "COM3: USB-SERIAL CH340 (COM3), usb:1a86:7523 (wch.cn), "
                             "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)",
                             "COM7: USB Serial Port (COM7), usb:0403:6001:A12345 (FTDI), "
                             "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)",
                             "COM12: USB Serial Port (COM12), usb:0403:6001:B67890 (FTDI), "
                             "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)",
                             "COM40: Standard Serial over Bluetooth link (COM40)",
                             "\\\\.\\CNCA0: \\Device\\com0com10",
                             // After the ports, what has none that works.
                             "usb:067b:2303 (Prolific): COM5 does not work: the driver could not start the device "
                             "(Device Manager: code 10)",
                             "usb:1a86:5523 (USB2.0-Ser!): no working port: no driver installed (Device Manager: "
                             "code 28)",
                         }))
        << result.out;
}

// The same list as JSON, read back by a real parser: each adapter of the
// fixture with its identity in parts.
TEST_P(WindowsPorts, ListAsJsonHasEachAdaptersIdentity) {
    const Program& program = GetParam();
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"--list", "--json"});
    ProcessOptions options;
    options.environment = program.environment;
    const ProcessResult result = run_process(command, options);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const JsonLines parsed = parse_json_lines(result.out);
    EXPECT_EQ(parsed.problems, std::vector<std::string>{});
    ASSERT_EQ(parsed.objects.size(), 1u) << result.out;
    const std::string ports = parsed.objects[0].at("ports");
    for (const char* port : {
             R"j({"name": "COM3", "description": "USB-SERIAL CH340 (COM3)", "usb": true, "identity": "usb:1a86:7523", )j"
             R"j("vendor": "1a86", "product": "7523", "serial": null, "maker": "wch.cn", "by_id": null, )j"
             R"j("location": "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"})j",
             R"j({"name": "COM7", "description": "USB Serial Port (COM7)", "usb": true, "identity": "usb:0403:6001:A12345", )j"
             R"j("vendor": "0403", "product": "6001", "serial": "A12345", "maker": "FTDI", "by_id": null, )j"
             R"j("location": "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"})j",
             R"j({"name": "COM40", "description": "Standard Serial over Bluetooth link (COM40)", "usb": false, )j"
             R"j("identity": null, "by_id": null, "location": null})j",
         }) {
        EXPECT_NE(ports.find(port), std::string::npos) << port << "\nnot in " << ports;
    }
    EXPECT_EQ(ports.find("COM5"), std::string::npos) << "a port whose driver failed is no port to open: " << ports;
    EXPECT_EQ(parsed.objects[0].at("adapters_without_port"),
              R"j([{"identity": "usb:067b:2303", "vendor": "067b", "product": "2303", "serial": null, )j"
              R"j("maker": "Prolific", "port": "COM5", "problem": "device_problem", "problem_code": 10, )j"
              R"j("kernel_module": null, "reason": "the driver could not start the device (Device Manager: code 10)"}, )j"
              R"j({"identity": "usb:1a86:5523", "vendor": "1a86", "product": "5523", "serial": null, )j"
              R"j("maker": "USB2.0-Ser!", "port": null, "problem": "device_problem", "problem_code": 28, )j"
              R"j("kernel_module": null, "reason": "no driver installed (Device Manager: code 28)"}])j");
}

struct IdentityCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    const char* device_on;  // the port the device is linked at
    const char* reason;     // after "Open Error!" and the port; empty: the file goes through
};

void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

class PortByIdentity : public ::testing::TestWithParam<std::tuple<Program, IdentityCase>> {};

TEST_P(PortByIdentity, OpensTheOneAdapterOrNamesTheCandidates) {
    const Program& program = std::get<0>(GetParam());
    const IdentityCase& c = std::get<1>(GetParam());
    ScratchDir scratch;
    const std::vector<std::uint8_t> file = {0x41, 0xFE};
    std::vector<std::string> arguments = c.options;
    arguments.push_back(file_argument(program, scratch.write("in.bin", file)));
    ProcessOptions options;
    options.environment = c.environment;
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    const UploadResult run = run_upload_with(program, arguments, script, options, port_link(program, c.device_on));

    if (std::string(c.reason).empty()) {
        EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
        EXPECT_EQ(run.process.err, "");
        EXPECT_EQ(run.session.wire, expected_wire(file));
        return;
    }
    const std::string given = c.options.empty() ? c.environment.at(0).substr(c.environment.at(0).find('=') + 1)
                                                : c.options.back();
    EXPECT_EQ(run.process.exit_code, 1);
    EXPECT_EQ(run.process.err,
              console_text(program, "Open Error!\n" + program.invocation + ": " + given + ": " + c.reason + "\n"));
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.session.wire, std::vector<std::uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Wine, PortByIdentity,
    ::testing::Combine(
        ::testing::ValuesIn(programs_under_test()),
        ::testing::Values(
            IdentityCase{"serial_chooses_the_first", {"-p", "usb:0403:6001:A12345"}, {}, "COM7", ""},
            // Two digits: the device namespace, as for -p COM12.
            IdentityCase{"serial_in_lower_case_chooses_the_second", {"--port=usb:0403:6001:b67890"}, {}, "COM12", ""},
            IdentityCase{"environment_without_serial", {}, {"PELKRON_PORT=usb:1A86:7523"}, "COM3", ""},
            IdentityCase{"two_alike", {"-p", "usb:0403:6001"}, {}, "COM7",
                         "2 ports have this identity: usb:0403:6001:A12345 on COM7, usb:0403:6001:B67890 on COM12; "
                         "add the serial number"},
            IdentityCase{"unknown_serial", {}, {"PELKRON_PORT=usb:0403:6001:C1"}, "COM7",
                         "no USB adapter has this identity; plugged in: usb:1a86:7523 on COM3, usb:0403:6001:A12345 "
                         "on COM7, usb:0403:6001:B67890 on COM12"},
            IdentityCase{"unknown_product", {"-p", "usb:0403:6015"}, {}, "COM7",
                         "no USB adapter has this identity; plugged in: usb:1a86:7523 on COM3, usb:0403:6001:A12345 "
                         "on COM7, usb:0403:6001:B67890 on COM12"},
            // By the socket each is plugged into, as --list shows it or in
            // another letter case.
            IdentityCase{"socket_of_the_adapter_behind_the_hub", {"-p", "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)"},
                         {}, "COM12", ""},
            IdentityCase{"socket_in_the_environment_in_lower_case", {},
                         {"PELKRON_PORT=usb-port:pciroot(0)#pci(1400)#usbroot(0)#usb(4)"}, "COM7", ""},
            IdentityCase{"empty_socket", {"-p", "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(5)"}, {}, "COM7",
                         "no USB adapter is plugged in there; plugged in: "
                         "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3) on COM3, "
                         "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4) on COM7, "
                         "usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1) on COM12"},
            // Plugged in, but without a working port: what is wrong, not
            // "none is plugged in".
            IdentityCase{"adapter_without_driver", {"-p", "usb:1a86:5523"}, {}, "COM7",
                         "the adapter with this identity has no working port: no driver installed (Device Manager: "
                         "code 28)"},
            IdentityCase{"adapter_whose_driver_failed", {}, {"PELKRON_PORT=usb:067b:2303"}, "COM7",
                         "the adapter with this identity has no working port (COM5 does not work): the driver could "
                         "not start the device (Device Manager: code 10)"})),
    [](const auto& info) { return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name; });

// ----------------------------------------------- the tail in a USB adapter

class AdapterTail : public ::testing::TestWithParam<Program> {};

// No Windows driver promises that the end of a drain waits for a USB
// adapter's own buffer, which some stop sending, or reset the device with
// DTR, when the port is closed. COM7 here is an FTDI FT232R (0403:6001,
// 384 bytes at most): after the drain the port stays open for the line's
// time of what the chip can still hold, 3.2 s at 1200 baud, counted here
// from when the device took the terminator. COM6, a port with no USB
// identity, is closed at once.
TEST_P(AdapterTail, AUsbAdapterKeepsThePortOpenForWhatItMayStillHold) {
    const Program& program = GetParam();
    ScratchDir scratch;
    const std::vector<std::uint8_t> file = pattern_file(600);
    const std::string input = file_argument(program, scratch.write("in.bin", file));
    struct PortCase {
        const char* port;
        double least_s;  // from the terminator to the program's end
        double most_s;
    };
    for (const PortCase& c : {PortCase{"COM7", 3.0, 8.0}, PortCase{"COM6", 0.0, 2.5}}) {
        SCOPED_TRACE(c.port);
        ProcessOptions options;
        options.time_limit = std::chrono::seconds(30);
        const Clock::time_point started = Clock::now();
        const UploadResult run =
            run_upload_with(program, {"-q", "-p", c.port, input}, simdev::Script{}, options, port_link(program, c.port));
        ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
        EXPECT_EQ(run.session.wire, expected_wire(file));
        ASSERT_NE(run.session.terminated_at, simdev::Clock::time_point{});
        const double after_terminator =
            std::chrono::duration<double>(started + run.process.elapsed - run.session.terminated_at).count();
        EXPECT_GE(after_terminator, c.least_s);
        EXPECT_LT(after_terminator, c.most_s);
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, AdapterTail, ::testing::ValuesIn(stream_programs()),
                         [](const auto& info) { return info.param.label; });

// ------------------------------------------------------ never a needless wait

// Standard input that never ends: a FIFO this test keeps open for writing.
// A program that waited for Enter on it would wait until the time limit.
class EndlessInput {
public:
    explicit EndlessInput(const ScratchDir& scratch) : path_(scratch.path() + "/stdin") {
        if (mkfifo(path_.c_str(), 0600) == 0) writer_ = open(path_.c_str(), O_RDWR);
    }
    ~EndlessInput() {
        if (writer_ >= 0) close(writer_);
    }
    bool ready() const { return writer_ >= 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int writer_ = -1;
};

class NoWait : public ::testing::TestWithParam<Program> {};

TEST_P(NoWait, NeitherWithoutAFileNorAfterAnUploadNorInAConsoleOfItsOwn) {
    const Program& program = GetParam();
    ScratchDir scratch;
    const EndlessInput input(scratch);
    ASSERT_TRUE(input.ready()) << "no FIFO for standard input";
    ProcessOptions options;
    options.stdin_path = input.path();
    options.time_limit = std::chrono::seconds(15);
    options.environment = program.environment;

    // No file: the usage line, as from a console.
    std::vector<std::string> command = program.command;
    const ProcessResult bare = run_process(command, options);
    EXPECT_FALSE(bare.timed_out) << "waited without a file";
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.err.find(program.invocation + ": filename"), 0u) << bare.err;
    EXPECT_EQ(bare.out, "");

    // `start /wait` gives the program a console of its own, as Explorer
    // would, but is no Explorer.
    const ProcessResult own_console =
        run_process({program.command.at(0), "start", "/wait", windows_path(program.command.at(1))}, options);
    EXPECT_FALSE(own_console.timed_out) << "waited in a console of its own";
    EXPECT_EQ(own_console.exit_code, 2);

    // A whole upload: nothing after the echo.
    const std::vector<std::uint8_t> file = {0x41, 0xFE};
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    const UploadResult run = run_upload_with(
        program, {file_argument(program, scratch.write("in.bin", file))}, script, options, program.port_link);
    EXPECT_FALSE(run.process.timed_out) << "waited after the upload";
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.process.lines(), expected_stdout(program, file));
}

INSTANTIATE_TEST_SUITE_P(Wine, NoWait, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(Wine, WindowsPorts, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
