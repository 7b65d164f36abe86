// Ports served over the network (rfc2217://), behind port/port.h's calls.
#pragma once

#include "network/tls.h"
#include "port/port.h"

// Connects to "rfc2217://HOST:PORT" or, inside TLS with `tls`'s files (its
// host is the address's), "rfc2217s://HOST:PORT" (a name the command line has checked),
// agrees on the telnet options and sets the remote line as serial_port_open
// sets a local one, every setting checked against the server's answer.
// `port` is a blank connection with its time limits set. Returns false,
// with `failure` set and nothing left open, when the server cannot be
// reached, does not serve the port or refuses a setting.
bool network_port_open(PortConnection& port, const char* name, PortProfile profile,
                       const TlsSettings& tls = TlsSettings{});
