#include "network/address.h"

#include <cstdlib>

#include "common/text.h"

bool is_secure_port_name(const char* name) { return starts_with_ignoring_case(name, secure_port_prefix); }

bool is_remote_port_name(const char* name) {
    return starts_with_ignoring_case(name, remote_port_prefix) || is_secure_port_name(name);
}

AddressProblem parse_remote_address(const char* name, RemoteAddress& address) {
    if (!is_remote_port_name(name)) return address_not_remote;
    address.tls = is_secure_port_name(name);
    std::string rest = name + (address.tls ? sizeof secure_port_prefix - 1 : sizeof remote_port_prefix - 1);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();

    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return address_unclosed_bracket;
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
        if (colon < rest.size() && rest[colon] != ':') return address_after_bracket;
    } else {
        colon = rest.rfind(':');
        if (colon != std::string::npos && rest.find(':') != colon) return address_several_colons;
        address.host = rest.substr(0, colon);
    }
    if (address.host.empty()) return address_no_host;
    const std::string number = colon < rest.size() ? rest.substr(colon + 1) : "";
    address.port_given = number;
    if (number.empty()) return address_no_port_number;
    for (char c : number) {
        if (c < '0' || c > '9') return address_port_not_a_number;
    }
    // Digits only: more than five are out of range whatever they say.
    const long value = number.size() > 5 ? 0 : std::strtol(number.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return address_port_out_of_range;
    address.service = std::to_string(value);
    return address_fine;
}
