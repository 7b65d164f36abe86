// How both serial backends watch a port while they wait: a write or drain
// held by the line, and the input that came before the output had left.
// Pure bookkeeping, tested as tables.
#pragma once

#include <string>

#include "port/port.h"

// What a backend keeps of its looks at the port's queues.
struct QueueWatch {
    // When (the backend's clock, ms) the output queue last moved during a
    // wait, and its size then; -1 while nothing waits.
    long long still_since_ms = -1;
    long queue_seen = -1;
    // Unread bytes known to have come while output was still queued (the
    // oldest first, as they are read), and that queue's size then.
    long early_input = 0;
    long early_queue = 0;
};

// A write or drain that waits for the line, as both local backends watch
// it. The driver wakes a writer only once its queue is nearly empty (an
// 8250's 4 KiB take half a minute at 1200 baud), so a line that moves can
// keep one write waiting for many seconds: only the queue tells a moving
// line from a held one, and a waiting call looks at it at least once a
// second. `now_ms` is the backend's own clock.
//
// At each look: the hold (`held_ms`) grows while the queue stays as it was,
// and starts again when it moves.
void look_at_queue(PortConnection& port, QueueWatch& watch, long queued, long long now_ms);
// The hold has lasted the whole write time-out.
bool held_too_long(const PortConnection& port);
// How long to wait before the next look.
int next_look_ms(const PortConnection& port);
// Whether a call that has waited so long comes back to its caller now.
bool time_to_report(const PortConnection& port, long long waited_ms);
// The wait is over: nothing waits any more.
void end_wait(PortConnection& port, QueueWatch& watch);
// A write or drain fails: the wait is over, `failure` says why.
PortWriteResult fail_wait(PortConnection& port, QueueWatch& watch, PortProblem problem, std::string system_words = "");

// Whether a byte read came before what was written had left the driver,
// as both local backends tell it. Nothing is written while pelkron2 waits
// for an acknowledgement, so its queue only shrinks: a byte that is waiting
// to be read at a look where the queue still holds something came before
// the block had left. A look takes the input first, then the output queue
// (-1 where either cannot be read).
void look_at_input(QueueWatch& watch, long input_waiting, long output_queued);
// One byte has been read; `input_waiting` and `output_queued` are a look
// taken just after the read. Sets `queued_when_read`.
void note_byte_read(PortConnection& port, QueueWatch& watch, long input_waiting, long output_queued);
// The input has been thrown away: nothing unread is known to be early.
void forget_input(QueueWatch& watch);
