// USB sockets as port names: the usb-port: form, where each platform says
// an adapter is plugged in, and which ports a socket's name stands for.
#include <gtest/gtest.h>

#include "discovery/usb_socket.h"

namespace {

// The table gives each name, whether parse_socket_port_name accepts it, and the location it should
// return. The Linux form is a bus-port chain with an optional :interface. The Windows form is
// ELEMENT(arg) parts joined by '#'. Each malformed row breaks one of those shapes: an empty or
// trailing part, a space, an unbalanced parenthesis, or a form that is neither.
TEST(SocketName, ReadsEitherPlatformsLocationAndNothingElse) {
    const struct {
        const char* name;
        bool read;
        const char* location;
    } cases[] = {
        {"usb-port:1-1", true, "1-1"},
        {"usb-port:1-1.4", true, "1-1.4"},
        {"USB-PORT:3-2.1.4.7", true, "3-2.1.4.7"},
        {"usb-port:1-1.4:1", true, "1-1.4:1"},
        {"usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)", true,
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"},
        {"usb-port:pciroot(0)#pci(1c04)#pci(0000)#usbroot(0)#usb(1)#usbmi(1)", true,
         "pciroot(0)#pci(1c04)#pci(0000)#usbroot(0)#usb(1)#usbmi(1)"},
        {"usb-port:ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)", true,
         "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)"},
        // Not a socket at all: left to the other forms.
        {"usb:0403:6001", false, ""},
        {"/dev/ttyUSB0", false, ""},
        {"usb-port1-1", false, ""},
        // Malformed.
        {"usb-port:", false, ""},
        {"usb-port:1", false, ""},
        {"usb-port:1-", false, ""},
        {"usb-port:1-1.", false, ""},
        {"usb-port:1-1..4", false, ""},
        {"usb-port:1-1.4:", false, ""},
        {"usb-port:1-1.4:1.0", false, ""},
        {"usb-port:1-1.4 ", false, ""},
        {"usb-port:1-1234", false, ""},
        {"usb-port:/dev/ttyUSB0", false, ""},
        {"usb-port:usb1", false, ""},
        {"usb-port:PCIROOT(0)#", false, ""},
        {"usb-port:PCIROOT(0)#PCI(1400", false, ""},
        {"usb-port:PCIROOT(0)PCI(1400)", false, ""},
        {"usb-port:(0)", false, ""},
        {"usb-port:PCIROOT(0)#PCI(14 00)", false, ""},
        {"usb-port:Port_#0003.Hub_#0002", false, ""},
    };
    for (const auto& c : cases) {
        // Seeded with "unchanged" so that every refused name also checks that the output string is
        // left as it was.
        std::string location = "unchanged";
        EXPECT_EQ(parse_socket_port_name(c.name, location), c.read) << c.name;
        EXPECT_EQ(location, c.read ? c.location : "unchanged") << c.name;
    }
    std::string location;
    EXPECT_FALSE(parse_socket_port_name("usb-port:" + std::string(300, '1'), location));
    // socket_port_name only puts the lower-case prefix in front, so a location read by the parser
    // turns back into its name.
    EXPECT_EQ(socket_port_name("1-1.4"), "usb-port:1-1.4");
    // What starts the name, in any case; a malformed one is still a
    // socket's name, to be refused as such.
    for (const char* name : {"usb-port:", "USB-Port:1-1", "usb-port:x"}) EXPECT_TRUE(is_socket_port_name(name)) << name;
    // Only a prefix at the very start counts, in any letter case. The prefix without its colon,
    // the separate usb: form and a path that merely contains the prefix are all refused.
    for (const char* name : {"usb:0403:6001", "usb-port", "/dev/usb-port:1-1", "COM7"}) {
        EXPECT_FALSE(is_socket_port_name(name)) << name;
    }
}

// The sysfs step: the USB device's kernel name is the socket; the folder
// between it and the tty is the interface (SOCKET:CONFIG.INTERFACE).
TEST(SocketName, LinuxSocketFromTheSysfsPath) {
    // The device in socket 1-1 is the hub here. The other rows hang devices below it, so the
    // socket is taken from the USB device path's last element, not from any parent.
    const std::string hub = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    const struct {
        std::string usb_device;
        std::string tty_device;
        const char* socket;
        const char* interface;
    } cases[] = {
        {hub, hub + "/1-1:1.0/ttyUSB0", "1-1", "0"},
        {hub + "/1-1.4", hub + "/1-1.4/1-1.4:1.0/ttyUSB1", "1-1.4", "0"},
        {hub + "/1-1.5", hub + "/1-1.5/1-1.5:1.1/ttyUSB3", "1-1.5", "1"},
        {hub + "/1-1.5", hub + "/1-1.5/1-1.5:1.12/tty/ttyACM0", "1-1.5", "12"},
        // No interface folder between them: the socket alone.
        {hub + "/1-1.6", hub + "/1-1.6/ttyUSB4", "1-1.6", ""},
        {hub + "/1-1.6", "/sys/devices/elsewhere/ttyUSB4", "1-1.6", ""},
        // A root hub is in no socket.
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-0:1.0/ttyX", "",
         ""},
        {"", "/sys/devices/virtual/tty/tty1", "", ""},
    };
    for (const auto& c : cases) {
        // Every expected interface is "" or a number, never "unchanged", so linux_socket_of writes
        // the interface on every call and clears it when there is no interface folder.
        std::string interface = "unchanged";
        // For example, hub/1-1.5/1-1.5:1.12/tty/ttyACM0 gives socket 1-1.5 and interface 12, the
        // part after the dot in 1-1.5:1.12. A root hub such as usb1, or an empty device path,
        // gives no socket.
        EXPECT_EQ(linux_socket_of(c.usb_device, c.tty_device, interface), c.socket) << c.tty_device;
        EXPECT_EQ(interface, c.interface) << c.tty_device;
    }
}

// From a device's location paths, a PCIROOT one is preferred over an ACPI one whichever comes
// first. An ACPI path is used when it is the only well-formed one. Empty, hub-style or malformed
// paths give "".
TEST(SocketName, WindowsSocketIsTheLocationPathFromThePciRoot) {
    const std::string pci = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)";
    const std::string acpi = "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)#USB(3)";
    const struct {
        std::vector<std::string> paths;
        std::string socket;
    } cases[] = {
        {{pci, acpi}, pci},
        {{acpi, pci}, pci},
        {{acpi}, acpi},
        {{}, ""},
        {{"", "Port_#0003.Hub_#0002"}, ""},
        {{"PCIROOT(0)#PCI(1400)#USB(2) bad", acpi}, acpi},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_socket_of(c.paths), c.socket) << c.socket;
}

// Builds a USB port with just the name and location this test varies; its other fields keep their
// defaults.
SerialPortInfo in_socket(const std::string& name, const std::string& location) {
    SerialPortInfo port;
    port.name = name;
    port.usb = true;
    port.location = location;
    return port;
}

// A wanted name matches a location equal to it apart from letter case, or one that continues it
// with an interface: ":1" on Linux, "#USBMI(2)" on Windows. A name cut inside a chain element
// ("1-1.", "1-"), an upstream root like USBROOT(0), or an empty name finds nothing. "1-1" does not
// reach "1-1.4", which is another socket.
TEST(SocketName, TheSocketsPortsTheSameButForCaseElseTheInterfacesWithin) {
    const std::vector<SerialPortInfo> ports = {
        in_socket("/dev/ttyS0", ""),
        in_socket("/dev/ttyUSB0", "1-1"),
        in_socket("/dev/ttyUSB1", "1-1.4"),
        in_socket("/dev/ttyUSB2", "1-1.5:0"),
        in_socket("/dev/ttyUSB3", "1-1.5:1"),
        in_socket("COM7", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"),
        in_socket("COM8", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(0)"),
        in_socket("COM9", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(2)"),
    };
    const struct {
        const char* wanted;
        std::vector<std::size_t> found;
    } cases[] = {
        {"1-1", {1}},
        {"1-1.4", {2}},
        {"1-1.5:1", {4}},
        {"1-1.5", {3, 4}},
        {"1-1.6", {}},
        {"1-1.", {}},
        {"1-", {}},
        {"pciroot(0)#pci(1400)#usbroot(0)#usb(2)", {5}},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)", {6, 7}},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(2)", {7}},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)", {}},
        {"", {}},
    };
    // The results are indexes into ports, in ascending order.
    for (const auto& c : cases) EXPECT_EQ(ports_in_socket(c.wanted, ports), c.found) << c.wanted;
}

}  // namespace
