// The serial ports of a POSIX machine, for --list and usb: names.
//
// Linux describes every tty in /sys/class/tty. Only those backed by a device
// are serial ports (the others are consoles and pseudo-terminals), and of the
// 8250 ports only those where a UART was found (the kernel registers a few
// legacy ttyS names whether or not there is one). For a USB adapter we add
// what identifies it: vendor and product, serial number, and the stable
// /dev/serial/by-id name that survives replugging, and the USB socket it is
// plugged into (discovery/usb_socket.h). Other POSIX systems have
// no /sys: there we list the device names their serial drivers use.
#include "discovery/port_list.h"
#include "discovery/usb_identity.h"
#include "discovery/usb_socket.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The first line of a sysfs attribute as the device reported it, or ""
// when there is none.
std::string attribute_as_reported(const std::string& path) {
    std::ifstream file(path);
    std::string value;
    std::getline(file, value);
    return value;
}

// The same without the spaces at its end, for what is only shown.
std::string attribute(const std::string& path) {
    std::string value = attribute_as_reported(path);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// The USB device a tty hangs off, if any: the nearest folder up the device
// tree that has a vendor id.
std::string usb_device_of(const std::string& device, const std::string& devices_root) {
    for (std::string folder = device; folder.size() > devices_root.size(); folder = parent_of(folder)) {
        if (exists(folder + "/idVendor")) return folder;
    }
    return std::string();
}

// The driver that serves the port. Newer kernels put a generic serial
// core device ("port", "ctrl") between the tty and its hardware: look past it.
std::string driver_of(const std::string& device, const std::string& devices_root) {
    for (std::string folder = device; folder.size() > devices_root.size(); folder = parent_of(folder)) {
        if (base_name(real_path(folder + "/subsystem")) == "serial-base") continue;
        return base_name(real_path(folder + "/driver"));
    }
    return std::string();
}

std::string by_id_name(const std::string& root, const std::string& device_node) {
    const std::string folder = root + "/dev/serial/by-id";
    const std::string target = real_path(device_node);
    for (const std::string& name : entries(folder)) {
        if (!target.empty() && real_path(folder + "/" + name) == target) return "/dev/serial/by-id/" + name;
    }
    return std::string();
}

// `interface`: a USB adapter's interface that the port belongs to, "" if
// none is known.
SerialPortInfo describe_linux_tty(const std::string& root, const std::string& name, std::string& interface) {
    SerialPortInfo port;
    port.name = "/dev/" + name;
    const std::string device = real_path(root + "/sys/class/tty/" + name + "/device");
    const std::string devices_root = real_path(root + "/sys/devices");
    port.description = driver_of(device, devices_root);
    const std::string usb = usb_device_of(device, devices_root);
    if (!usb.empty()) {
        port.usb = true;
        // sysfs writes vendor and product as four lower-case hex digits.
        port.identity.vendor = attribute(usb + "/idVendor");
        port.identity.product = attribute(usb + "/idProduct");
        // As the adapter reports it, trailing space and all, so that the
        // name --list shows is the one it has (see usb_port_name).
        port.identity.serial = attribute_as_reported(usb + "/serial");
        port.maker = attribute(usb + "/manufacturer");
        const std::string model = attribute(usb + "/product");
        if (!model.empty()) port.maker += (port.maker.empty() ? "" : " ") + model;
        port.location = linux_socket_of(usb, device, interface);
    }
    port.stable_name = by_id_name(root, root + port.name);
    return port;
}

bool is_serial_tty(const std::string& root, const std::string& name) {
    const std::string tty = root + "/sys/class/tty/" + name;
    if (!exists(tty + "/device")) return false;  // consoles, virtual terminals, pseudo-terminals
    // A serial core port with type 0 has no UART behind it.
    if (exists(tty + "/type") && attribute(tty + "/type") == "0") return false;
    return exists(root + "/dev/" + name);
}

bool has_serial_prefix(const std::string& name) {
    for (const char* prefix : {"cu.", "cuaU", "cuau", "ttyU", "ttyu"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::vector<SerialPortInfo> port_list(const std::string& system_root) {
    const std::string root = system_root == "/" ? std::string() : system_root;
    std::vector<std::string> names;
    const bool linux_sysfs = exists(root + "/sys/class/tty");
    for (const std::string& name : entries(linux_sysfs ? root + "/sys/class/tty" : root + "/dev")) {
        if (linux_sysfs ? is_serial_tty(root, name) : has_serial_prefix(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), natural_less);
    std::vector<SerialPortInfo> ports;
    std::vector<std::string> interfaces;
    for (const std::string& name : names) {
        if (linux_sysfs) {
            std::string interface;
            ports.push_back(describe_linux_tty(root, name, interface));
            interfaces.push_back(interface);
        } else {
            SerialPortInfo port;
            port.name = "/dev/" + name;
            ports.push_back(port);
            interfaces.emplace_back();
        }
    }
    // Several ports of one adapter (a two-port chip) share its socket: each
    // is told apart by its interface.
    std::vector<std::string> sockets;
    for (const SerialPortInfo& port : ports) sockets.push_back(port.location);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!sockets[i].empty() && !interfaces[i].empty() && std::count(sockets.begin(), sockets.end(), sockets[i]) > 1) {
            ports[i].location += ":" + interfaces[i];
        }
    }
    return ports;
}

std::vector<AdapterWithoutPort> adapters_without_port(const std::string& system_root) {
    const std::string root = system_root == "/" ? std::string() : system_root;
    // Every USB device and interface has its name here: a device "1-1", an
    // interface of it "1-1:1.0".
    const std::string bus = root + "/sys/bus/usb/devices";
    std::vector<std::string> interfaces;
    for (const std::string& name : entries(bus)) {
        if (name.find(':') != std::string::npos) interfaces.push_back(name);
    }
    std::sort(interfaces.begin(), interfaces.end(), natural_less);
    const auto bound = [](const std::string& interface) { return exists(interface + "/driver"); };
    std::vector<AdapterWithoutPort> adapters;
    std::vector<std::string> reported;
    for (const std::string& name : interfaces) {
        const std::string interface = real_path(bus + "/" + name);
        if (interface.empty() || bound(interface)) continue;
        const std::string usb = parent_of(interface);
        if (!exists(usb + "/idVendor")) continue;
        if (std::find(reported.begin(), reported.end(), usb) != reported.end()) continue;
        AdapterWithoutPort adapter;
        adapter.identity.vendor = attribute(usb + "/idVendor");
        adapter.identity.product = attribute(usb + "/idProduct");
        if (is_serial_chip(adapter.identity.vendor, adapter.identity.product, adapter.kernel_module)) {
            // A chip with several ports (FT2232) may lend one interface to
            // a program of its own: it has a driver while any has.
            bool any_bound = false;
            for (const std::string& sibling : interfaces) {
                if (sibling.compare(0, base_name(usb).size() + 1, base_name(usb) + ":") == 0 &&
                    bound(real_path(bus + "/" + sibling))) {
                    any_bound = true;
                }
            }
            if (any_bound) continue;
        } else if (is_cdc_acm_interface(attribute(interface + "/bInterfaceClass"),
                                        attribute(interface + "/bInterfaceSubClass"))) {
            adapter.kernel_module = "cdc_acm";
        } else {
            continue;
        }
        adapter.problem = adapter_no_driver_bound;
        adapter.identity.serial = attribute_as_reported(usb + "/serial");
        adapter.maker = attribute(usb + "/manufacturer");
        const std::string model = attribute(usb + "/product");
        if (!model.empty()) adapter.maker += (adapter.maker.empty() ? "" : " ") + model;
        reported.push_back(usb);
        adapters.push_back(adapter);
    }
    return adapters;
}

SerialPortInfo port_description(const std::string& name, const std::string& system_root) {
    const std::string root = system_root == "/" ? std::string() : system_root;
    SerialPortInfo unknown;
    unknown.name = name;
    // Elsewhere than on Linux nothing tells a USB adapter from another port.
    if (!exists(root + "/sys/class/tty")) return unknown;
    // By whatever link it was given, the device node names its tty.
    const std::string node = real_path(root + name);
    if (node.empty()) return unknown;
    const std::string tty = base_name(node);
    if (!is_serial_tty(root, tty)) return unknown;
    // A port of a multi-port adapter has its interface in its location:
    // as the whole list says it.
    for (const SerialPortInfo& port : port_list(system_root)) {
        if (port.name == "/dev/" + tty) return port;
    }
    std::string interface;
    return describe_linux_tty(root, tty, interface);
}
