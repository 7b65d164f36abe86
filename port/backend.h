// What a kind of port gives the dispatch in port/port.cpp: one table of
// calls, chosen when the port is opened, the same for every backend: the
// serial ports of this machine (serial/) and ports served over the network
// (network/). Each call does what its namesake in port/port.h promises;
// what a backend keeps for itself lives in PortConnection::state.
#pragma once

#include <string>

#include "port/port.h"

struct PortBackend {
    PortWriteResult (*write_byte)(PortConnection& port, unsigned char value);
    long (*output_queued)(PortConnection& port);
    PortReadResult (*read_byte)(PortConnection& port);
    void (*purge_input)(PortConnection& port);
    void (*purge_earlier_input)(PortConnection& port);
    PortWriteResult (*drain_output)(PortConnection& port);
    long long (*line_time_left_ms)(PortConnection& port);
    long long (*let_adapter_finish)(PortConnection& port, long long unconfirmed_bytes);
    void (*discard_output)(PortConnection& port);
    // Frees the state; the dispatch then forgets the backend.
    void (*close)(PortConnection& port);
    // Async-signal-safe: what port_release_on_signal does for a port of
    // this kind (each backend keeps what it needs for it apart).
    void (*release_on_signal)();
};

// Records why a call failed, for the caller to tell: the problem, and what
// the system said, if anything; every other fact of the failure is reset.
// Returns false.
bool fail(PortConnection& port, PortProblem problem, std::string system_words = "");
// The same for a setting that the port did not take or could not be given.
bool fail_setting(PortConnection& port, PortProblem problem, PortSetting setting, std::string system_words = "");
// The same for a failure the system had no words for.
bool fail_because(PortConnection& port, PortProblem problem, PortCause cause);

// Called by a backend before it opens a port: from then on a fatal signal
// releases the port through this backend's release_on_signal.
void release_on_signal_through(const PortBackend& backend);
