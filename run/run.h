// One upload, either program's: the file's bytes as nibble pairs through
// the port, the waits through a held line, pelkron2's blocks and the wait
// for each acknowledgement, the terminator, and what becomes of the port's
// queue at every end. The run prints nothing: it tells a sink what happens
// (the command line echoes it and draws the status line) and returns how
// the run ended as facts, the port's failure in `port.failure`; the
// command line says it in words and gives the exit status.
#pragma once

#include <cstdint>

#include "port/clock.h"
#include "port/port.h"
#include "run/input.h"
#include "wire/nibble.h"

struct RunSettings {
    // --timeout: how long pelkron2 waits for an acknowledgement once its
    // block has left the port (the port's own time limit is set at open).
    // 0: for ever.
    int timeout_seconds = 0;
    // The clock of the run's own deadlines; the tests move their own.
    long long (*now_ms)() = monotonic_ms;
};

// What the run tells as it goes, each call with `context`. A call left
// null is not made.
struct RunSink {
    void* context = nullptr;
    // Once, before the first wire byte goes out.
    void (*first_pair)(void* context) = nullptr;
    // Both wire bytes of a file byte's pair have gone to the port.
    void (*pair_sent)(void* context, NibblePair pair, unsigned char file_byte) = nullptr;
    // A write or drain came back while it waits (PortConnection::held_ms);
    // it goes on after this.
    void (*waits)(void* context) = nullptr;
    void (*terminator_written)(void* context) = nullptr;
    // pelkron2: a block has gone out and its acknowledgement is awaited;
    // each read of that wait is about to start, and has ended with its
    // count and the transfer buffer; the acknowledgement has come.
    void (*acknowledgement_awaited)(void* context) = nullptr;
    void (*reading)(void* context) = nullptr;
    void (*read_done)(void* context, std::uint32_t count, unsigned char buffer) = nullptr;
    void (*acknowledged)(void* context) = nullptr;
};

enum RunEnd {
    run_sent,                // the whole file, the terminator, and the port has passed them on
    run_input_failed,        // the file could not be read (`input_error`)
    run_input_changed,       // the file changed while it was being sent
    run_write_failed,        // the port failed while written to or drained (port.failure)
    run_read_failed,         // the port failed while pelkron2 waited for an acknowledgement (port.failure)
    run_timed_out,           // the port's time limit ran out while it held a write or drain (port.failure)
    run_no_acknowledgement   // pelkron2: block `block` was not acknowledged within --timeout
};

struct RunOutcome {
    RunEnd end = run_sent;
    int input_error = 0;              // run_input_failed: the errno of the read
    long long pairs_sent = 0;         // file bytes whose pair has gone to the port
    long long block = 0;              // pelkron2: the block being sent or awaited, from 1
    bool terminator_written = false;
    bool data_sent = false;           // a wire byte may have gone out
};

// pelkron: the whole file in one run, paced by the device's XOFF/XON
// (the port's flow control), then the terminator.
RunOutcome run_stream(PortConnection& port, RunInput& input, const RunSettings& settings, const RunSink& sink);

// pelkron2: blocks of block_length file bytes, each followed by a wait for
// its acknowledgement; an empty block is none (the device would never
// acknowledge it). Then the terminator.
RunOutcome run_blocks(PortConnection& port, RunInput& input, const RunSettings& settings, const RunSink& sink);

// Whether a byte read while waiting for a block's acknowledgement is that
// acknowledgement: 0x90, and not come while the block was still on its way
// out. `queued_when_read` is what the driver said about its output queue
// while the byte was already there (PortConnection::queued_when_read): more
// than 0, and the byte belongs to something before this block, such as a
// run that was interrupted. A port that cannot tell (-1: one on the
// network, whose line may be faster than ours) or that always says 0 (a
// pseudo-terminal) never has an acknowledgement thrown away that may be
// this block's.
bool is_acknowledgement(unsigned char byte, long queued_when_read);
