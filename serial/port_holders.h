// Which other processes have a serial device open (Linux, from /proc).
//
// flock and TIOCEXCL keep out only the programs that open the port after
// us and respect them; a monitor or a modem prober that already has the
// port open goes on reading, and takes the device's answers for itself.
// Before the first byte the programs look for such holders, as far as this
// user may see: another user's processes are not readable to anyone but
// root, and are not found.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "port/port.h"

// How much a look may cost: a machine may run thousands of processes with
// thousands of descriptors between them.
struct HolderScanBounds {
    long most_descriptors = 200000;  // descriptors looked at, over all processes
    long long most_ms = 200;         // on the monotonic clock
};

struct HolderScan {
    std::vector<PortHolder> holders;  // in the order found
    // False when the look stopped at a bound before every process had been
    // seen: those left are taken as not holding the port.
    bool complete = true;
};

// The processes under `proc_root` (normally "/proc") other than `own_pid`
// that have a descriptor open on the character device `device` (a st_rdev).
// Processes and descriptors this user may not read are passed over.
HolderScan find_port_holders(const std::string& proc_root, dev_t device, long own_pid,
                             const HolderScanBounds& bounds = {});
