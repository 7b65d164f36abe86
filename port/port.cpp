// port/port.h for callers, through the table of the backend the port was
// opened with: a serial port of this machine or one served over the network.
#include "port/backend.h"

#include <atomic>
#include <utility>

namespace {

// The backend of the port a fatal signal's handler releases.
std::atomic<const PortBackend*> backend_for_signal{nullptr};
// A signal handler may read only a lock-free atomic, so the build stops wherever this pointer
// would need a lock.
static_assert(std::atomic<const PortBackend*>::is_always_lock_free, "a signal handler may only use lock-free atomics");

}  // namespace

bool fail(PortConnection& port, PortProblem problem, std::string system_words) {
    // Assigning a fresh PortFailure clears every field an earlier failure set, such as candidates
    // or holders.
    port.failure = PortFailure{};
    port.failure.problem = problem;
    port.failure.system_words = std::move(system_words);
    return false;
}

bool fail_setting(PortConnection& port, PortProblem problem, PortSetting setting, std::string system_words) {
    // fail resets the whole failure first, so the setting must be stored after it or it would be
    // wiped.
    fail(port, problem, std::move(system_words));
    port.failure.setting = setting;
    return false;
}

bool fail_because(PortConnection& port, PortProblem problem, PortCause cause) {
    fail(port, problem);
    port.failure.cause = cause;
    return false;
}

// Only the last backend registered is kept: a later open replaces the earlier one.
void release_on_signal_through(const PortBackend& backend) { backend_for_signal = &backend; }

PortWriteResult port_write_byte(PortConnection& port, unsigned char value) {
    return port.backend->write_byte(port, value);
}

long port_output_queued(PortConnection& port) { return port.backend->output_queued(port); }

PortReadResult port_read_byte(PortConnection& port) { return port.backend->read_byte(port); }

void port_purge_input(PortConnection& port) { port.backend->purge_input(port); }

void port_purge_earlier_input(PortConnection& port) { port.backend->purge_earlier_input(port); }

PortWriteResult port_drain_output(PortConnection& port) { return port.backend->drain_output(port); }

long long port_let_adapter_finish(PortConnection& port, long long unconfirmed_bytes) {
    return port.backend->let_adapter_finish(port, unconfirmed_bytes);
}

long long port_line_time_left_ms(PortConnection& port) { return port.backend->line_time_left_ms(port); }

void port_discard_output(PortConnection& port) {
    // Tolerates a connection never opened or already closed, where backend is null.
    if (port.backend) port.backend->discard_output(port);
}

void port_close(PortConnection& port) {
    if (!port.backend) return;
    port.backend->close(port);
    // Clearing both makes a second close, or a discard after close, do nothing.
    port.backend = nullptr;
    port.state = nullptr;
}

void port_release_on_signal() {
    // One atomic load; nothing is called when no backend was registered before the signal.
    const PortBackend* backend = backend_for_signal;
    if (backend) backend->release_on_signal();
}
