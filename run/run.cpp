#include "run/run.h"

#include <cerrno>

namespace {

void tell(void (*call)(void*), void* context) {
    if (call) call(context);
}

// Goes on with a write or a drain for as long as the port reports that it
// waits, telling the sink of each wait.
template <typename Step>
PortWriteResult through_waits(const RunSink& sink, Step step) {
    PortWriteResult result;
    while ((result = step()) == port_write_waiting) tell(sink.waits, sink.context);
    return result;
}

// Every end but a complete transfer: what is still queued for the device
// goes, so that nothing of the file trickles out after the run has given up.
RunOutcome ended(PortConnection& port, RunOutcome outcome, RunEnd end) {
    port_discard_output(port);
    outcome.end = end;
    return outcome;
}

// A write or drain that failed: the port's time limit, or the port.
RunEnd write_end(const PortConnection& port) {
    return port.failure.problem == port_timed_out ? run_timed_out : run_write_failed;
}

RunOutcome input_failed(PortConnection& port, const RunInput& input, RunOutcome outcome) {
    outcome.input_error = errno;
    return ended(port, outcome, input.changed ? run_input_changed : run_input_failed);
}

// Sends one file byte as its nibble pair, going on through the waits of a
// held line. False when a write failed.
bool send_file_byte(PortConnection& port, const RunSink& sink, RunOutcome& outcome, unsigned char file_byte) {
    if (!outcome.data_sent) {
        outcome.data_sent = true;
        tell(sink.first_pair, sink.context);
    }
    OutgoingPair outgoing = start_pair(file_byte);
    if (through_waits(sink, [&] { return send_nibble_pair(port, outgoing); }) == port_write_failed) return false;
    ++outcome.pairs_sent;
    if (sink.pair_sent) sink.pair_sent(sink.context, outgoing.pair, file_byte);
    return true;
}

// The whole file has gone out: the terminator, the wait until it has left
// the port, and the wait for what a USB adapter may still hold of the last
// `unconfirmed_bytes` wire bytes.
RunOutcome finish(PortConnection& port, const RunSink& sink, RunOutcome outcome, long long unconfirmed_bytes) {
    if (through_waits(sink, [&] { return send_terminator(port); }) == port_write_failed) {
        return ended(port, outcome, write_end(port));
    }
    outcome.terminator_written = true;
    tell(sink.terminator_written, sink.context);
    if (through_waits(sink, [&] { return port_drain_output(port); }) != port_write_done) {
        return ended(port, outcome, write_end(port));
    }
    port_let_adapter_finish(port, unconfirmed_bytes);
    outcome.end = run_sent;
    return outcome;
}

enum Acknowledgement { acknowledged, port_failed, not_in_time };

// Reads one byte at a time, telling the sink of every attempt, until a read
// gives the acknowledgement. Without --timeout there is no limit on
// attempts: a slow device is waited for. A 0x90 that came while the block
// was still queued in the driver answers something before it (the block
// of an interrupted run): it is told like any other byte, and the wait
// goes on (see is_acknowledgement).
Acknowledgement await_acknowledgement(PortConnection& port, const RunSettings& settings, const RunSink& sink) {
    const int timeout_seconds = settings.timeout_seconds;
    tell(sink.acknowledgement_awaited, sink.context);
    if (timeout_seconds > 0) {
        // The time limit counts from when the block has left the port, not
        // from when the driver took it: at 1200 baud a queued block takes
        // many seconds to go out.
        if (through_waits(sink, [&] { return port_drain_output(port); }) != port_write_done) return port_failed;
    }
    // Through a server on the network, "left the port" means taken by the
    // server: the line may still need a while for it.
    const long long deadline =
        settings.now_ms() + timeout_seconds * 1000LL + (timeout_seconds > 0 ? port_line_time_left_ms(port) : 0);
    for (;;) {
        tell(sink.reading, sink.context);
        if (port_read_byte(port) == port_read_failed) return port_failed;
        if (sink.read_done) sink.read_done(sink.context, port.transfer_count, port.transfer_buffer);
        if (port.transfer_count == 1 && is_acknowledgement(port.transfer_buffer, port.queued_when_read)) break;
        if (timeout_seconds > 0 && settings.now_ms() >= deadline) return not_in_time;
    }
    tell(sink.acknowledged, sink.context);
    return acknowledged;
}

}  // namespace

bool is_acknowledgement(unsigned char byte, long queued_when_read) {
    return byte == acknowledgement_byte && queued_when_read <= 0;
}

RunOutcome run_stream(PortConnection& port, RunInput& input, const RunSettings&, const RunSink& sink) {
    RunOutcome outcome;
    for (;;) {
        unsigned char byte = 0;
        const FileRead read = read_file_byte(input, byte);
        if (read == file_ended) break;
        if (read == file_failed) return input_failed(port, input, outcome);
        if (!send_file_byte(port, sink, outcome, byte)) return ended(port, outcome, write_end(port));
    }
    // The device has shown nothing of what it has taken.
    return finish(port, sink, outcome, 2 * outcome.pairs_sent + 1);
}

RunOutcome run_blocks(PortConnection& port, RunInput& input, const RunSettings& settings, const RunSink& sink) {
    RunOutcome outcome;
    outcome.block = 1;
    // A byte the device sent before this run (the acknowledgement of a run
    // that was interrupted, say) must not acknowledge a block of this one.
    port_purge_earlier_input(port);

    bool file_done = false;
    while (!file_done) {
        int block_count = 0;
        while (block_count < block_length) {
            unsigned char byte = 0;
            const FileRead read = read_file_byte(input, byte);
            if (read == file_ended) {
                file_done = true;
                break;
            }
            if (read == file_failed) return input_failed(port, input, outcome);
            if (!send_file_byte(port, sink, outcome, byte)) return ended(port, outcome, write_end(port));
            ++block_count;
        }
        // An empty block is no block: the device never saw it and would
        // never acknowledge it, so the terminator follows at once.
        if (block_count == 0) break;
        switch (await_acknowledgement(port, settings, sink)) {
        case acknowledged: break;
        case port_failed:
            // The drain before a timed wait writes nothing but can fail as a write does.
            return ended(port, outcome,
                         port.failure.problem == port_drain_failed ? run_write_failed
                         : port.failure.problem == port_timed_out  ? run_timed_out
                                                                    : run_read_failed);
        case not_in_time: return ended(port, outcome, run_no_acknowledgement);
        }
        ++outcome.block;
        // Anything that came with or after the acknowledgement must not
        // count towards the next wait.
        port_purge_input(port);
    }
    // The device has acknowledged every block: only the terminator has come since.
    return finish(port, sink, outcome, 1);
}
