// Opening a port by the name the user gave: which backend serves it, and
// for a usb: or usb-port: name which port of this machine it stands for.
#pragma once

#include <string>

#include "network/tls.h"
#include "port/port.h"

// Opens and configures the named port: a serial port of this machine, one
// named by its adapter's identity ("usb:VID:PID" or "usb:VID:PID:SERIAL")
// or by the USB socket it is plugged into ("usb-port:1-1.4"; see
// port_resolve), or "rfc2217://HOST:PORT" for one served over the
// network (ser2net's telnet COM-PORT-OPTION), or "rfc2217s://HOST:PORT"
// for one served inside TLS, checked with `tls`'s files. Either way 1200 baud 8N1,
// the profile's flow control, reads that give up after about 1000 ms. A
// usb: or usb-port: name's port is in `resolved_name` once found. Returns
// false, with `failure` set and nothing left open, when the port cannot be opened or
// refuses a setting; nothing has been sent then. `wait_report_ms`: see
// PortConnection.
bool port_open(PortConnection& port, const char* name, PortProfile profile, int write_timeout_ms,
               int wait_report_ms = 0, const TlsSettings& tls = TlsSettings{});

// The port a name stands for: for "usb:VID:PID[:SERIAL]" (any letter case)
// the name of the one port in port_list(system_root) whose adapter has that
// identity; for "usb-port:LOCATION" the one plugged into that USB socket
// (discovery/usb_socket.h); any other name unchanged. False, with
// `failure` saying why, when the name is malformed or no port or more than
// one answers to it; for a usb: identity no port has,
// `failure.without_port` holds the adapters with that identity that are
// plugged in without a working port.
bool port_resolve(const std::string& name, const std::string& system_root, std::string& port_name,
                  PortFailure& failure);
