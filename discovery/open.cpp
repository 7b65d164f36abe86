// Which backend a port's name asks for: a serial port of this machine or one
// served over the network. A port named by its USB identity is looked up
// among this machine's ports first, and so is one named by its USB socket.
#include "discovery/open.h"

#include "discovery/port_list.h"
#include "discovery/usb_identity.h"
#include "discovery/usb_socket.h"
#include "network/address.h"
#include "network/network.h"
#include "serial/serial.h"

namespace {

bool port_in_socket(const std::string& name, const std::string& system_root, std::string& port_name,
                    PortFailure& failure) {
    failure.candidates.clear();
    std::string wanted;
    if (!parse_socket_port_name(name, wanted)) {
        failure.problem = port_bad_socket;
        return false;
    }
    const std::vector<SerialPortInfo> ports = port_list(system_root);
    const std::vector<std::size_t> matches = ports_in_socket(wanted, ports);
    if (matches.size() == 1) {
        port_name = ports[matches[0]].name;
        return true;
    }
    // None: the sockets that have an adapter, the one meant among them if
    // it was mistyped. Several: the ports of the adapter there, to choose.
    if (matches.empty()) {
        failure.problem = port_empty_socket;
        for (const SerialPortInfo& port : ports) {
            if (!port.location.empty()) failure.candidates.push_back(port);
        }
    } else {
        failure.problem = port_several_in_socket;
        for (std::size_t i : matches) failure.candidates.push_back(ports[i]);
    }
    return false;
}

}  // namespace

bool port_resolve(const std::string& name, const std::string& system_root, std::string& port_name,
                  PortFailure& failure) {
    if (is_socket_port_name(name)) return port_in_socket(name, system_root, port_name, failure);
    if (!is_usb_port_name(name)) {
        port_name = name;
        return true;
    }
    failure.candidates.clear();
    failure.without_port.clear();
    UsbIdentity wanted;
    if (!parse_usb_port_name(name, wanted)) {
        failure.problem = port_bad_identity;
        return false;
    }
    const std::vector<SerialPortInfo> ports = port_list(system_root);
    const std::vector<std::size_t> matches = matching_ports(wanted, ports);
    if (matches.size() == 1) {
        port_name = ports[matches[0]].name;
        return true;
    }
    // None: every USB adapter there is may be the one meant, mistyped.
    // Several: those, to tell apart.
    if (matches.empty()) {
        failure.problem = port_no_adapter;
        for (const SerialPortInfo& port : ports) {
            if (port.usb) failure.candidates.push_back(port);
        }
        // Or the one meant is plugged in but has no working port: a driver
        // missing or failed, which is what the user must hear of.
        const std::vector<AdapterWithoutPort> without_port = adapters_without_port(system_root);
        std::vector<SerialPortInfo> identities;
        for (const AdapterWithoutPort& adapter : without_port) {
            SerialPortInfo as_port;
            as_port.usb = true;
            as_port.identity = adapter.identity;
            identities.push_back(as_port);
        }
        for (std::size_t i : matching_ports(wanted, identities)) failure.without_port.push_back(without_port[i]);
    } else {
        failure.problem = port_several_adapters;
        for (std::size_t i : matches) failure.candidates.push_back(ports[i]);
    }
    return false;
}

bool port_open(PortConnection& port, const char* name, PortProfile profile, int write_timeout_ms,
               int wait_report_ms, const TlsSettings& tls) {
    port = PortConnection{};
    port.write_timeout_ms = write_timeout_ms;
    port.wait_report_ms = wait_report_ms;
    port.failure.problem = port_no_problem;
    if (is_remote_port_name(name)) return network_port_open(port, name, profile, tls);
    std::string local_name;
    if (!port_resolve(name, "/", local_name, port.failure)) return false;
    if (local_name != name) port.resolved_name = local_name;
    // What the serial backend needs to know of the adapter at the end of
    // the run (how long its own buffer may still hold the file's end).
    return serial_port_open(port, local_name.c_str(), profile, port_description(local_name, "/"));
}
