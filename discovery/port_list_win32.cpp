// The serial ports of a Windows PC, for --list and usb: names.
//
// SetupAPI knows every present device of the Ports class with what
// identifies it: the COM name it was given (PortName, in the device's own
// registry key), the friendly name Device Manager shows, the manufacturer,
// the USB vendor and product in its hardware ids, and the serial number in
// the instance id of its USB device (the port itself or a parent). Ports
// whose drivers keep them out of that class (virtual port pairs, some
// modems) are only in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, where every serial
// driver enters its ports: those are added with the device behind them.
//
// A USB adapter's socket is the location path of the nearest device up
// from the port that has one: the port itself when it is the USB device or
// one interface of it, else its USB device (discovery/usb_socket.h).
//
// Wine's SetupAPI reads the registry's Enum tree and takes every device
// there for present, and a device's properties from its Properties key
// there, its parent among them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "discovery/port_list.h"
#include "discovery/usb_identity.h"
#include "discovery/usb_socket.h"
#include "serial/com_name.h"
#include "common/wide_text_win32.h"

namespace {

// The Ports (COM & LPT) class: {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID ports_class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// DEVPKEY_Device_Parent, the parent's instance id: {4340a6c5-93fa-4706-972c-7b648008a5a7}, 8.
const DEVPROPKEY parent_property = {{0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 8};
// DEVPKEY_Device_ProblemCode, Device Manager's "Code 28": the same set, 3.
const DEVPROPKEY problem_code_property = {{0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 3};

// DEVPKEY_Device_LocationPaths, where the device sits from the PCI root on:
// {a45c254e-df1c-4efd-8020-67d146a850e0}, 37.
const DEVPROPKEY location_paths_property = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};

// The longest text taken from the registry, in characters. Names and ids
// are far shorter; a value that is longer is left out rather than read.
constexpr DWORD longest_text = 2048;
// How far up the device tree a USB device is looked for: a port is its
// child or grandchild; the limit only guards against a broken tree.
constexpr int deepest_parent = 8;
// More ports than anyone has: a registry that claims more is broken.
constexpr DWORD most_ports = 4096;

// A buffer for registry text whose last two characters stay zero, so that
// what was read always ends, even as a multi-string.
std::vector<wchar_t> text_buffer() { return std::vector<wchar_t>(longest_text + 2, L'\0'); }
constexpr DWORD text_bytes = longest_text * sizeof(wchar_t);

// A device property: its one string, or each string of a multi-string;
// nothing when the device has none.
std::vector<std::string> device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    std::vector<wchar_t> buffer = text_buffer();
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                           text_bytes, nullptr)) {
        return {};
    }
    std::vector<std::string> strings;
    for (const wchar_t* text = buffer.data(); *text; text += wcslen(text) + 1) {
        strings.push_back(utf8_from_utf16(text));
        if (type != REG_MULTI_SZ) break;
    }
    return strings;
}

std::string first_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    const std::vector<std::string> strings = device_property(set, device, property);
    return strings.empty() ? std::string() : strings.front();
}

// The name the port was given (COM7), from the device's own registry key.
std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return std::string();
    std::vector<wchar_t> buffer = text_buffer();
    DWORD type = 0;
    DWORD size = text_bytes;
    const LONG read = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && type == REG_SZ ? utf8_from_utf16(buffer.data()) : std::string();
}

// A device's location paths, each string of the multi-string; nothing
// when it has none.
std::vector<std::string> location_paths(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<wchar_t> buffer = text_buffer();
    DEVPROPTYPE type = 0;
    std::vector<std::string> paths;
    if (!SetupDiGetDevicePropertyW(set, &device, &location_paths_property, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), text_bytes, nullptr, 0) ||
        (type != DEVPROP_TYPE_STRING_LIST && type != DEVPROP_TYPE_STRING)) {
        return paths;
    }
    for (const wchar_t* text = buffer.data(); *text; text += wcslen(text) + 1) {
        paths.push_back(utf8_from_utf16(text));
        if (type != DEVPROP_TYPE_STRING_LIST) break;
    }
    return paths;
}

// The device's instance id and those of its parents, nearest first. Each
// parent is the device property that names it (Windows Vista and later),
// opened in a set of its own to ask for its parent in turn. `paths`, when
// wanted: the location paths of the nearest of them that has any.
std::vector<std::string> instance_ids(HDEVINFO set, SP_DEVINFO_DATA& device,
                                      std::vector<std::string>* paths = nullptr) {
    std::vector<std::string> ids;
    if (paths) *paths = location_paths(set, device);
    std::vector<wchar_t> buffer = text_buffer();
    if (!SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(), longest_text, nullptr)) return ids;
    ids.push_back(utf8_from_utf16(buffer.data()));
    const HDEVINFO parents = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (parents == INVALID_HANDLE_VALUE) return ids;
    HDEVINFO node_set = set;
    SP_DEVINFO_DATA node = device;
    for (int depth = 0; depth < deepest_parent; ++depth) {
        std::vector<wchar_t> parent_id = text_buffer();
        DEVPROPTYPE type = 0;
        if (!SetupDiGetDevicePropertyW(node_set, &node, &parent_property, &type,
                                       reinterpret_cast<BYTE*>(parent_id.data()), text_bytes, nullptr, 0) ||
            type != DEVPROP_TYPE_STRING || !parent_id[0]) {
            break;
        }
        ids.push_back(utf8_from_utf16(parent_id.data()));
        SP_DEVINFO_DATA parent;
        parent.cbSize = sizeof parent;
        if (!SetupDiOpenDeviceInfoW(parents, parent_id.data(), nullptr, 0, &parent)) break;
        node_set = parents;
        node = parent;
        if (paths && paths->empty()) *paths = location_paths(node_set, node);
    }
    SetupDiDestroyDeviceInfoList(parents);
    return ids;
}

// Device Manager's problem code for the device (28: no driver installed);
// 0 when it has none. The property (Windows Vista and later) is read
// through the same call as the parent, which Windows 7 exports.
unsigned long problem_code_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
    // Room for more than the four bytes: a longer value (one written into
    // the registry by hand, as the tests' made-up PC does) gives its first.
    BYTE value[16] = {};
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &problem_code_property, &type, value, sizeof value, &size, 0) ||
        type != DEVPROP_TYPE_UINT32 || size < sizeof(ULONG)) {
        return 0;
    }
    ULONG code = 0;
    std::memcpy(&code, value, sizeof code);
    return code;
}

// A device of `set` with a problem, when it is a USB serial adapter: its
// identity and what Windows says is wrong, and its instance id in `id`.
bool adapter_with_problem(HDEVINFO set, SP_DEVINFO_DATA& device, AdapterWithoutPort& adapter, std::string& id) {
    const unsigned long code = problem_code_of(set, device);
    if (code == 0) return false;
    const std::vector<std::string> hardware_ids = device_property(set, device, SPDRP_HARDWAREID);
    const bool in_ports_class = IsEqualGUID(device.ClassGuid, ports_class) != 0;
    if (!is_serial_adapter_by_windows_ids(hardware_ids, device_property(set, device, SPDRP_COMPATIBLEIDS),
                                          in_ports_class)) {
        return false;
    }
    const std::vector<std::string> ids = instance_ids(set, device);
    if (!usb_identity_from_windows_ids(hardware_ids, ids, adapter.identity)) return false;
    id = ids.empty() ? std::string() : ids.front();
    adapter.problem = adapter_device_problem;
    adapter.problem_code = code;
    // Without a driver no manufacturer is known; the device's own
    // description ("USB2.0-Serial") still tells it apart.
    adapter.maker = first_property(set, device, SPDRP_MFG);
    if (adapter.maker.empty()) adapter.maker = first_property(set, device, SPDRP_DEVICEDESC);
    adapter.port_name = in_ports_class ? port_name_of(set, device) : std::string();
    return true;
}

// SERIALCOMM: each serial port's name (COM7, CNCA0) by the device behind
// it (\Device\VCP0).
std::vector<std::pair<std::string, std::string>> serial_comm_ports() {
    std::vector<std::pair<std::string, std::string>> ports;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0; index < most_ports; ++index) {
        std::vector<wchar_t> device = text_buffer();
        std::vector<wchar_t> name = text_buffer();
        DWORD device_length = longest_text;
        DWORD name_size = text_bytes;
        DWORD type = 0;
        const LONG read = RegEnumValueW(key, index, device.data(), &device_length, nullptr, &type,
                                        reinterpret_cast<BYTE*>(name.data()), &name_size);
        if (read == ERROR_MORE_DATA) continue;  // too long to be a port's
        if (read != ERROR_SUCCESS) break;
        if (type == REG_SZ && name[0]) {
            ports.emplace_back(utf8_from_utf16(name.data()), utf8_from_utf16(device.data()));
        }
    }
    RegCloseKey(key);
    return ports;
}

// The name as -p takes it: COMn as it is; any other (CNCA0) through the
// device namespace, as \\.\CNCA0.
std::string name_to_give(const std::string& name) { return is_com_port_name(name) ? name : in_device_namespace_form(name); }

}  // namespace

std::vector<SerialPortInfo> port_list(const std::string&) {
    const std::vector<std::pair<std::string, std::string>> registered = serial_comm_ports();
    const auto is_registered = [&](const std::string& name) {
        return std::any_of(registered.begin(), registered.end(),
                           [&](const std::pair<std::string, std::string>& port) { return equal_ignoring_case(port.first, name); });
    };
    std::vector<SerialPortInfo> ports;
    const auto listed = [&](const std::string& name) {
        return std::any_of(ports.begin(), ports.end(),
                           [&](const SerialPortInfo& port) { return equal_ignoring_case(port.name, name_to_give(name)); });
    };

    const HDEVINFO set = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof device;
        for (DWORD index = 0; index < most_ports && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
            const std::string name = port_name_of(set, device);
            // The class holds printer ports (LPT1) too.
            if (name.empty() || listed(name) || !(is_com_port_name(name) || is_registered(name))) continue;
            SerialPortInfo port;
            port.name = name_to_give(name);
            port.description = first_property(set, device, SPDRP_FRIENDLYNAME);
            if (port.description.empty()) port.description = first_property(set, device, SPDRP_DEVICEDESC);
            port.maker = first_property(set, device, SPDRP_MFG);
            std::vector<std::string> paths;
            const std::vector<std::string> ids = instance_ids(set, device, &paths);
            port.usb = usb_identity_from_windows_ids(device_property(set, device, SPDRP_HARDWAREID), ids, port.identity);
            // A USB adapter whose driver failed has no port to open: it is
            // among adapters_without_port, with what is wrong.
            if (port.usb && problem_code_of(set, device) != 0) continue;
            // Only a USB adapter's: a Bluetooth port on a USB radio is in
            // no socket of its own.
            if (port.usb) port.location = windows_socket_of(paths);
            ports.push_back(port);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    for (const std::pair<std::string, std::string>& registered_port : registered) {
        if (listed(registered_port.first)) continue;
        SerialPortInfo port;
        port.name = name_to_give(registered_port.first);
        port.description = registered_port.second;
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return natural_less(a.name, b.name); });
    return ports;
}

SerialPortInfo port_description(const std::string& name, const std::string& system_root) {
    for (const SerialPortInfo& port : port_list(system_root)) {
        if (equal_ignoring_case(without_device_namespace(port.name), without_device_namespace(name))) return port;
    }
    SerialPortInfo unknown;
    unknown.name = name;
    return unknown;
}

std::vector<AdapterWithoutPort> adapters_without_port(const std::string&) {
    std::vector<AdapterWithoutPort> adapters;
    std::vector<std::string> seen;  // instance ids: a USB device in the Ports class is in both sets
    const auto add = [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
        AdapterWithoutPort adapter;
        std::string id;
        if (!adapter_with_problem(set, device, adapter, id)) return;
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& known) { return equal_ignoring_case(known, id); })) {
            return;
        }
        seen.push_back(id);
        adapters.push_back(adapter);
    };
    // Every present USB device whatever its class: one without a driver
    // has none (Device Manager's "Other devices").
    const HDEVINFO usb = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (usb != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof device;
        for (DWORD index = 0; index < most_ports && SetupDiEnumDeviceInfo(usb, index, &device); ++index) add(usb, device);
        SetupDiDestroyDeviceInfoList(usb);
    }
    // Ports on a driver's own bus (FTDIBUS\...) whose driver failed.
    const HDEVINFO ports = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (ports != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof device;
        for (DWORD index = 0; index < most_ports && SetupDiEnumDeviceInfo(ports, index, &device); ++index) {
            add(ports, device);
        }
        SetupDiDestroyDeviceInfoList(ports);
    }
    return adapters;
}
