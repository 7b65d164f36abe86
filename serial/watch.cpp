#include "serial/watch.h"

#include <utility>

#include "port/backend.h"

namespace {

constexpr int queue_look_ms = 1000;

}  // namespace

void look_at_queue(PortConnection& port, QueueWatch& watch, long queued, long long now_ms) {
    if (watch.still_since_ms < 0 || queued != watch.queue_seen) {
        watch.still_since_ms = now_ms;
        watch.queue_seen = queued;
    }
    port.held_ms = now_ms - watch.still_since_ms;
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

void end_wait(PortConnection& port, QueueWatch& watch) {
    watch.still_since_ms = -1;
    watch.queue_seen = -1;
    port.held_ms = 0;
}

PortWriteResult fail_wait(PortConnection& port, QueueWatch& watch, PortProblem problem, std::string system_words) {
    end_wait(port, watch);
    fail(port, problem, std::move(system_words));
    return port_write_failed;
}

void look_at_input(QueueWatch& watch, long input_waiting, long output_queued) {
    if (output_queued > 0) {
        watch.early_input = input_waiting > 0 ? input_waiting : 0;
        watch.early_queue = output_queued;
    }
}

void note_byte_read(PortConnection& port, QueueWatch& watch, long input_waiting, long output_queued) {
    if (watch.early_input > 0) {
        // Seen waiting, behind a queue, before this read took it.
        --watch.early_input;
        port.queued_when_read = watch.early_queue;
    } else {
        port.queued_when_read = output_queued;
    }
    look_at_input(watch, input_waiting, output_queued);
}

void forget_input(QueueWatch& watch) { watch.early_input = 0; }
