// How a run ended, for whoever started it: the message on stderr and the
// exit status, made from the run's facts in one place, for the console and
// for the window Explorer opens alike (cli/explorer.h words the status).
#pragma once

#include <string>

#include "port/port.h"
#include "run/run.h"

// The names a run's messages give.
struct RunNames {
    std::string invocation;  // argv[0], as messages have always named the program
    std::string port;        // as given, with the port a usb: name stands for
    std::string file;        // as given, or "standard input"
};

struct RunVerdict {
    int status;           // ExitStatus
    std::string message;  // what to write on stderr, every line with its "\n"; "" for none
};

// `timeout_seconds`: --timeout; `block`: pelkron2; `reset_command`: what
// resets the settings the port keeps (serial/serial.h), or "".
RunVerdict run_verdict(const RunOutcome& outcome, const PortFailure& failure, const RunNames& names,
                       int timeout_seconds, bool block, const std::string& reset_command);
