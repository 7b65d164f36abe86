// pelkron2: sends a file to the device in blocks of 1024 file bytes and waits
// after each block until the device acknowledges it with 0x90.
#include "cli/program.h"

#ifndef PELKRON_BUILT_IN_PORT
#error "PELKRON_BUILT_IN_PORT must name the port used when none is given"
#endif

int main(int argc, char** argv) {
    return program_main(argc, argv, block_profile, PELKRON_BUILT_IN_PORT, PELKRON_STILL_LINE_SECONDS);
}
