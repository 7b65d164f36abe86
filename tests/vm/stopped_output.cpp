// stopped-output PORT MS PROGRAM ARGS...: runs PROGRAM ARGS... in the test
// machine with PORT's output stopped in its driver (TCOOFF) for its first
// MS milliseconds, then started again (TCOON). Whatever PROGRAM writes
// meanwhile stays queued in the driver, as a block does for 17 s on a real
// line at 1200 baud: the virtual UART would pass it on at once. The exit
// status is PROGRAM's.
//
// The stop is a state of the open tty: this keeps PORT open until PROGRAM
// has ended, so that PROGRAM opens the same tty, and a stop made with
// TCOOFF outlives PROGRAM's own settings (turning IXON off restarts only
// output stopped by XOFF).
#include <fcntl.h>
#include <sys/wait.h>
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
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || tcflow(fd, TCOOFF) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const long ms = std::atol(argv[2]);
    const pid_t child = fork();
    if (child == 0) {
        close(fd);
        execv(argv[3], argv + 3);
        std::perror(argv[3]);
        _exit(127);
    }
    timespec stopped{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&stopped, &stopped) != 0) {
    }
    tcflow(fd, TCOON);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
