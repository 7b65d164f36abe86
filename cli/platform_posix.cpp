#include "cli/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/backlog.h"
#include "cli/json_events.h"
#include "cli/progress.h"
#include "port/clock.h"
#include "port/port.h"

namespace {

// How a standard stream is written without waiting for its reader.
// O_NONBLOCK is no way: it belongs to the open file description, which
// the shell, the reader's other writers and whoever runs after us share.
enum StreamKind {
    stream_unknown,
    stream_file,    // a regular file: never waits for a reader, written whole
    stream_socket,  // send() with MSG_DONTWAIT, for this call only
    stream_polled   // a pipe, a terminal, a device: poll() says when it takes more
};

StreamKind stream_kinds[2] = {stream_unknown, stream_unknown};

int descriptor_of(StandardStream stream) { return stream == standard_output ? STDOUT_FILENO : STDERR_FILENO; }

StreamKind kind_of(StandardStream stream) {
    StreamKind& kind = stream_kinds[stream == standard_output ? 0 : 1];
    if (kind == stream_unknown) {
        struct stat info {};
        const bool known = fstat(descriptor_of(stream), &info) == 0;
        kind = known && S_ISREG(info.st_mode) ? stream_file : known && S_ISSOCK(info.st_mode) ? stream_socket
                                                                                                : stream_polled;
    }
    return kind;
}

// At most PIPE_BUF bytes, ending with a whole line where one fits. Once
// poll() says a pipe takes more, a write of up to PIPE_BUF bytes does not
// wait (Linux keeps a whole page free then), and goes in whole or not at
// all, so the reader never gets half a line from us. A terminal says so
// only while it is not stopped (Ctrl-S) and its reader is reading.
std::size_t piece_length(const char* text, std::size_t length) {
    if (length <= PIPE_BUF) return length;
    std::size_t piece = PIPE_BUF;
    while (piece > 0 && text[piece - 1] != '\n') --piece;
    return piece > 0 ? piece : PIPE_BUF;
}


// The interruption notice, written before the handler may read it.
char interruption_notice[1024];
std::size_t interruption_notice_length = 0;
volatile std::sig_atomic_t interruption_notice_ready = 0;

// Like every other write of ours, never held by the reader for long: a
// terminal stopped with Ctrl-S would otherwise keep a dying program alive.
// poll() and write() are async-signal-safe; a regular file is always ready.
void write_to(int fd, const char* text, std::size_t length) {
    constexpr int longest_wait_ms = 1000;
    while (length > 0) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, longest_wait_ms) <= 0 || !(ready.revents & POLLOUT)) return;
        const ssize_t written = write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void write_to_stderr(const char* text, std::size_t length) { write_to(STDERR_FILENO, text, length); }

// What was queued for the port goes first, then the words: a reader of
// stderr that is slow must not give the rest of the file time to go out.
void on_fatal_signal(int signal_number) {
    port_release_on_signal();
    if (progress_line_drawn) write_to_stderr("\n", 1);
    if (interruption_notice_ready) write_to_stderr(interruption_notice, interruption_notice_length);
    // --log: the record, before anything that may wait for a reader.
    char end_event[9216];
    const std::size_t record_length = interrupted_record(end_event, sizeof end_event, 128 + signal_number, monotonic_ms());
    if (record_length > 0) append_run_log(end_event, record_length);
    // --json: the end event, as the shell will see the status (128 + the signal).
    const std::size_t end_length = interrupted_end_event(end_event, sizeof end_event, 128 + signal_number, monotonic_ms());
    if (end_length > 0) {
        if (standard_output_mid_line) write_to(STDOUT_FILENO, "\n", 1);
        write_to(STDOUT_FILENO, end_event, end_length);
    }
    // Die of the same signal, so that the shell and scripts see it.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

void prepare_process() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            // The lowest free number is this one.
            if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) _exit(127);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal that was ignored when we started (nohup, a background
        // job) stays ignored.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
}

char** command_line_arguments(int&, char** argv) { return argv; }

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

const char* help_switch() { return nullptr; }

const char* licence_file_name() { return "LICENSE"; }

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int terminal_columns(std::FILE* stream) {
    winsize size{};
    return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void print_text(std::FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (!backlogs_started()) {
        std::vfprintf(stream, format, arguments);
        va_end(arguments);
        return;
    }
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length > 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        backlog_add_message(stream == stdout ? standard_output : standard_error,
                            std::string(text.data(), static_cast<std::size_t>(length)));
    }
    va_end(arguments);
}

long write_without_waiting(StandardStream stream, const char* text, std::size_t length) {
    const int fd = descriptor_of(stream);
    switch (kind_of(stream)) {
    case stream_file: {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = write(fd, text + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return done > 0 ? static_cast<long>(done) : -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<long>(done);
    }
    case stream_socket: {
        const ssize_t n = send(fd, text, piece_length(text, length), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    case stream_unknown:
    case stream_polled:
        break;
    }
    pollfd ready{fd, POLLOUT, 0};
    const int polled = poll(&ready, 1, 0);
    if (polled < 0) return errno == EINTR ? 0 : -1;
    if (polled == 0) return 0;
    // POLLERR or POLLHUP: the write below says what is wrong.
    const ssize_t n = write(fd, text, piece_length(text, length));
    if (n >= 0) return static_cast<long>(n);
    // Someone else's O_NONBLOCK on the shared description: no room after all.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool wait_for_stream(StandardStream stream, int ms) {
    if (kind_of(stream) == stream_file) return true;
    pollfd ready{descriptor_of(stream), POLLOUT, 0};
    return poll(&ready, 1, ms) > 0;
}

void transfer_output_begins() {}

void transfer_output_ends() {}

void prepare_interruption_notice(const std::string& line) {
    if (interruption_notice_ready) return;
    interruption_notice_length = std::min(line.size(), sizeof interruption_notice);
    std::memcpy(interruption_notice, line.data(), interruption_notice_length);
    interruption_notice_ready = 1;
}

const char* raw_line_end() { return "\n"; }

namespace {
int run_log = -1;
}  // namespace

bool open_run_log(const std::string& name, std::string& reason) {
    // O_APPEND: the kernel moves to the end and writes in one step, for
    // every writer of the file at once; O_CLOEXEC: no child keeps it.
    run_log = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (run_log < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(run_log, &info) == 0 && S_ISDIR(info.st_mode)) {
        reason = std::strerror(EISDIR);
        return false;
    }
    return true;
}

bool append_run_log(const char* text, std::size_t length) {
    if (run_log < 0) return false;
    ssize_t written = 0;
    do {
        written = write(run_log, text, length);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(length);
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool started_from_explorer() { return false; }

void wait_for_enter() {}
