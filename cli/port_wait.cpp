/*
 * Decides which port-open failures a --wait retry can outlast, and how long to sleep before the
 * next look.
 */
#include "cli/port_wait.h"

#include <algorithm>

bool worth_waiting_for(PortProblem problem) {
    switch (problem) {
    case port_not_found:
    case port_no_adapter:
    case port_empty_socket:
    case port_in_use:
    case port_unreachable:
    case port_no_access: return true;
    default: return false;
    }
}

long long next_look_in_ms(long long waited_ms, long long limit_ms) {
    if (waited_ms >= limit_ms) return 0;
    // With 300 ms left the sleep is 300, not 500, so the last look lands on the limit.
    return std::min(port_look_interval_ms, limit_ms - waited_ms);
}
