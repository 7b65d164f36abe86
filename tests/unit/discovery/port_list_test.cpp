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

const std::string usb_bus = "sys/devices/pci0000:00/0000:00:14.0/usb1/";

// /sys/bus/usb/devices names the USB device on BUS_PORT (1-1) and each of
// its interfaces (1-1:1.0).
void add_usb_bus_links(const FakeSystem& system, const std::string& bus_port, const std::vector<std::string>& interfaces) {
    system.link("sys/bus/usb/devices/" + bus_port, "../../../devices/pci0000:00/0000:00:14.0/usb1/" + bus_port);
    for (const std::string& interface : interfaces) {
        system.link("sys/bus/usb/devices/" + interface,
                    "../../../devices/pci0000:00/0000:00:14.0/usb1/" + bus_port + "/" + interface);
    }
}

// A USB interface of class CLASS:SUBCLASS, bound to DRIVER (a usb driver)
// unless that is empty.
void add_usb_interface(const FakeSystem& system, const std::string& bus_port, const std::string& interface,
                       const std::string& interface_class, const std::string& subclass, const std::string& driver) {
    const std::string folder = usb_bus + bus_port + "/" + interface;
    system.file(folder + "/bInterfaceClass", interface_class);
    system.file(folder + "/bInterfaceSubClass", subclass);
    if (driver.empty()) return;
    system.folder("sys/bus/usb/drivers/" + driver);
    system.link(folder + "/driver", "../../../../../../bus/usb/drivers/" + driver);
}

// A USB device on BUS_PORT with what it reports of itself; an empty
// SERIAL or MANUFACTURER is one it does not report.
void add_usb_device(const FakeSystem& system, const std::string& bus_port, const std::string& vendor,
                    const std::string& product, const std::string& manufacturer, const std::string& model,
                    const std::string& serial) {
    const std::string usb = usb_bus + bus_port;
    system.file(usb + "/idVendor", vendor);
    system.file(usb + "/idProduct", product);
    if (!manufacturer.empty()) system.file(usb + "/manufacturer", manufacturer);
    system.file(usb + "/product", model);
    if (!serial.empty()) system.file(usb + "/serial", serial);
}

// A CH340 clone on BUS_PORT whose interface no driver has taken: the
// module is not loaded, so there is no ttyUSB.
void add_ch340_without_driver(const FakeSystem& system, const std::string& bus_port) {
    add_usb_device(system, bus_port, "1a86", "7523", "", "USB Serial", "");
    add_usb_interface(system, bus_port, bus_port + ":1.0", "ff", "01", "");
    add_usb_bus_links(system, bus_port, {bus_port + ":1.0"});
}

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
    // The interface is ftdi_sio's too, as a USB driver.
    add_usb_interface(system, bus_port, bus_port + ":1.0", "ff", "ff", "ftdi_sio");
    add_usb_bus_links(system, bus_port, {bus_port + ":1.0"});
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

// A CH340 whose module is not loaded next to a working FTDI adapter:
// --list shows the FTDI's port as before, then the CH340 with what to do.
TEST(PortList, ShowsAnAdapterWithoutADriverAfterThePorts) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    add_ch340_without_driver(system, "1-4");

    EXPECT_EQ(port_list_text(port_list(scratch.path()), adapters_without_port(scratch.path())),
              "/dev/ttyS0: serial\n"
              "/dev/ttyUSB0: ftdi_sio, usb:0403:6001:A12345 (FTDI FT232R USB UART), " "usb-port:1-1, "
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0\n"
              "usb:1a86:7523 (USB Serial): no working port: no driver bound to this USB serial adapter "
              "(is its kernel module loaded? sudo modprobe ch341)\n");
}

// Which USB devices without a driver count: a known chip none of whose
// interfaces has one, a CDC ACM interface without one; not a chip that
// lends one of its ports to a program of its own, nor a device that is no
// serial adapter.
TEST(PortList, AdaptersWithoutPortAreSerialChipsAndCdcAcmWithoutDriver) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    add_ch340_without_driver(system, "1-4");
    // An FT2232 whose first port a JTAG program has taken from ftdi_sio.
    add_usb_device(system, "1-5", "0403", "6010", "FTDI", "Dual RS232-HS", "FT2X1");
    add_usb_interface(system, "1-5", "1-5:1.0", "ff", "ff", "");
    add_usb_interface(system, "1-5", "1-5:1.1", "ff", "ff", "ftdi_sio");
    add_usb_bus_links(system, "1-5", {"1-5:1.0", "1-5:1.1"});
    // A board with a CDC ACM port, cdc_acm not loaded: its control and its
    // data interface both without a driver.
    add_usb_device(system, "1-6", "2e8a", "000a", "Raspberry Pi", "Pico", "E6614C");
    add_usb_interface(system, "1-6", "1-6:1.0", "02", "02", "");
    add_usb_interface(system, "1-6", "1-6:1.1", "0a", "00", "");
    add_usb_bus_links(system, "1-6", {"1-6:1.0", "1-6:1.1"});
    // The same board with cdc_acm.
    add_usb_device(system, "1-7", "2e8a", "000a", "Raspberry Pi", "Pico", "F00D");
    add_usb_interface(system, "1-7", "1-7:1.0", "02", "02", "cdc_acm");
    add_usb_interface(system, "1-7", "1-7:1.1", "0a", "00", "cdc_acm");
    add_usb_bus_links(system, "1-7", {"1-7:1.0", "1-7:1.1"});
    // A storage stick with no driver: not a serial adapter.
    add_usb_device(system, "1-8", "0781", "5567", "SanDisk", "Cruzer Blade", "4C53");
    add_usb_interface(system, "1-8", "1-8:1.0", "08", "06", "");
    add_usb_bus_links(system, "1-8", {"1-8:1.0"});

    std::vector<std::string> lines;
    for (const AdapterWithoutPort& adapter : adapters_without_port(scratch.path())) {
        EXPECT_EQ(adapter.problem, adapter_no_driver_bound);
        EXPECT_EQ(adapter.port_name, "");
        lines.push_back(adapter_without_port_line(adapter));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "usb:1a86:7523 (USB Serial): no working port: no driver bound to this USB serial adapter "
                         "(is its kernel module loaded? sudo modprobe ch341)",
                         "usb:2e8a:000a:E6614C (Raspberry Pi Pico): no working port: no driver bound to this USB "
                         "serial adapter (is its kernel module loaded? sudo modprobe cdc_acm)",
                     }));
}

// -p usb:1a86:7523 for the CH340 without a driver: not "none is plugged
// in" but what is wrong with it; the same problem, so the same status.
TEST(PortList, AUsbNameOfAnAdapterWithoutDriverSaysWhatIsWrong) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    make_pc(system);
    add_ch340_without_driver(system, "1-4");

    std::string opened;
    PortFailure failure;
    EXPECT_FALSE(port_resolve("usb:1a86:7523", scratch.path(), opened, failure));
    EXPECT_EQ(failure.problem, port_no_adapter);
    ASSERT_EQ(failure.without_port.size(), 1u);
    EXPECT_EQ(usb_port_name(failure.without_port[0].identity), "usb:1a86:7523");
    EXPECT_EQ(open_failure_reason("pelkron", "usb:1a86:7523", failure),
              "the adapter with this identity has no working port: no driver bound to this USB serial adapter "
              "(is its kernel module loaded? sudo modprobe ch341)");

    // Another identity still hears of the adapters there are, and of no
    // adapter without a driver.
    EXPECT_FALSE(port_resolve("usb:067b:2303", scratch.path(), opened, failure));
    EXPECT_EQ(failure.problem, port_no_adapter);
    EXPECT_TRUE(failure.without_port.empty());
    EXPECT_EQ(open_failure_reason("pelkron", "usb:067b:2303", failure),
              "no USB adapter has this identity; plugged in: usb:0403:6001:A12345 on /dev/ttyUSB0");
}

TEST(PortList, EmptyWhenTheMachineHasNone) {
    testing_support::ScratchDir scratch;
    const FakeSystem system(scratch);
    system.folder("sys/class/tty");
    system.folder("dev");
    EXPECT_EQ(port_list(scratch.path()).size(), 0u);
}

}  // namespace
