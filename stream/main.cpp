// pelkron: sends a file to the device as one unbroken run of nibble pairs,
// paced only by the device's XOFF/XON, and ends it with the terminator.
#include "cli/program.h"

#ifndef PELKRON_BUILT_IN_PORT
#error "PELKRON_BUILT_IN_PORT must name the port used when none is given"
#endif

int main(int argc, char** argv) {
    return program_main(argc, argv, stream_profile, PELKRON_BUILT_IN_PORT, PELKRON_STILL_LINE_SECONDS);
}
