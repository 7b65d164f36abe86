// The serial ports of this machine: termios or the Win32 comm API, one per
// build, behind port/port.h's calls.
#pragma once

#include <string>

#include "port/port.h"

// Opens and configures a port of this machine by its system name: 1200 baud
// 8N1, the profile's flow control, reads that give up after about 1000 ms,
// taken for this program alone. `port` is a blank connection with its time
// limits set. `adapter` is what the system knows of the port (discovery):
// a USB adapter's identity and driver tell how long its own buffer may
// still hold the end of the file once the driver has passed it on
// (serial/adapter_tail.h). Returns false, with `failure` set and nothing
// left open, when the port cannot be opened or refuses a setting.
bool serial_port_open(PortConnection& port, const char* name, PortProfile profile, const SerialPortInfo& adapter);

// What resets the settings that the port keeps from whoever set them last
// and that can hold the line (Windows: the DSR handshake, which users set
// with mode), as a command to type; empty where nothing of the kind is kept
// (POSIX sets every flow control termios has) or the name is no COM port.
std::string settings_reset_command(const std::string& name);
