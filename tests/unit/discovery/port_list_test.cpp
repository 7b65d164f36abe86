// The port list and usb: names read from a made-up /sys and /dev.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "cli/messages.h"
#include "discovery/open.h"
#include "discovery/port_list.h"
#include "discovery/usb_identity.h"
#include "tests/support/upload.h"

namespace {

class FakeSystem {
public:
    explicit FakeSystem(const testing_support::ScratchDir& scratch) : root_(scratch.path()) {}
    void folder(const std::string& path) const { run("mkdir -p '" + root_ + "/" + path + "'"); }
    void file(const std::string& path, const std::string& text) const {
        folder(path.substr(0, path.rfind('/')));
        std::ofstream(root_ + "/" + path) << text << "\n";
    }
    void link(const std::string& path, const std::string& target) const {
        folder(path.substr(0, path.rfind('/')));
        ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + path).c_str()), 0) << path;
    }

private:
    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
    std::string root_;
};

// An FTDI adapter on USB port BUS_PORT (1-1): its interface, its
// usb-serial port TTY and the by-id link udev makes for it.
void add_ftdi_adapter(const FakeSystem& system, const std::string& bus_port, const std::string& tty,
                      const std::string& serial) {
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + bus_port;
    system.file(usb + "/idVendor", "0403");
    system.file(usb + "/idProduct", "6001");
    system.file(usb + "/manufacturer", "FTDI");
    system.file(usb + "/product", "FT232R USB UART");
    system.file(usb + "/serial", serial);
    const std::string port = usb + "/" + bus_port + ":1.0/" + tty;
    system.folder(port + "/tty/" + tty);
    system.link(port + "/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    system.folder("sys/bus/usb-serial/drivers/ftdi_sio");
    system.link(port + "/tty/" + tty + "/device", "../../../" + tty);
    system.link("sys/class/tty/" + tty, "../../devices/pci0000:00/0000:00:14.0/usb1/" + bus_port + "/" + bus_port +
                                            ":1.0/" + tty + "/tty/" + tty);
    system.file("dev/" + tty, "");
    // udev writes a space in a serial number as '_'.
    std::string by_id_serial = serial;
    for (char& c : by_id_serial) c = c == ' ' ? '_' : c;
    system.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" + by_id_serial + "-if00-port0", "../../" + tty);
}

// A USB serial function: the USB device at DEVICE below usb1 ("1-3/1-3.4"
// behind a hub), its interface INTERFACE and that interface's tty, served
// by `driver`.
void add_usb_serial(const FakeSystem& system, const std::string& device, const std::string& interface,
                    const std::string& tty, const std::string& vendor, const std::string& product,
                    const std::string& driver) {
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + device;
    const std::string name = device.substr(device.rfind('/') + 1);
    system.file(usb + "/idVendor", vendor);
    system.file(usb + "/idProduct", product);
    const std::string port = usb + "/" + name + ":1." + interface + "/" + tty;
    system.folder(port + "/tty/" + tty);
    system.folder("sys/bus/usb-serial/drivers/" + driver);
    std::string up;
    for (char c : "sys/devices/pci0000:00/0000:00:14.0/usb1/" + device + "/x/" + tty) up += c == '/' ? "../" : "";
    system.link(port + "/driver", up + "bus/usb-serial/drivers/" + driver);
    system.link(port + "/tty/" + tty + "/device", "../../../" + tty);
    system.link("sys/class/tty/" + tty, "../../devices/pci0000:00/0000:00:14.0/usb1/" + device + "/" + name + ":1." +
                                            interface + "/" + tty + "/tty/" + tty);
    system.file("dev/" + tty, "");
}

// Behind a hub on root port 3: a CH340 without a serial number on the
// hub's port 4 (1-3.4). On root port 4: a two-port FTDI chip, one tty on
// each of its interfaces 0 and 1.
void add_hub_and_two_port_chip(const FakeSystem& system) {
    system.file("sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/idVendor", "05e3");
    system.file("sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/idProduct", "0608");
    add_usb_serial(system, "1-3/1-3.4", "0", "ttyUSB1", "1a86", "7523", "ch341-uart");
    add_usb_serial(system, "1-4", "0", "ttyUSB2", "0403", "6010", "ftdi_sio");
    add_usb_serial(system, "1-4", "1", "ttyUSB3", "0403", "6010", "ftdi_sio");
}

// A PC with one UART, two phantom legacy ports, a virtual console, an FTDI
// adapter, and a USB modem whose device node is gone.
void make_pc(const FakeSystem& system) {
    // The UART, found by the 8250 driver through PNP.
    system.file("sys/devices/pnp0/00:04/tty/ttyS0/type", "4");
    system.link("sys/devices/pnp0/00:04/driver", "../../../bus/pnp/drivers/serial");
    system.folder("sys/bus/pnp/drivers/serial");
    system.link("sys/class/tty/ttyS0", "../../devices/pnp0/00:04/tty/ttyS0");
    system.link("sys/devices/pnp0/00:04/tty/ttyS0/device", "../../../00:04");
    system.file("dev/ttyS0", "");
    // Legacy names with no UART behind them.
    for (const char* name : {"ttyS1", "ttyS10"}) {
        const std::string base = std::string("sys/devices/platform/serial8250/tty/") + name;
        system.file(base + "/type", "0");
        system.link(base + "/device", "../../../serial8250");
        system.link(std::string("sys/class/tty/") + name, std::string("../../devices/platform/serial8250/tty/") + name);
        system.file(std::string("dev/") + name, "");
    }
    // A virtual console: no device behind it.
    system.folder("sys/devices/virtual/tty/tty1");
    system.link("sys/class/tty/tty1", "../../devices/virtual/tty/tty1");
    system.file("dev/tty1", "");
    add_ftdi_adapter(system, "1-1", "ttyUSB0", "A12345");
    // A modem that was unplugged: sysfs lags behind, /dev does not have it.
    const std::string modem = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    system.file(modem + "/idVendor", "2341");
    system.file(modem + "/idProduct", "0043");
    system.folder(modem + "/1-2:1.0/tty/ttyACM0");
    system.link(modem + "/1-2:1.0/tty/ttyACM0/device", "../../../1-2:1.0");
    system.link("sys/class/tty/ttyACM0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0");
}

std::vector<std::string> list_lines(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> lines;
    for (const SerialPortInfo& port : ports) lines.push_back(port_list_line(port));
    return lines;
}

TEST(PortList, NamesOnlyPortsThatExistWithWhatTheSystemKnows) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);

    EXPECT_EQ(list_lines(port_list(scratch.path())),
              (std::vector<std::string>{
                  "/dev/ttyS0: serial",
                  "/dev/ttyUSB0: ftdi_sio, usb:0403:6001:A12345 (FTDI FT232R USB UART), usb-port:1-1, "
                  "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0",
              }));
}

// Where each adapter is plugged in: behind a hub, the chain of ports; each
// port of a two-port chip with its interface.
TEST(PortList, NamesTheSocketOfEachAdapter) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    add_hub_and_two_port_chip(system);

    EXPECT_EQ(list_lines(port_list(scratch.path())),
              (std::vector<std::string>{
                  "/dev/ttyS0: serial",
                  "/dev/ttyUSB0: ftdi_sio, usb:0403:6001:A12345 (FTDI FT232R USB UART), usb-port:1-1, "
                  "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0",
                  "/dev/ttyUSB1: ch341-uart, usb:1a86:7523, usb-port:1-3.4",
                  "/dev/ttyUSB2: ftdi_sio, usb:0403:6010, usb-port:1-4:0",
                  "/dev/ttyUSB3: ftdi_sio, usb:0403:6010, usb-port:1-4:1",
              }));
    // The port a run opened, described as the list does.
    EXPECT_EQ(port_description("/dev/ttyUSB3", scratch.path()).location, "1-4:1");
    EXPECT_EQ(port_description("/dev/ttyUSB1", scratch.path()).location, "1-3.4");
}

// -p usb-port:... on that PC: the one port in the socket, or why none.
TEST(PortList, ResolvesASocketToThePortPluggedInThere) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    add_hub_and_two_port_chip(system);
    const struct {
        const char* port;
        const char* opened;  // empty when it fails
        PortProblem problem;
        std::vector<std::string> candidates;
    } cases[] = {
        {"usb-port:1-1", "/dev/ttyUSB0", port_no_problem, {}},
        {"usb-port:1-3.4", "/dev/ttyUSB1", port_no_problem, {}},
        {"USB-PORT:1-4:1", "/dev/ttyUSB3", port_no_problem, {}},
        {"usb-port:1-4:0", "/dev/ttyUSB2", port_no_problem, {}},
        {"usb-port:1-4", "", port_several_in_socket, {"/dev/ttyUSB2 1-4:0", "/dev/ttyUSB3 1-4:1"}},
        // The hub itself, and a socket with nothing in it.
        {"usb-port:1-3", "", port_empty_socket,
         {"/dev/ttyUSB0 1-1", "/dev/ttyUSB1 1-3.4", "/dev/ttyUSB2 1-4:0", "/dev/ttyUSB3 1-4:1"}},
        {"usb-port:1-2", "", port_empty_socket,
         {"/dev/ttyUSB0 1-1", "/dev/ttyUSB1 1-3.4", "/dev/ttyUSB2 1-4:0", "/dev/ttyUSB3 1-4:1"}},
        {"usb-port:1-1.", "", port_bad_socket, {}},
    };
    for (const auto& c : cases) {
        std::string opened;
        PortFailure failure;
        const bool resolved = port_resolve(c.port, scratch.path(), opened, failure);
        EXPECT_EQ(resolved, std::string(c.opened) != "") << c.port;
        if (resolved) {
            EXPECT_EQ(opened, c.opened) << c.port;
            continue;
        }
        EXPECT_EQ(failure.problem, c.problem) << c.port;
        std::vector<std::string> candidates;
        for (const SerialPortInfo& port : failure.candidates) candidates.push_back(port.name + " " + port.location);
        EXPECT_EQ(candidates, c.candidates) << c.port;
    }
}

// An adapter that reports its serial number with a trailing space: --list
// shows the name as it is given, in quotes that keep the space.
TEST(PortList, ShowsASerialNumberWithASpaceAsItIsGiven) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    add_ftdi_adapter(system, "1-3", "ttyUSB1", "B67890 ");

    const std::vector<std::string> lines = list_lines(port_list(scratch.path()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "/dev/ttyUSB1: ftdi_sio, \"usb:0403:6001:B67890 \" (FTDI FT232R USB UART), usb-port:1-3, "
                        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B67890_-if00-port0");
}

// -p usb:... on that PC, with the name the programs then open, or why none.
struct ResolveCase {
    const char* name;
    const char* port;           // as given
    const char* second_serial;  // a second FTDI adapter with this serial number on ttyUSB1, or none
    const char* opened;     // the port it stands for; empty when it fails
    PortProblem problem;
    std::vector<const char*> candidates;
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.name; }

class PortByIdentity : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(PortByIdentity, OpensTheOnePortWithThatIdentityOrSaysWhichThereAre) {
    const ResolveCase& c = GetParam();
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    if (c.second_serial) add_ftdi_adapter(system, "1-3", "ttyUSB1", c.second_serial);

    std::string opened;
    PortFailure failure;
    const bool resolved = port_resolve(c.port, scratch.path(), opened, failure);

    EXPECT_EQ(resolved, std::string(c.opened) != "");
    if (resolved) {
        EXPECT_EQ(opened, c.opened);
        return;
    }
    EXPECT_EQ(failure.problem, c.problem);
    std::vector<std::string> candidates;
    for (const SerialPortInfo& port : failure.candidates) candidates.push_back(port.name + " " + usb_port_name(port.identity));
    EXPECT_EQ(candidates, std::vector<std::string>(c.candidates.begin(), c.candidates.end()));
}

INSTANTIATE_TEST_SUITE_P(
    FakeSys, PortByIdentity,
    ::testing::Values(
        ResolveCase{"vendor_and_product", "usb:0403:6001", nullptr, "/dev/ttyUSB0", port_no_problem, {}},
        ResolveCase{"with_serial_in_any_case", "USB:0403:6001:a12345", nullptr, "/dev/ttyUSB0", port_no_problem, {}},
        ResolveCase{"short_hex", "usb:403:6001", nullptr, "/dev/ttyUSB0", port_no_problem, {}},
        ResolveCase{"other_names_unchanged", "/dev/ttyS0", nullptr, "/dev/ttyS0", port_no_problem, {}},
        ResolveCase{"serial_picks_one_of_two", "usb:0403:6001:B67890", "B67890", "/dev/ttyUSB1", port_no_problem, {}},
        ResolveCase{"two_alike", "usb:0403:6001", "B67890", "", port_several_adapters,
                    {"/dev/ttyUSB0 usb:0403:6001:A12345", "/dev/ttyUSB1 usb:0403:6001:B67890"}},
        // Serial numbers that differ only in letter case: each as shown
        // chooses its adapter.
        ResolveCase{"case_only_first", "usb:0403:6001:A12345", "a12345", "/dev/ttyUSB0", port_no_problem, {}},
        ResolveCase{"case_only_second", "usb:0403:6001:a12345", "a12345", "/dev/ttyUSB1", port_no_problem, {}},
        ResolveCase{"case_only_both_named", "usb:0403:6001", "a12345", "", port_several_adapters,
                    {"/dev/ttyUSB0 usb:0403:6001:A12345", "/dev/ttyUSB1 usb:0403:6001:a12345"}},
        // A serial number the adapter reports with a trailing space: as
        // reported, or without the space.
        ResolveCase{"trailing_space_as_reported", "usb:0403:6001:B67890 ", "B67890 ", "/dev/ttyUSB1", port_no_problem,
                    {}},
        ResolveCase{"trailing_space_left_out", "usb:0403:6001:B67890", "B67890 ", "/dev/ttyUSB1", port_no_problem, {}},
        ResolveCase{"trailing_space_named_quoted", "usb:0403:6001", "B67890 ", "", port_several_adapters,
                    {"/dev/ttyUSB0 usb:0403:6001:A12345", "/dev/ttyUSB1 \"usb:0403:6001:B67890 \""}},
        ResolveCase{"unplugged_adapter", "usb:2341:0043", nullptr, "", port_no_adapter,
                    {"/dev/ttyUSB0 usb:0403:6001:A12345"}},
        ResolveCase{"wrong_serial", "usb:0403:6001:Z999", "B67890", "", port_no_adapter,
                    {"/dev/ttyUSB0 usb:0403:6001:A12345", "/dev/ttyUSB1 usb:0403:6001:B67890"}},
        ResolveCase{"malformed", "usb:0403", nullptr, "", port_bad_identity, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The port a run opened, by whatever name it was given: what decides how
// long the port stays open for a USB adapter's tail (serial/adapter_tail.h).
TEST(PortList, DescribesThePortAnyOfItsNamesOpens) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    system.file("dev/pts/3", "");
    struct Described {
        const char* name;
        bool usb;
        const char* description;
        const char* vendor_product;
    };
    const Described cases[] = {
        {"/dev/ttyUSB0", true, "ftdi_sio", "0403:6001"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0", true, "ftdi_sio", "0403:6001"},
        {"/dev/ttyS0", false, "serial", ":"},
        {"/dev/pts/3", false, "", ":"},
        {"/dev/ttyUSB9", false, "", ":"},
    };
    for (const Described& c : cases) {
        const SerialPortInfo port = port_description(c.name, scratch.path());
        EXPECT_EQ(port.usb, c.usb) << c.name;
        EXPECT_EQ(port.description, c.description) << c.name;
        EXPECT_EQ(port.identity.vendor + ":" + port.identity.product, c.vendor_product) << c.name;
    }
}

TEST(PortList, EmptyWhenTheMachineHasNone) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    system.folder("sys/class/tty");
    system.folder("dev");
    EXPECT_EQ(port_list(scratch.path()).size(), 0u);
}

}  // namespace
