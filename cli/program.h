// Either program, from the command line to the exit status: the process
// prepared, --help, --version and --list answered, the file and then the
// port opened, the run (run/run.h) with its echo and status line, and
// what is said about how it ended. Both entry routines are this one call.
#pragma once

#include "port/port.h"

// How long the line stands still in a run without --timeout before the
// program says, once, what to check. The test suite's twins of the
// programs are built with a shorter time (tests/CMakeLists.txt).
#ifndef PELKRON_STILL_LINE_SECONDS
#define PELKRON_STILL_LINE_SECONDS 30
#endif

// `built_in_port`: the port opened when none is given; `still_line_seconds`:
// PELKRON_STILL_LINE_SECONDS as the program was built. Started from
// Explorer, every run ends with a word on how it went and a wait for Enter
// (cli/explorer.h).
int program_main(int argc, char** argv, PortProfile profile, const char* built_in_port, int still_line_seconds);
