// A port inside the test process, behind the same table of calls as the
// real backends: it keeps every wire byte written, logs each call in
// order, plays a device whose reads the test scripts, and has a clock the
// test moves. A run against it takes milliseconds.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "port/port.h"

namespace testing_support {

struct FakeRead {
    enum Kind { byte, quiet, failure } kind;
    unsigned char value = 0;
    long queued_when_read = 0;  // what the driver said of its output queue while the byte waited
};

struct FakePort {
    // What the run did, in order: "write N" for N wire bytes in a row, then
    // "read", "purge", "purge earlier", "drain", "discard", "linger N"
    // (the adapter's tail for N unconfirmed bytes), "close".
    std::vector<std::string> log;
    std::vector<unsigned char> written;  // every wire byte the port took

    // The write (counted from 1, every attempt of the same byte one write)
    // that fails, with this problem; 0: none does.
    long long failing_write = 0;
    PortProblem write_problem = port_gone;
    // Writes that first come back waiting so many times: a held line.
    std::map<long long, int> waits_before_write;

    // Each drain first waits this many times, each wait a second on the
    // clock, then ends as `drain_problem` says (port_no_problem: done).
    int drain_waits = 0;
    PortProblem drain_problem = port_no_problem;

    // The reads, in order; once they are used up, every read gives the
    // acknowledgement 0x90 when `acknowledges`, else a quiet second.
    std::deque<FakeRead> reads;
    bool acknowledges = true;
    long long line_time_left_ms = 0;

    long long writes = 0;  // write calls so far
};

// The test's clock, in ms: quiet reads and waiting drains move it a second.
extern long long fake_now;
long long fake_now_ms();

// A connection open on `fake` (which must outlive it).
PortConnection fake_connection(FakePort& fake);

}  // namespace testing_support
