// Ports named by where they are plugged in: the "usb-port:" names of USB
// sockets. Two adapters alike in every way, without serial numbers (many
// CH340 and PL2303 ones), are still told apart by the socket each is
// plugged into, and the same socket gives the same name after replugging
// and after a reboot. Nothing here touches the system: the port lists of
// both platforms and the tests share it.
//
// A socket's location, as the port list keeps it:
// - Linux: the USB device's kernel name, bus and the chain of hub ports
//   ("1-1.4": bus 1, root port 1, hub port 4). It stays with the socket;
//   the tty's number (ttyUSB0) goes by the order of plugging in. An adapter
//   with several ports (a two-port chip) gives each its USB interface's
//   number after a colon: "1-1.4:0", "1-1.4:1".
// - Windows: the first of the device's location paths that SetupAPI gives
//   ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"), which a multi-port
//   chip's interfaces already tell apart ("...#USB(3)#USBMI(1)").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "port/port.h"

constexpr char socket_port_prefix[] = "usb-port:";

// "usb-port:" in any letter case starts the name.
bool is_socket_port_name(const std::string& name);

// The location in "usb-port:LOCATION", when LOCATION has the shape of one
// of either platform (see above); false otherwise. Letter case is kept:
// the comparison ignores it.
bool parse_socket_port_name(const std::string& name, std::string& location);

// The name -p takes for a port plugged in at `location`.
std::string socket_port_name(const std::string& location);

// Linux: the location of a tty's USB device, from sysfs: `usb_device` is
// the USB device's folder (".../usb1/1-1/1-1.4"), `tty_device` the tty's
// device folder below it (".../1-1.4/1-1.4:1.0/ttyUSB0"). `interface`
// gets the interface number ("0"), "" when the path has none. Empty when
// the USB device's name is not that of a device on a hub's port (a root
// hub, "usb1", has none).
std::string linux_socket_of(const std::string& usb_device, const std::string& tty_device, std::string& interface);

// Windows: the location from a device's location paths (the multi-string
// DEVPKEY_Device_LocationPaths): the one that starts at the PCI root, else
// the first one of a shape -p takes; "" when none is.
std::string windows_socket_of(const std::vector<std::string>& location_paths);

// The indexes of the ports in the socket at `wanted`: those whose location
// is the same but for letter case; failing that, those whose location is
// `wanted` followed by an interface (":1" on Linux, "#USBMI(1)" on
// Windows): a multi-port adapter's socket without the interface names all
// of its ports, for the user to choose from.
std::vector<std::size_t> ports_in_socket(const std::string& wanted, const std::vector<SerialPortInfo>& ports);
