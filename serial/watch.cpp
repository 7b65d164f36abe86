#include "serial/watch.h"

#include "port/backend.h"

#include <utility>

namespace {

constexpr int queue_look_ms = 1000;

}  // namespace

void look_at_queue(PortConnection& port, long queued, long long now_ms) {
    if (port.still_since_ms < 0 || queued != port.queue_seen) {
        port.still_since_ms = now_ms;
        port.queue_seen = queued;
    }
    port.held_ms = now_ms - port.still_since_ms;
}

bool held_too_long(const PortConnection& port) {
    return port.write_timeout_ms > 0 && port.held_ms >= port.write_timeout_ms;
}

int next_look_ms(const PortConnection& port) {
    long long wait = queue_look_ms;
    if (port.wait_report_ms > 0 && port.wait_report_ms < wait) wait = port.wait_report_ms;
    if (port.write_timeout_ms > 0 && port.write_timeout_ms - port.held_ms < wait) {
        wait = port.write_timeout_ms - port.held_ms;
    }
    return static_cast<int>(wait < 1 ? 1 : wait);
}

bool time_to_report(const PortConnection& port, long long waited_ms) {
    return port.wait_report_ms > 0 && waited_ms >= port.wait_report_ms;
}

void end_wait(PortConnection& port) {
    port.still_since_ms = -1;
    port.queue_seen = -1;
    port.held_ms = 0;
}

void look_at_input(PortConnection& port, long input_waiting, long output_queued) {
    if (output_queued > 0) {
        port.early_input = input_waiting > 0 ? input_waiting : 0;
        port.early_queue = output_queued;
    }
}

void note_byte_read(PortConnection& port, long input_waiting, long output_queued) {
    if (port.early_input > 0) {
        // Seen waiting, behind a queue, before this read took it.
        --port.early_input;
        port.queued_when_read = port.early_queue;
    } else {
        port.queued_when_read = output_queued;
    }
    look_at_input(port, input_waiting, output_queued);
}

void forget_input(PortConnection& port) { port.early_input = 0; }

PortWriteResult fail_wait(PortConnection& port, PortProblem problem, std::string detail) {
    end_wait(port);
    fail(port, problem, std::move(detail));
    return port_write_failed;
}
