/*
 * Gives the fake port its table of backend calls. Each call finds the FakePort through the
 * connection's state pointer, appends its name to the log and plays out what the test scripted:
 * waits, failures or reads. Quiet reads and waiting drains move the shared fake_now a second each.
 * fake_connection points a fresh PortConnection at that table and at the test's FakePort, which
 * must stay alive while the connection is used.
 */
#include "tests/unit/run/fake_port.h"

#include "port/backend.h"

namespace testing_support {

// One clock shared by every fake connection and never reset here, so a test that counts time sets
// it to 0 first.
long long fake_now = 0;

long long fake_now_ms() { return fake_now; }

namespace {

// The state pointer holds the FakePort that fake_connection was given.
FakePort& fake_of(PortConnection& port) { return *static_cast<FakePort*>(port.state); }

void note(FakePort& fake, const std::string& call) { fake.log.push_back(call); }

// The attempt is counted before the waits are checked, then taken back on a wait, so every retry
// of one byte keeps the same number. With waits_before_write {3: 2}, write 3 waits twice and goes
// through on the third call, still as number 3. The map's operator[] adds a zero entry for
// unlisted writes, which means no wait.
PortWriteResult write_byte(PortConnection& port, unsigned char value) {
    FakePort& fake = fake_of(port);
    const long long number = ++fake.writes;
    port.transfer_buffer = value;
    int& waits = fake.waits_before_write[number];
    if (waits > 0) {
        --waits;
        --fake.writes;  // the same write, called again
        port.held_ms += 1000;
        return port_write_waiting;
    }
    // held_ms grows a second per wait and goes back to 0 once a write goes through or fails.
    port.held_ms = 0;
    // A failing write adds nothing to written or the log, and only port_gone comes with system
    // words.
    if (number == fake.failing_write) {
        port.transfer_count = 0;
        fail(port, fake.write_problem, fake.write_problem == port_gone ? "Input/output error" : "");
        return port_write_failed;
    }
    port.transfer_count = 1;
    fake.written.push_back(value);
    // Written bytes in a row share one log entry: "write 1" becomes "write 2", and so on, until
    // another call is logged in between.
    const std::string last = fake.log.empty() ? "" : fake.log.back();
    if (last.rfind("write ", 0) == 0) {
        fake.log.back() = "write " + std::to_string(std::stoll(last.substr(6)) + 1);
    } else {
        note(fake, "write 1");
    }
    return port_write_done;
}

long output_queued(PortConnection&) { return 0; }

PortReadResult read_byte(PortConnection& port) {
    FakePort& fake = fake_of(port);
    note(fake, "read");
    // Once the scripted reads are used up, each read gives a 0x90 byte or a quiet second, as
    // acknowledges says.
    FakeRead read{fake.acknowledges ? FakeRead::byte : FakeRead::quiet, 0x90, 0};
    if (!fake.reads.empty()) {
        read = fake.reads.front();
        fake.reads.pop_front();
    }
    switch (read.kind) {
    case FakeRead::failure:
        fail(port, port_gone, "Input/output error");
        return port_read_failed;
    case FakeRead::quiet:
        // A quiet read moves the clock a second, so a timed wait can run out without real time
        // passing.
        fake_now += 1000;
        port.transfer_count = 0;  // the buffer keeps its byte
        return port_read_done;
    case FakeRead::byte:
        port.transfer_buffer = read.value;
        port.transfer_count = 1;
        port.queued_when_read = read.queued_when_read;
        return port_read_done;
    }
    return port_read_failed;
}

void purge_input(PortConnection& port) { note(fake_of(port), "purge"); }

void purge_earlier_input(PortConnection& port) { note(fake_of(port), "purge earlier"); }

PortWriteResult drain_output(PortConnection& port) {
    FakePort& fake = fake_of(port);
    // Repeated calls while a drain waits log a single "drain".
    if (fake.log.empty() || fake.log.back() != "drain") note(fake, "drain");
    if (fake.drain_waits > 0) {
        --fake.drain_waits;
        fake_now += 1000;
        port.held_ms += 1000;
        return port_write_waiting;
    }
    port.held_ms = 0;
    if (fake.drain_problem == port_no_problem) return port_write_done;
    fail(port, fake.drain_problem, fake.drain_problem == port_drain_failed ? "Input/output error" : "");
    return port_write_failed;
}

long long line_time_left_ms(PortConnection& port) { return fake_of(port).line_time_left_ms; }

long long let_adapter_finish(PortConnection& port, long long unconfirmed_bytes) {
    note(fake_of(port), "linger " + std::to_string(unconfirmed_bytes));
    return 0;
}

void discard_output(PortConnection& port) { note(fake_of(port), "discard"); }

void close(PortConnection& port) { note(fake_of(port), "close"); }

void release_on_signal() {}

// The initializer is positional, so its order must match the order of PortBackend's members.
const PortBackend fake_backend = {
    write_byte,   output_queued,      read_byte,          purge_input,         purge_earlier_input, drain_output,
    line_time_left_ms, let_adapter_finish, discard_output, close,             release_on_signal,
};

}  // namespace

PortConnection fake_connection(FakePort& fake) {
    PortConnection port;
    port.backend = &fake_backend;
    port.state = &fake;
    return port;
}

}  // namespace testing_support
