// The name of a port served over the network: "rfc2217://HOST:PORT", the
// scheme in any letter case, HOST a name, an IPv4 address or an IPv6
// address in brackets. Read once for the command line (which refuses a
// malformed one before anything is opened) and once to connect to it.
#pragma once

#include <string>

constexpr char remote_port_prefix[] = "rfc2217://";

struct RemoteAddress {
    std::string host;     // without brackets
    std::string service;  // the port number, 1 to 65535, in decimal
};

bool is_remote_port_name(const char* name);

// Reads a remote port's name. Returns false, with `problem` saying what is
// wrong with it in words for the user, when it is malformed.
bool parse_remote_address(const char* name, RemoteAddress& address, std::string& problem);
