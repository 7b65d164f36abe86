// How the serial backends watch a port while they wait: a write or drain
// held by the line, and input that came before the output had left.
#include <gtest/gtest.h>

#include <vector>

#include "serial/watch.h"

namespace {

struct Look {
    long long at_ms;
    long queued;
    long long held_ms;  // what the port says after this look
    bool too_long;
};

// A write that waits on a UART's driver: the kernel wakes it only when the
// queue is nearly empty, so the port looks at the queue instead. A queue
// that moves is no hold, however long the write waits; one that stays is,
// from the first look that saw it as it is.
TEST(WaitingWrite, IsHeldOnlyWhileTheQueueStaysAsItWas) {
    const Look looks[] = {
        {0, 4096, 0, false},    {1000, 3976, 0, false}, {2000, 3856, 0, false}, {3000, 3856, 1000, false},
        {4000, 3736, 0, false}, {5000, 3736, 1000, false}, {6000, 3736, 2000, true},
    };
    PortConnection port{};
    QueueWatch watch;
    port.write_timeout_ms = 2000;
    end_wait(port, watch);
    for (const Look& look : looks) {
        look_at_queue(port, watch, look.queued, look.at_ms);
        EXPECT_EQ(port.held_ms, look.held_ms) << "at " << look.at_ms << " ms";
        EXPECT_EQ(held_too_long(port), look.too_long) << "at " << look.at_ms << " ms";
    }
    // A look never waits past the time limit, nor longer than a second.
    EXPECT_EQ(next_look_ms(port), 1);
    end_wait(port, watch);
    EXPECT_EQ(next_look_ms(port), 1000);
    port.wait_report_ms = 250;
    EXPECT_EQ(next_look_ms(port), 250);
}

// One step of the wait as the backends report it: a look at both queues
// (input, then output), a byte read with the look just after it, or the
// input thrown away.
struct QueueStep {
    enum Kind { look, read, purge } kind;
    long input_waiting;
    long output_queued;
    long queued_when_read;  // expected after a read
};

struct QueueStory {
    const char* name;
    std::vector<QueueStep> steps;
};

// What the driver reported about its output queue while each byte read was
// already there: the byte is early when any look saw it waiting behind a
// queue, or the look just after reading it still saw one.
TEST(Acknowledgement, ArrivalIsJudgedByTheQueueSeenWhileTheByteWaited) {
    using S = QueueStep;
    const QueueStory stories[] = {
        {"read at once while the block is still queued (no --timeout)",
         {{S::look, 0, 2048, 0}, {S::read, 0, 1900, 1900}, {S::look, 0, 0, 0}, {S::read, 0, 0, 0}}},
        {"came during the drain before a timed wait, read once it had emptied",
         {{S::look, 0, 900, 0}, {S::look, 1, 500, 0}, {S::look, 1, 0, 0}, {S::read, 0, 0, 500}}},
        {"two bytes behind the queue, then the real acknowledgement",
         {{S::look, 2, 300, 0}, {S::look, 2, 0, 0}, {S::read, 2, 0, 300}, {S::read, 1, 0, 300},
          {S::read, 0, 0, 0}}},
        {"came after the queue was seen empty: may be this block's",
         {{S::look, 0, 300, 0}, {S::look, 1, 0, 0}, {S::read, 0, 0, 0}}},
        {"thrown away with the input: nothing left is early",
         {{S::look, 3, 300, 0}, {S::purge, 0, 0, 0}, {S::read, 0, 0, 0}}},
        {"a pseudo-terminal, whose queue always reads 0",
         {{S::look, 1, 0, 0}, {S::read, 0, 0, 0}}},
        {"a driver that cannot tell",
         {{S::look, -1, -1, 0}, {S::read, -1, -1, -1}}},
    };
    for (const QueueStory& story : stories) {
        PortConnection port{};
        QueueWatch watch;
        forget_input(watch);
        int step_number = 0;
        for (const QueueStep& step : story.steps) {
            ++step_number;
            switch (step.kind) {
            case QueueStep::look: look_at_input(watch, step.input_waiting, step.output_queued); break;
            case QueueStep::purge: forget_input(watch); break;
            case QueueStep::read:
                note_byte_read(port, watch, step.input_waiting, step.output_queued);
                EXPECT_EQ(port.queued_when_read, step.queued_when_read) << story.name << ", step " << step_number;
                break;
            }
        }
    }
}

// A drain whose driver queue has emptied while the adapter holds the rest
// (an FTDI chip honours XOFF itself): the hold counts from when the queue
// last moved, as every other wait's does, and ends at the time limit.
TEST(WaitingWrite, AHoldBeyondTheDriverCountsFromWhenTheQueueEmptied) {
    const Look looks[] = {
        {0, 120, 0, false}, {1000, 0, 0, false}, {2000, 0, 1000, false}, {2999, 0, 1999, false},
        {3000, 0, 2000, true},
    };
    PortConnection port{};
    QueueWatch watch;
    port.write_timeout_ms = 2000;
    end_wait(port, watch);
    for (const Look& look : looks) {
        look_at_queue(port, watch, look.queued, look.at_ms);
        EXPECT_EQ(port.held_ms, look.held_ms) << "at " << look.at_ms << " ms";
        EXPECT_EQ(held_too_long(port), look.too_long) << "at " << look.at_ms << " ms";
    }
}

}  // namespace
