#include "cli/backlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "port/clock.h"

volatile std::sig_atomic_t standard_output_mid_line = 0;

namespace {

struct Backlog {
    std::size_t capacity;
    std::string text;       // text[head..] has not been written yet
    std::size_t head = 0;
    long long lines = 0;    // lines given, lost ones included
    long long written = 0;  // line ends written
    bool losing = false;    // a line was lost: every later one is lost too
    bool given_up = false;  // the wait at the end ran out
    int error = 0;
};

Backlog backlogs[2] = {{echo_backlog_bytes, {}}, {message_backlog_bytes, {}}};
bool started = false;

Backlog& of(StandardStream stream) { return backlogs[stream == standard_output ? 0 : 1]; }

std::size_t waiting(const Backlog& backlog) { return backlog.text.size() - backlog.head; }

void write_now(StandardStream stream) {
    Backlog& backlog = of(stream);
    while (backlog.error == 0 && waiting(backlog) > 0) {
        const long taken = write_without_waiting(stream, backlog.text.data() + backlog.head, waiting(backlog));
        if (taken < 0) {
            backlog.error = errno != 0 ? errno : EIO;
            // What could not be written must not come out later, half a
            // line in the middle of someone else's output.
            backlog.losing = true;
            break;
        }
        if (taken == 0) break;
        const auto begin = backlog.text.begin() + static_cast<std::ptrdiff_t>(backlog.head);
        backlog.written += std::count(begin, begin + taken, '\n');
        if (stream == standard_output) standard_output_mid_line = *(begin + (taken - 1)) != '\n';
        backlog.head += static_cast<std::size_t>(taken);
    }
    if (backlog.head == backlog.text.size()) {
        backlog.text.clear();
        backlog.head = 0;
    } else if (backlog.head >= backlog.capacity / 2) {
        // Written bytes at the front go once they are half the room, so the
        // text never grows beyond twice the capacity.
        backlog.text.erase(0, backlog.head);
        backlog.head = 0;
    }
}

}  // namespace

bool backlog_takes_line(std::size_t waiting, std::size_t length, std::size_t capacity, bool losing) {
    return !losing && length <= capacity && waiting <= capacity - length;
}

EndWait end_wait_step(std::size_t waiting, long long since_end_ms, long long since_taken_ms) {
    if (waiting == 0) return end_wait_over;
    if (since_end_ms >= reader_end_limit_ms || since_taken_ms >= reader_pause_limit_ms) return end_wait_given_up;
    return end_wait_goes_on;
}

void backlogs_start() {
    // Whatever the C library still holds goes first, while it may wait.
    std::fflush(stdout);
    std::fflush(stderr);
    started = true;
}

bool backlogs_started() { return started; }

void backlog_add_line(StandardStream stream, const char* text, std::size_t length) {
    Backlog& backlog = of(stream);
    ++backlog.lines;
    if (!backlog_takes_line(waiting(backlog), length, backlog.capacity, backlog.losing || backlog.error != 0)) {
        backlog.losing = true;
        return;
    }
    backlog.text.append(text, length);
    write_now(stream);
}

bool backlog_add_if_idle(StandardStream stream, const std::string& text) {
    Backlog& backlog = of(stream);
    write_now(stream);
    if (waiting(backlog) > 0 || backlog.error != 0) return false;
    backlog.text = text;
    backlog.head = 0;
    write_now(stream);
    return true;
}

void backlog_add_message(StandardStream stream, const std::string& text) {
    if (stream != standard_output) backlog_finish(standard_output);
    Backlog& backlog = of(stream);
    if (backlog.error != 0 || !backlog_takes_line(waiting(backlog), text.size(), backlog.capacity, false)) return;
    backlog.text += text;
    backlog_finish(stream);
}

void backlogs_write() {
    write_now(standard_output);
    write_now(standard_error);
}

void backlog_finish(StandardStream stream) {
    Backlog& backlog = of(stream);
    const long long began = monotonic_ms();
    long long taken_at = began;
    for (;;) {
        const std::size_t before = waiting(backlog);
        write_now(stream);
        const long long now = monotonic_ms();
        if (waiting(backlog) < before) taken_at = now;
        const EndWait step = backlog.given_up || backlog.error != 0
                                 ? (waiting(backlog) == 0 ? end_wait_over : end_wait_given_up)
                                 : end_wait_step(waiting(backlog), now - began, now - taken_at);
        if (step == end_wait_over) return;
        if (step == end_wait_given_up) {
            backlog.given_up = true;
            backlog.losing = true;
            return;
        }
        const long long left = std::min(reader_end_limit_ms - (now - began), reader_pause_limit_ms - (now - taken_at));
        wait_for_stream(stream, static_cast<int>(std::clamp(left, 1LL, 100LL)));
    }
}

BacklogLines backlog_lines(StandardStream stream) {
    const Backlog& backlog = of(stream);
    BacklogLines counted;
    counted.lines = backlog.lines;
    counted.missing = backlog.lines - backlog.written;
    counted.error = backlog.error;
    return counted;
}
