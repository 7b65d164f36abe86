// The name of a port served over the network: "rfc2217://HOST:PORT", or
// "rfc2217s://HOST:PORT" for RFC 2217 inside TLS, the scheme in any letter case, HOST a name, an IPv4 address or an IPv6
// address in brackets. Read once for the command line (which refuses a
// malformed one before anything is opened) and once to connect to it.
#pragma once

#include <string>

constexpr char remote_port_prefix[] = "rfc2217://";
constexpr char secure_port_prefix[] = "rfc2217s://";

struct RemoteAddress {
    std::string host;        // without brackets
    std::string service;     // the port number, 1 to 65535, in decimal
    std::string port_given;  // the port number as written, once the reading got that far
    bool tls = false;        // rfc2217s://
};

// What is wrong with a remote port's name; the words for it are the
// command line's.
enum AddressProblem {
    address_fine,
    address_not_remote,        // it starts with neither rfc2217:// nor rfc2217s://
    address_unclosed_bracket,  // "[" without "]"
    address_after_bracket,     // something other than ':' follows the "]"
    address_several_colons,    // an IPv6 address without brackets, most likely
    address_no_host,
    address_no_port_number,
    address_port_not_a_number,   // `port_given`
    address_port_out_of_range    // `port_given`
};

bool is_remote_port_name(const char* name);
bool is_secure_port_name(const char* name);

AddressProblem parse_remote_address(const char* name, RemoteAddress& address);
