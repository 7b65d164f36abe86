#include "discovery/usb_identity.h"

#include <cctype>

#include "common/text.h"

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Without the spaces and tabs around it.
std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The same serial number but for letter case and the spaces around it.
bool loosely_same_serial(const std::string& a, const std::string& b) { return equal_ignoring_case(trimmed(a), trimmed(b)); }

// 1 to 4 hexadecimal digits as four lower-case ones ("403" is "0403").
bool read_hex16(const std::string& text, std::string& value) {
    if (text.empty() || text.size() > 4) return false;
    value.assign(4 - text.size(), '0');
    for (char c : text) {
        if (!is_hex(c)) return false;
        value += lower(c);
    }
    return true;
}

// The four hexadecimal digits after `key` ("VID_") in a Windows device id,
// in lower case; empty when they are not there.
std::string hex_after(const std::string& id, const std::string& key) {
    for (std::size_t at = 0; at + key.size() + 4 <= id.size(); ++at) {
        if (!equal_ignoring_case(id.substr(at, key.size()), key)) continue;
        std::string value;
        if (read_hex16(id.substr(at + key.size(), 4), value)) return value;
    }
    return std::string();
}

}  // namespace

bool is_usb_port_name(const std::string& name) { return starts_with_ignoring_case(name, "usb:"); }

bool parse_usb_port_name(const std::string& name, UsbIdentity& identity) {
    if (!is_usb_port_name(name)) return false;
    const std::string fields = name.substr(4);
    const std::size_t vendor_end = fields.find(':');
    if (vendor_end == std::string::npos) return false;
    const std::size_t product_end = fields.find(':', vendor_end + 1);
    UsbIdentity read;
    if (!read_hex16(fields.substr(0, vendor_end), read.vendor)) return false;
    const std::size_t product_length =
        product_end == std::string::npos ? std::string::npos : product_end - vendor_end - 1;
    if (!read_hex16(fields.substr(vendor_end + 1, product_length), read.product)) return false;
    if (product_end != std::string::npos) {
        // Whatever follows, colons and all, is the serial number.
        read.serial = fields.substr(product_end + 1);
        if (read.serial.empty()) return false;
    }
    identity = read;
    return true;
}

std::string usb_port_name(const UsbIdentity& identity) {
    std::string name = "usb:" + identity.vendor + ":" + identity.product;
    if (identity.serial.empty()) return name;
    name += ":" + identity.serial;
    for (char c : identity.serial) {
        if (is_blank(c)) return "\"" + name + "\"";
    }
    return name;
}

std::vector<std::size_t> matching_ports(const UsbIdentity& wanted, const std::vector<SerialPortInfo>& ports) {
    std::vector<std::size_t> exact, loose;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const SerialPortInfo& port = ports[i];
        if (!port.usb || port.identity.vendor != wanted.vendor || port.identity.product != wanted.product) continue;
        if (wanted.serial.empty() || port.identity.serial == wanted.serial) exact.push_back(i);
        if (!wanted.serial.empty() && loosely_same_serial(port.identity.serial, wanted.serial)) loose.push_back(i);
    }
    return exact.empty() ? loose : exact;
}

bool usb_identity_from_windows_ids(const std::vector<std::string>& hardware_ids,
                                   const std::vector<std::string>& instance_ids, UsbIdentity& identity) {
    // Vendor and product from the port's own ids only: a port below a USB
    // device that it is no serial function of (a Bluetooth port on a USB
    // radio) says nothing of USB itself, and is no USB adapter.
    std::vector<std::string> own = hardware_ids;
    if (!instance_ids.empty()) own.push_back(instance_ids.front());
    UsbIdentity found;
    for (const std::string& id : own) {
        found.vendor = hex_after(id, "VID_");
        found.product = hex_after(id, "PID_");
        if (!found.vendor.empty() && !found.product.empty()) break;
    }
    if (found.vendor.empty() || found.product.empty()) return false;

    // The serial number is in the instance id of the USB device itself
    // (USB\VID_0403&PID_6001\A12345: enumerator, device, instance): the
    // port's own, or up the tree through what belongs to that device, with
    // its vendor and product: one interface of it (&MI_), or, for the port
    // itself only, a child of its driver's own bus (FTDIBUS\...).
    for (std::size_t i = 0; i < instance_ids.size(); ++i) {
        const std::string& id = instance_ids[i];
        const std::size_t device_end = id.find('\\', 4);
        if (!starts_with_ignoring_case(id, "USB\\") || device_end == std::string::npos) {
            if (i == 0) continue;
            break;
        }
        const std::string device = id.substr(4, device_end - 4);
        if (hex_after(device, "VID_") != found.vendor || hex_after(device, "PID_") != found.product) break;
        if (contains_ignoring_case(device, "&MI_")) continue;
        // Windows makes up an instance id with '&' for a device without one.
        const std::string instance = id.substr(device_end + 1);
        if (instance.find('&') == std::string::npos) found.serial = instance;
        break;
    }
    identity = found;
    return true;
}

namespace {

// The serial chips whose driver users install or load themselves. An
// empty product stands for every product of the vendor: FTDI's own
// identities are all serial chips, and many makers keep FTDI's.
struct SerialChip {
    const char* vendor;
    const char* product;
    const char* kernel_module;  // "" where the module depends on the chip's revision
};

const SerialChip serial_chips[] = {
    {"0403", "", "ftdi_sio"},        // FTDI FT232, FT2232, FT4232, FT230X...
    {"10c4", "ea60", "cp210x"},      // Silicon Labs CP2102, CP2104, CP2109
    {"10c4", "ea61", "cp210x"},
    {"10c4", "ea63", "cp210x"},
    {"10c4", "ea70", "cp210x"},      // CP2105
    {"10c4", "ea71", "cp210x"},      // CP2108
    {"10c4", "ea7a", "cp210x"},
    {"10c4", "ea7b", "cp210x"},
    {"1a86", "7523", "ch341"},       // WCH CH340
    {"1a86", "7522", "ch341"},
    {"1a86", "5523", "ch341"},       // CH341 in serial mode
    {"1a86", "55d4", ""},            // CH9102
    {"1a86", "55d3", ""},            // CH343
    {"067b", "2303", "pl2303"},      // Prolific PL2303, and its clones
    {"067b", "23a3", "pl2303"},      // PL2303GC and the later G chips
    {"067b", "23b3", "pl2303"},
    {"067b", "23c3", "pl2303"},
    {"067b", "23d3", "pl2303"},
    {"067b", "23e3", "pl2303"},
    {"067b", "23f3", "pl2303"},
};

}  // namespace

bool is_serial_chip(const std::string& vendor, const std::string& product, std::string& kernel_module) {
    for (const SerialChip& chip : serial_chips) {
        if (vendor == chip.vendor && (!*chip.product || product == chip.product)) {
            kernel_module = chip.kernel_module;
            return true;
        }
    }
    kernel_module.clear();
    return false;
}

bool is_cdc_acm_interface(const std::string& interface_class, const std::string& interface_subclass) {
    return interface_class == "02" && interface_subclass == "02";
}

bool is_serial_adapter_by_windows_ids(const std::vector<std::string>& hardware_ids,
                                      const std::vector<std::string>& compatible_ids, bool in_ports_class) {
    for (const std::string& id : hardware_ids) {
        const std::string vendor = hex_after(id, "VID_"), product = hex_after(id, "PID_");
        if (vendor.empty() || product.empty()) continue;
        std::string kernel_module;
        if (in_ports_class || is_serial_chip(vendor, product, kernel_module)) return true;
    }
    for (const std::string& id : compatible_ids) {
        if (contains_ignoring_case(id, "Class_02&SubClass_02")) return true;
    }
    return false;
}

bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i_end = i, j_end = j;
            while (i_end < a.size() && std::isdigit(static_cast<unsigned char>(a[i_end]))) ++i_end;
            while (j_end < b.size() && std::isdigit(static_cast<unsigned char>(b[j_end]))) ++j_end;
            const std::string x = a.substr(i, i_end - i), y = b.substr(j, j_end - j);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = i_end;
            j = j_end;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}
