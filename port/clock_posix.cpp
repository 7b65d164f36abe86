/*
 * Monotonic milliseconds and a pause that signals cannot shorten, for POSIX.
 */
#include "port/clock.h"

#include <errno.h>
#include <time.h>

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long long ms) {
    if (ms <= 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest into left, so a retry after EINTR sleeps only that rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
