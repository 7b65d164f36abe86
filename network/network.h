// Ports served over the network (rfc2217://): the backend behind
// port/port.h for them. Each function does what its namesake in
// port/port.h promises.
#pragma once

#include "port/port.h"

bool remote_port_open(PortConnection& port, const char* name, PortProfile profile);
bool remote_port_write_byte(PortConnection& port, unsigned char value);
PortReadResult remote_port_read_byte(PortConnection& port);
void remote_port_purge_input(PortConnection& port);
void remote_port_purge_earlier_input(PortConnection& port);
bool remote_port_drain_output(PortConnection& port);
long long remote_port_line_time_left_ms(PortConnection& port);
void remote_port_discard_output(PortConnection& port);
void remote_port_close(PortConnection& port);
// The open remote port's part of port_release_on_signal.
void remote_port_release_on_signal();
