// Either program, from the command line to the exit status: the process
// prepared, --help, --version and --list answered, the file and then the
// port opened, the run (run/run.h) with its echo and status line, and
// what is said about how it ended. Both entry routines are this one call.
#pragma once

#include "port/port.h"

// `built_in_port`: the port opened when none is given. Started from
// Explorer, every run ends with a word on how it went and a wait for Enter
// (cli/explorer.h).
int program_main(int argc, char** argv, PortProfile profile, const char* built_in_port);
