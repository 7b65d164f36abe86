#include "discovery/usb_socket.h"

#include <cctype>

#include "common/text.h"

namespace {

// Longer than any real location (seven tiers of hubs, a few PCI bridges):
// a longer name is a mistake, not a socket.
constexpr std::size_t longest_location = 256;
// A bus, port or interface number: USB has at most 255 of each.
constexpr std::size_t longest_number = 3;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads a decimal number of 1 to 3 digits at `at`, moving past it.
bool read_number(const std::string& text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at > start && at - start <= longest_number;
}

// BUS-PORT[.PORT...][:INTERFACE], all decimal.
bool is_linux_location(const std::string& location) {
    std::size_t at = 0;
    if (!read_number(location, at) || at == location.size() || location[at++] != '-') return false;
    if (!read_number(location, at)) return false;
    while (at < location.size() && location[at] == '.') {
        ++at;
        if (!read_number(location, at)) return false;
    }
    if (at < location.size() && location[at] == ':') {
        ++at;
        if (!read_number(location, at)) return false;
    }
    return at == location.size();
}

// ASCII only, whatever the locale.
bool is_name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// NAME(VALUE)[#NAME(VALUE)...]: PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2),
// ACPI(_SB_)#ACPI(PCI0)#...; a name of letters, digits and '_', a value
// of those and '.' or ','.
bool is_windows_location(const std::string& location) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t name_start = at;
        while (at < location.size() && is_name_character(location[at])) ++at;
        if (at == name_start || at == location.size() || location[at++] != '(') return false;
        while (at < location.size() && (is_name_character(location[at]) || location[at] == '.' || location[at] == ','))
            ++at;
        if (at == location.size() || location[at++] != ')') return false;
        if (at == location.size()) return true;
        if (location[at++] != '#') return false;
    }
}

bool is_location(const std::string& location) {
    if (location.empty() || location.size() > longest_location) return false;
    return is_linux_location(location) || is_windows_location(location);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_socket_port_name(const std::string& name) { return starts_with_ignoring_case(name, socket_port_prefix); }

bool parse_socket_port_name(const std::string& name, std::string& location) {
    if (!is_socket_port_name(name)) return false;
    const std::string read = name.substr(sizeof socket_port_prefix - 1);
    if (!is_location(read)) return false;
    location = read;
    return true;
}

std::string socket_port_name(const std::string& location) { return socket_port_prefix + location; }

std::string linux_socket_of(const std::string& usb_device, const std::string& tty_device, std::string& interface) {
    interface.clear();
    const std::string socket = base_name(usb_device);
    // A device on a hub's port is named BUS-PORT[.PORT...]; a root hub
    // (usb1) is on none.
    if (!is_linux_location(socket) || socket.find(':') != std::string::npos) return std::string();
    // The folder below the device is its interface: SOCKET:CONFIG.INTERFACE.
    if (tty_device.compare(0, usb_device.size() + 1, usb_device + "/") == 0) {
        const std::string below = tty_device.substr(usb_device.size() + 1);
        const std::string folder = below.substr(0, below.find('/'));
        const std::size_t dot = folder.rfind('.');
        if (folder.compare(0, socket.size() + 1, socket + ":") == 0 && dot != std::string::npos) {
            const std::string number = folder.substr(dot + 1);
            std::size_t at = 0;
            if (read_number(number, at) && at == number.size()) interface = number;
        }
    }
    return socket;
}

std::string windows_socket_of(const std::vector<std::string>& location_paths) {
    // The path from the PCI root names the controller by where it sits on
    // the board and each hub by the port it is plugged into: it stays the
    // same across replugging and reboots, and no two sockets share it.
    // Port_#0003.Hub_#0002 (SPDRP_LOCATION_INFORMATION) numbers hubs in
    // the order Windows found them, which may change, and says nothing of
    // the controller.
    for (const std::string& path : location_paths) {
        if (starts_with_ignoring_case(path, "PCIROOT(") && is_location(path)) return path;
    }
    for (const std::string& path : location_paths) {
        if (is_location(path)) return path;
    }
    return std::string();
}

std::vector<std::size_t> ports_in_socket(const std::string& wanted, const std::vector<SerialPortInfo>& ports) {
    std::vector<std::size_t> same, within;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string& location = ports[i].location;
        if (location.empty()) continue;
        if (equal_ignoring_case(location, wanted)) same.push_back(i);
        if (location.size() > wanted.size() && starts_with_ignoring_case(location, wanted) &&
            (location[wanted.size()] == ':' || starts_with_ignoring_case(location.substr(wanted.size()), "#USBMI("))) {
            within.push_back(i);
        }
    }
    return same.empty() ? within : same;
}
