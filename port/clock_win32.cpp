/*
 * The same clock and pause, through GetTickCount64 and Sleep.
 */
#include "port/clock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

long long monotonic_ms() { return static_cast<long long>(GetTickCount64()); }

void pause_ms(long long ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}
