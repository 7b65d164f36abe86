// stopped-output PORT MS PROGRAM ARGS...: runs PROGRAM ARGS... in the test
// machine with PORT's output stopped in its driver (TCOOFF) for its first
// MS milliseconds, then started again (TCOON). Whatever PROGRAM writes
// meanwhile stays queued in the driver, as a block does for 17 s on a real
// line at 1200 baud: the virtual UART would pass it on at once. The exit
// status is PROGRAM's: this becomes PROGRAM.
//
// The stop is a state of the open tty, so the tty must stay open from the
// stop until PROGRAM has opened it, and a stop made with TCOOFF outlives
// PROGRAM's own settings (turning IXON off restarts only output stopped by
// XOFF). PROGRAM inherits the descriptor that made the stop: no other
// process holds the port while PROGRAM looks for one that does. The
// restart comes from a child that opens the port only once the time is up,
// long after PROGRAM has opened it, and only while PROGRAM still runs.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: stopped-output PORT MS PROGRAM ARGS...\n");
        return 2;
    }
    const long ms = std::atol(argv[2]);
    const pid_t program = getpid();
    const pid_t restarter = fork();
    if (restarter < 0) {
        std::perror("fork");
        return 2;
    }
    if (restarter == 0) {
        timespec stopped{ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&stopped, &stopped) != 0) {
        }
        // PROGRAM gone early: its tty is closed and the stop with it, and
        // an open now could meet the next run's look for holders.
        if (getppid() != program) _exit(0);
        const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || tcflow(fd, TCOON) != 0) {
            std::perror(argv[1]);
            _exit(2);
        }
        close(fd);
        _exit(0);
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || tcflow(fd, TCOOFF) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}
