// The serial ports of this machine, as the system describes them: for
// --list, for usb: names, and for what a port's adapter may still hold at
// the end. One file per platform.
#pragma once

#include <string>
#include <vector>

#include "port/port.h"

// What the system knows of one port of this machine, given by any name that
// opens it (a /dev/serial/by-id link, \\.\COM7): its entry in port_list,
// or only `name` when it is none of those (a pseudo-terminal).
SerialPortInfo port_description(const std::string& name, const std::string& system_root);

// The serial ports of this machine, in the order of their names (COM2
// before COM10). `system_root` is "/" except in tests, which point it at a
// made-up tree (POSIX only; Windows reads its registry).
std::vector<SerialPortInfo> port_list(const std::string& system_root);

// The USB serial adapters plugged into this machine that have no port
// that works, each with what is wrong (a driver missing or failed), in
// the order the system gives them. Linux: a known serial chip none of
// whose interfaces a driver has taken, or a CDC ACM interface without
// one; Windows: a present USB device with a problem code that
// is_serial_adapter_by_windows_ids takes for a serial adapter.
std::vector<AdapterWithoutPort> adapters_without_port(const std::string& system_root);
