// Interposed before the C library (LD_PRELOAD) to play a USB adapter that
// holds the end of the file in its own buffer for ever, as an FTDI chip
// does on the device's XOFF while its driver's queue reads empty: tcdrain()
// never finds the output sent, and comes back only when a signal
// interrupts it, as the kernel's drain does.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

extern "C" int tcdrain(int) {
    pause();
    errno = EINTR;
    return -1;
}
