#include "cli/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cli/progress.h"
#include "link/port.h"

namespace {

// The interruption notice, written before the handler may read it.
char interruption_notice[1024];
std::size_t interruption_notice_length = 0;
volatile std::sig_atomic_t interruption_notice_ready = 0;

void write_to_stderr(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// What was queued for the port goes first, then the words: a reader of
// stderr that is slow must not give the rest of the file time to go out.
void on_fatal_signal(int signal_number) {
    port_release_on_signal();
    if (progress_line_drawn) write_to_stderr("\n", 1);
    if (interruption_notice_ready) write_to_stderr(interruption_notice, interruption_notice_length);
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

std::FILE* open_input_file(const std::string& name) { return std::fopen(name.c_str(), "rb"); }

const char* help_switch() { return nullptr; }

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void print_text(std::FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
}

void make_binary(std::FILE*) {}

bool is_directory(std::FILE* input) {
    struct stat info {};
    return fstat(fileno(input), &info) == 0 && S_ISDIR(info.st_mode);
}

long long file_size(std::FILE* input) {
    struct stat info {};
    if (fstat(fileno(input), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

FileFacts file_facts(std::FILE* input) {
    FileFacts facts;
    struct stat info {};
    if (fstat(fileno(input), &info) != 0 || !S_ISREG(info.st_mode)) return facts;
    facts.known = true;
    facts.size = static_cast<long long>(info.st_size);
#if defined(__APPLE__)
    const timespec& modified = info.st_mtimespec;
#else
    const timespec& modified = info.st_mtim;
#endif
    facts.modified = static_cast<unsigned long long>(modified.tv_sec) * 1000000000ULL +
                     static_cast<unsigned long long>(modified.tv_nsec);
    return facts;
}

void prepare_interruption_notice(const std::string& line) {
    if (interruption_notice_ready) return;
    interruption_notice_length = std::min(line.size(), sizeof interruption_notice);
    std::memcpy(interruption_notice, line.data(), interruption_notice_length);
    interruption_notice_ready = 1;
}

bool started_from_explorer() { return false; }

void wait_for_enter() {}
