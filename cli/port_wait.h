// --wait SECONDS: a port that is not there yet or that another program has
// is looked at again, at most twice a second, until it opens or the time
// is up. A flashing station starts the upload and then plugs the adapter in.
#pragma once

#include "port/port.h"

constexpr long long port_look_interval_ms = 500;

// Whether a port that failed to open this way may open later by itself:
// nothing at the path, no adapter with the identity or in the socket,
// another program has it, no server answers (ser2net or a device server
// still starting: a refused connection is "not there"), and no access (a
// device node that has just appeared belongs to root until udev gives it
// its group). An identity that several adapters have, a socket with
// several ports, a malformed name or a port that refused a setting is
// never waited for: only the user can change those.
bool worth_waiting_for(PortProblem problem);

// How long to sleep before the next look, `waited_ms` into a wait of
// `limit_ms`; 0 when the time is up.
long long next_look_in_ms(long long waited_ms, long long limit_ms);
