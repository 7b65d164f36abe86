// port/port.h for callers, whichever backend the port was opened with: a
// serial port of this machine or one served over the network.
#include <utility>

#include "port/backend.h"
#include "network/address.h"
#include "network/network.h"
#include "discovery/port_list.h"
#include "serial/serial.h"
#include "serial/watch.h"

bool fail(PortConnection& port, PortProblem problem, std::string detail) {
    port.failure.problem = problem;
    port.failure.detail = std::move(detail);
    port.failure.via_server = false;
    port.failure.beyond_driver = false;
    return false;
}

// The network backend waits inside its calls: TCP takes megabytes before a
// held line holds up a write, so there is no hold worth showing.
PortWriteResult port_write_byte(PortConnection& port, unsigned char value) {
    if (port.remote) return remote_port_write_byte(port, value) ? port_write_done : port_write_failed;
    return local_port_write_byte(port, value);
}

// RFC 2217 cannot ask how much the server or the remote driver holds.
long port_output_queued(PortConnection& port) { return port.remote ? -1 : local_port_output_queued(port); }

PortReadResult port_read_byte(PortConnection& port) {
    if (!port.remote) return local_port_read_byte(port);
    // A server cannot say what its side still holds for the line.
    port.queued_when_read = -1;
    return remote_port_read_byte(port);
}

void port_purge_input(PortConnection& port) {
    forget_input(port);
    if (port.remote) {
        remote_port_purge_input(port);
    } else {
        local_port_purge_input(port);
    }
}

void port_purge_earlier_input(PortConnection& port) {
    forget_input(port);
    if (port.remote) {
        remote_port_purge_earlier_input(port);
    } else {
        local_port_purge_input(port);
    }
}

PortWriteResult port_drain_output(PortConnection& port) {
    if (port.remote) return remote_port_drain_output(port) ? port_write_done : port_write_failed;
    return local_port_drain_output(port);
}

// A server's own adapter is the server's business (docs/remote-delivery.md).
long long port_let_adapter_finish(PortConnection& port, long long unconfirmed_bytes) {
    if (port.remote) return 0;
    const long long linger =
        adapter_linger_ms(local_platform(), port_description(port.local_name, "/"), unconfirmed_bytes);
    if (linger > 0) local_port_pause(linger);
    return linger;
}

long long port_line_time_left_ms(PortConnection& port) { return port.remote ? remote_port_line_time_left_ms(port) : 0; }

void port_discard_output(PortConnection& port) {
    if (port.remote) {
        remote_port_discard_output(port);
    } else {
        local_port_discard_output(port);
    }
}

void port_close(PortConnection& port) {
    if (port.remote) {
        remote_port_close(port);
    } else {
        local_port_close(port);
    }
}
