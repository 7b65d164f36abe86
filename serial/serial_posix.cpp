// POSIX backend of the serial port: termios.
//
// A port on Windows is always a binary line; a POSIX tty is not until we make
// it one. Whatever state another program left the line in (echo, canonical
// input, newline translation, stripping of the eighth bit, BREAK handling, a
// different speed), every flag that could change, drop or add a byte on its
// way in or out is set on purpose below, and read back afterwards: a port
// that does not take a setting is refused rather than used at the wrong
// speed. Fields that do not touch the data keep what the port had.
//
// Waiting is done with select(), which works on ttys everywhere (macOS's
// poll() does not support devices).
#include "serial/serial.h"

#include "port/backend.h"
#include "port/clock.h"
#include "port/line.h"
#include "serial/adapter_tail.h"
#include "serial/port_holders.h"
#include "serial/watch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// termios names the speed itself (B1200 below).
static_assert(line_baud == 1200, "the speed set is B1200");

// The open port, for a fatal signal's handler.
volatile std::sig_atomic_t open_port_fd = -1;

// What the backend keeps of an open port.
struct SerialPort {
    int fd = -1;
    QueueWatch watch;
    SerialPortInfo adapter;  // what the system knows of the port, for its tail
};

SerialPort& serial_of(PortConnection& port) { return *static_cast<SerialPort*>(port.state); }
int fd_of(const PortConnection& port) { return static_cast<const SerialPort*>(port.state)->fd; }
QueueWatch& watch_of(PortConnection& port) { return serial_of(port).watch; }

// Who may open the port: its group (dialout on Debian), for the hint after
// "Permission denied".
std::string access_group(const char* name) {
    struct stat info {};
    std::string group_name = "dialout";
    if (stat(name, &info) == 0) {
        if (const struct group* owner = getgrgid(info.st_gid)) group_name = owner->gr_name;
    }
    return group_name;
}

// The other processes that have the port open, as far as this user may see
// (serial/port_holders.h). Only Linux shows them, in /proc.
std::vector<PortHolder> other_holders(const struct stat& port) {
#ifdef __linux__
    if (!S_ISCHR(port.st_mode)) return {};
    return find_port_holders("/proc", port.st_rdev, static_cast<long>(getpid())).holders;
#else
    (void)port;
    return {};
#endif
}

std::vector<PortHolder> other_holders(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? other_holders(info) : std::vector<PortHolder>{};
}

// Refuses a port that another program has open, naming it where it can be seen.
bool fail_in_use(PortConnection& port, int fd, std::vector<PortHolder> holders) {
    close(fd);
    fail(port, port_in_use);
    port.failure.holders = std::move(holders);
    return false;
}

bool fail_open(PortConnection& port, const char* name, int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:   // a ttyS node with no UART behind it
    case ENODEV:
        return fail(port, port_not_found, std::strerror(error));
    case EACCES:
    case EPERM:
        // Said as EACCES either way: what the user can do is the same.
        fail(port, port_no_access, std::strerror(EACCES));
        port.failure.access_group = access_group(name);
        return false;
    case EBUSY: {  // another program has it open exclusively
        struct stat info {};
        fail(port, port_in_use, std::strerror(error));
        if (stat(name, &info) == 0) port.failure.holders = other_holders(info);
        return false;
    }
    default:
        return fail(port, port_other, std::strerror(error));
    }
}

// Select on one descriptor for at most timeout_ms (negative: no limit),
// going on after signals. Returns >0 ready, 0 time out, <0 failure.
int wait_for(int fd, bool for_writing, int timeout_ms) {
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval limit{};
        timeval* limit_pointer = nullptr;
        if (timeout_ms >= 0) {
            long long left = deadline - monotonic_ms();
            if (left < 0) left = 0;
            limit.tv_sec = static_cast<time_t>(left / 1000);
            limit.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
            limit_pointer = &limit;
        }
        const int ready = select(fd + 1, for_writing ? nullptr : &set, for_writing ? &set : nullptr, nullptr,
                                 limit_pointer);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// One flag word's wanted state: these bits on, those off.
struct FlagRule {
    tcflag_t termios::*word;
    tcflag_t on;
    tcflag_t off;
    PortSetting setting;  // what a refusal names
};

void apply(termios& tio, const FlagRule& rule) {
    tio.*rule.word = static_cast<tcflag_t>((tio.*rule.word & ~rule.off) | rule.on);
}

bool holds(const termios& tio, const FlagRule& rule) {
    return (tio.*rule.word & (rule.on | rule.off)) == rule.on;
}

std::vector<FlagRule> line_rules(PortProfile profile) {
    // Input: every byte from the device reaches us unchanged, and a BREAK
    // (which many devices send when they reset) is ignored rather than
    // taken as a reason to flush the queues we have not sent yet.
    tcflag_t input_off = ISTRIP     // would turn the acknowledgement 0x90 into 0x10
                         | INLCR    // would turn 0x0A into 0x0D
                         | IGNCR    // would drop 0x0D
                         | ICRNL    // would turn 0x0D into 0x0A
                         | PARMRK   // would insert 0xFF 0x00 before bytes with errors
                         | INPCK    // would check parity that the line does not carry
                         | BRKINT   // a BREAK would flush our queued output
                         | IXOFF    // we never send XON/XOFF ourselves; the device may not expect them
                         | IXANY;   // any stray byte from the device would release its XOFF
#ifdef IUCLC
    input_off |= IUCLC;  // would lower-case 0x41..0x5A
#endif
    // The device holds our output with XOFF and releases it with XON only in
    // the stream profile; in the block profile 0x11 and 0x13 are plain bytes.
    const bool stream = profile == stream_profile;
    return {
        {&termios::c_iflag, IGNBRK, input_off, setting_raw_input},
        {&termios::c_iflag, stream ? tcflag_t{IXON} : tcflag_t{0}, stream ? tcflag_t{0} : tcflag_t{IXON},
         stream ? setting_xon_xoff_on : setting_xon_xoff_off},
        // Output: no post-processing, or the nibble 0x0A would go out as 0x0D 0x0A.
        {&termios::c_oflag, 0, OPOST, setting_raw_output},
        // No line editing, no echo of the device's bytes back to it, no
        // signals from 0x03 or 0x1A, no extended processing of 0x16 or 0x0F.
        {&termios::c_lflag, 0, ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN, setting_raw_mode},
        {&termios::c_cflag, CS8, CSIZE, setting_data_bits},
        {&termios::c_cflag, 0, PARENB, setting_parity},
        {&termios::c_cflag, 0, CSTOPB, setting_stop_bits},
        {&termios::c_cflag, 0, CRTSCTS, setting_hardware_flow_off},
        // CLOCAL so that a missing carrier neither blocks us nor hangs the
        // line up, CREAD so that we can receive.
        {&termios::c_cflag, CLOCAL | CREAD, 0, setting_receiver_on},
    };
}

bool configure_line(PortConnection& port, PortProfile profile) {
    const int fd = fd_of(port);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail(port, port_not_serial, std::strerror(errno));

    const std::vector<FlagRule> rules = line_rules(profile);
    for (const FlagRule& rule : rules) apply(tio, rule);
    cfsetispeed(&tio, B1200);
    cfsetospeed(&tio, B1200);
    tio.c_cc[VSTART] = xon_byte;
    tio.c_cc[VSTOP] = xoff_byte;
    // A read returns at the first byte or after one second. select() does
    // the waiting (see port_read_byte); these make a plain read behave the same.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = read_timeout_ms / 100;

    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return fail_setting(port, port_settings_failed, setting_line, std::strerror(errno));
    }
    // tcsetattr succeeds when the port took any of the settings at all: look.
    termios taken{};
    if (tcgetattr(fd, &taken) != 0) return fail(port, port_not_serial, std::strerror(errno));
    if (cfgetospeed(&taken) != B1200 || cfgetispeed(&taken) != B1200) {
        return fail_setting(port, port_setting_refused, setting_speed);
    }
    for (const FlagRule& rule : rules) {
        if (!holds(taken, rule)) return fail_setting(port, port_setting_refused, rule.setting);
    }
    if (taken.c_cc[VSTART] != xon_byte || taken.c_cc[VSTOP] != xoff_byte) {
        return fail_setting(port, port_setting_refused, setting_flow_characters);
    }
    if (taken.c_cc[VMIN] != 0 || taken.c_cc[VTIME] != read_timeout_ms / 100) {
        return fail_setting(port, port_setting_refused, setting_read_time_out);
    }
    return true;
}

void release(int fd) {
    // While anyone else keeps the line open (the device, a logger), the
    // exclusive flag would outlive us and keep every other user out.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

// What the driver still holds to send; -1 when it cannot tell. A
// pseudo-terminal always says 0.
long output_queued(int fd) {
#ifdef TIOCOUTQ
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0) return queued;
#else
    (void)fd;
#endif
    return -1;
}

// After a failure or a time-out nothing queued may trickle out later: the
// device must not get the rest of a file we have given up on. What was
// queued then never left, and the status line's last figure must not count it.
void discard_output(PortConnection& port) {
    if (port.queued_when_discarded < 0) port.queued_when_discarded = output_queued(fd_of(port));
    tcflush(fd_of(port), TCOFLUSH);
}

// What has arrived and not yet been read; -1 when the driver cannot tell.
long input_waiting(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// A look at both queues, input first: what a byte read later came before.
// Returns the output queue.
long look_at_queues(PortConnection& port) {
    const long waiting = input_waiting(fd_of(port));
    const long queued = output_queued(fd_of(port));
    look_at_input(watch_of(port), waiting, queued);
    return queued;
}

// A write or drain that gives up throws away what is queued.
PortWriteResult give_up(PortConnection& port, PortProblem problem, std::string system_words = "") {
    discard_output(port);
    return fail_wait(port, watch_of(port), problem, std::move(system_words));
}

extern "C" void interrupt_the_drain(int) {}

enum DrainSlice { drained, slice_over, drain_failed };

// tcdrain() for at most `limit_ms`. It waits for what no queue shows (the
// UART's transmitter; a USB adapter's own buffer, which an FTDI chip holds
// on the device's XOFF) and takes no time limit, but a signal whose
// handler does not restart it ends it with EINTR: a timer sends one every
// tick (more than one, should the first come just before tcdrain() began).
// Linux's drivers check for a signal while they wait for the adapter too.
DrainSlice drain_for_at_most(int fd, int limit_ms) {
    struct sigaction wake {};
    struct sigaction previous {};
    wake.sa_handler = interrupt_the_drain;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &wake, &previous);
    constexpr int tick_ms = 50;
    itimerval ticks{};
    ticks.it_value.tv_usec = tick_ms * 1000;
    ticks.it_interval.tv_usec = tick_ms * 1000;
    setitimer(ITIMER_REAL, &ticks, nullptr);
    const long long deadline = monotonic_ms() + limit_ms;
    DrainSlice slice;
    int error = 0;
    for (;;) {
        if (tcdrain(fd) == 0) {
            slice = drained;
            break;
        }
        error = errno;
        if (error != EINTR) {
            slice = drain_failed;
            break;
        }
        if (monotonic_ms() >= deadline) {
            slice = slice_over;
            break;
        }
    }
    const itimerval stopped{};
    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    errno = error;
    return slice;
}

PortWriteResult serial_write_byte(PortConnection& port, unsigned char value) {
    port.transfer_buffer = value;
    const int fd = fd_of(port);
    long long waiting_since = -1;
    for (;;) {
        const ssize_t n = write(fd, &port.transfer_buffer, 1);
        if (n == 1) {
            port.transfer_count = 1;
            end_wait(port, watch_of(port));
            return port_write_done;
        }
        if (n < 0 && errno == EINTR) continue;
        port.transfer_count = 0;
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return give_up(port, port_gone, std::strerror(n < 0 ? errno : EIO));
        }
        // Non-blocking (a time limit, or a caller that shows the wait): the
        // driver's buffer is full.
        const long long now = monotonic_ms();
        if (waiting_since < 0) waiting_since = now;
        look_at_queue(port, watch_of(port), output_queued(fd), now);
        if (held_too_long(port)) return give_up(port, port_timed_out);
        if (time_to_report(port, now - waiting_since)) return port_write_waiting;
        const int ready = wait_for(fd, true, next_look_ms(port));
        if (ready < 0) return give_up(port, port_gone, std::strerror(errno));
    }
}

long serial_output_queued(PortConnection& port) { return output_queued(fd_of(port)); }

PortReadResult serial_read_byte(PortConnection& port) {
    look_at_queues(port);
    const long long deadline = monotonic_ms() + read_timeout_ms;
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left < 0) left = 0;
        const int ready = wait_for(fd_of(port), false, static_cast<int>(left));
        if (ready < 0) {
            fail(port, port_gone, std::strerror(errno));
            return port_read_failed;
        }
        if (ready == 0) {
            port.transfer_count = 0;  // quiet line: the buffer keeps its byte
            return port_read_done;
        }
        // A hung-up or closed line is readable and then returns 0 from
        // read() at once, every time, or fails with EIO: that is not a quiet
        // second and must not be mistaken for one.
        unsigned char byte = 0;
        const ssize_t n = read(fd_of(port), &byte, 1);
        if (n == 1) {
            port.transfer_buffer = byte;
            port.transfer_count = 1;
            const long waiting = input_waiting(fd_of(port));
            note_byte_read(port, watch_of(port), waiting, output_queued(fd_of(port)));
            return port_read_done;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0) {
            fail_because(port, port_gone, cause_line_hung_up);
        } else {
            fail(port, port_gone, std::strerror(errno));
        }
        return port_read_failed;
    }
}

void serial_purge_input(PortConnection& port) {
    forget_input(watch_of(port));
    tcflush(fd_of(port), TCIFLUSH);
}

PortWriteResult serial_drain_output(PortConnection& port) {
    const int fd = fd_of(port);
    // tcdrain() cannot be given a time limit and does not come back before
    // the end: watch the queue shrink instead, as long as it can be seen,
    // and with a time limit wait in tcdrain() for the rest a slice at a time.
    if (port.write_timeout_ms > 0 || port.wait_report_ms > 0) {
        const long long waiting_since = monotonic_ms();
        for (;;) {
            const long queued = look_at_queues(port);
            const long long now = monotonic_ms();
            look_at_queue(port, watch_of(port), queued, now);
            if (held_too_long(port)) {
                discard_output(port);
                fail_wait(port, watch_of(port), port_timed_out);
                // With the queue empty (or unknown) the hold is beyond the
                // driver, which cannot throw away what it no longer has.
                port.failure.beyond_driver = queued <= 0;
                return port_write_failed;
            }
            if (time_to_report(port, now - waiting_since)) return port_write_waiting;
            if (queued > 0) {
                usleep(20000);
                continue;
            }
            if (port.write_timeout_ms <= 0) break;  // no limit: tcdrain() below
            switch (drain_for_at_most(fd, next_look_ms(port))) {
            case drained: end_wait(port, watch_of(port)); return port_write_done;
            case drain_failed: return fail_wait(port, watch_of(port), port_drain_failed, std::strerror(errno));
            case slice_over: break;
            }
        }
    }
    end_wait(port, watch_of(port));
    for (;;) {
        if (tcdrain(fd) == 0) return port_write_done;
        if (errno != EINTR) return fail_wait(port, watch_of(port), port_drain_failed, std::strerror(errno));
    }
}

void serial_discard_output(PortConnection& port) { discard_output(port); }

void serial_close(PortConnection& port) {
    open_port_fd = -1;
    release(fd_of(port));
    delete &serial_of(port);
}

// What the adapter may still hold once the driver has passed everything on
// (serial/adapter_tail.h): the port stays open while the line needs for it.
long long serial_let_adapter_finish(PortConnection& port, long long unconfirmed_bytes) {
#ifdef __linux__
    const AdapterPlatform platform = platform_linux;
#else
    const AdapterPlatform platform = platform_other_posix;
#endif
    const long long linger = adapter_linger_ms(platform, serial_of(port).adapter, unconfirmed_bytes);
    pause_ms(linger);
    return linger;
}

// The drain waits for the line itself.
long long serial_line_time_left_ms(PortConnection&) { return 0; }

// A file cut short must not go on out after we have died: what the driver
// queues would otherwise go out on close, or keep us in the close for the
// driver's closing wait (30 s on Linux) while the device holds the line.
void serial_release_on_signal() {
    const int fd = open_port_fd;
    if (fd >= 0) {
        tcflush(fd, TCOFLUSH);
        ioctl(fd, TIOCNXCL);
    }
}

const PortBackend serial_backend = {
    serial_write_byte,  serial_output_queued,     serial_read_byte,           serial_purge_input,
    serial_purge_input, serial_drain_output,      serial_line_time_left_ms,   serial_let_adapter_finish,
    serial_discard_output, serial_close,          serial_release_on_signal,
};

}  // namespace

bool serial_port_open(PortConnection& port, const char* name, PortProfile profile, const SerialPortInfo& adapter) {
    release_on_signal_through(serial_backend);

    // O_NOCTTY: the port must not become our controlling terminal (a hang-up
    // would then kill us with SIGHUP). O_NONBLOCK: without it the open can
    // wait forever for carrier detect on a real adapter.
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_open(port, name, errno);
    if (fd >= FD_SETSIZE) {
        close(fd);
        return fail(port, port_too_many_files);
    }

    // Exclusive use, as on Windows: flock keeps out other well-behaved serial
    // programs, TIOCEXCL keeps out any later open() by an unprivileged user.
    // Only a lock held by someone else means the port is in use; a file
    // system or device that cannot lock at all is used without the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail_in_use(port, fd, other_holders(fd));
    if (!isatty(fd)) {
        close(fd);
        return fail(port, port_not_serial);
    }
    // Neither keeps out a program that had the port open before us, and
    // which would read the device's answers (a terminal, a modem prober):
    // look for one, once per open, before anything is sent.
    std::vector<PortHolder> holders = other_holders(fd);
    if (!holders.empty()) return fail_in_use(port, fd, std::move(holders));
    ioctl(fd, TIOCEXCL);
    open_port_fd = fd;
    SerialPort* serial = new SerialPort;
    serial->fd = fd;
    serial->adapter = adapter;
    port.state = serial;

    // Without a time limit or reports of a wait, writes simply block while
    // the device holds the line. With either, writes stay non-blocking and
    // we wait with select() only when the driver's buffer is full: one write
    // per byte otherwise.
    if (port.write_timeout_ms == 0 && port.wait_report_ms == 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }

    if (!configure_line(port, profile)) {
        open_port_fd = -1;
        release(fd);
        delete serial;
        port.state = nullptr;
        return false;
    }
    port.backend = &serial_backend;
    return true;
}

std::string settings_reset_command(const std::string&) { return ""; }

