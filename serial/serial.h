// The serial ports of this machine: the backend behind port/port.h for
// them, termios or the Win32 comm API, one per build. Each function does
// what its namesake in port/port.h promises.
#pragma once

#include <string>

#include "port/port.h"
#include "serial/adapter_tail.h"

// The open functions get a blank connection with its write time-out set
// and set `handle` to their own "nothing open".
bool local_port_open(PortConnection& port, const char* name, PortProfile profile);
PortWriteResult local_port_write_byte(PortConnection& port, unsigned char value);
long local_port_output_queued(PortConnection& port);
PortReadResult local_port_read_byte(PortConnection& port);
void local_port_purge_input(PortConnection& port);
PortWriteResult local_port_drain_output(PortConnection& port);
void local_port_discard_output(PortConnection& port);
void local_port_close(PortConnection& port);

// The system under the local backend, for adapter_linger_ms, and a pause
// that keeps the port open meanwhile.
AdapterPlatform local_platform();
void local_port_pause(long long ms);

// What resets the settings that the port keeps from whoever set them last
// and that can hold the line (Windows: the DSR handshake, which users set
// with mode), as a command to type; empty where nothing of the kind is kept
// (POSIX sets every flow control termios has) or the name is no COM port.
std::string settings_reset_command(const std::string& name);
