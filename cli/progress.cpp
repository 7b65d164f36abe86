#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "cli/backlog.h"
#include "cli/platform.h"
#include "wire/nibble.h"

volatile std::sig_atomic_t progress_line_drawn = 0;

namespace {

using Clock = Progress::Clock;
constexpr auto redraw_interval = std::chrono::milliseconds(250);
// After a drawing the terminal could not take: it is not asked again sooner.
constexpr auto stalled_redraw_interval = std::chrono::milliseconds(1000);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string amount(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    }
    return text;
}

std::string duration(double seconds) {
    const long long whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

long long wire_written(const Progress& progress) { return 2 * progress.sent + (progress.terminator_written ? 1 : 0); }

// Wire bytes written and not yet on the line: what the driver says it
// holds, and at least what the line cannot have carried since the port was
// opened (a pseudo-terminal, or a server on the network, tells nothing of
// the buffers on the way).
long long still_queued(const Progress& progress, long driver_queued, double elapsed_s) {
    const long long written = wire_written(progress);
    const long long uncarried = written - static_cast<long long>(elapsed_s * line_wire_bytes_per_second);
    return std::clamp(std::max<long long>(driver_queued, uncarried), 0LL, written);
}

// pelkron2: what the acknowledgements still to come will cost beyond the
// line's time, if they take what the earlier ones took.
double acknowledgements_left_s(const Progress& progress, Clock::time_point now) {
    if (progress.acknowledged == 0 || progress.blocks == 0) return 0;
    const double each = progress.acknowledgement_s / static_cast<double>(progress.acknowledged);
    double left = each * static_cast<double>(progress.blocks - progress.acknowledged);
    if (progress.waiting) left -= std::clamp(seconds(now - progress.wait_started) - progress.wait_line_s, 0.0, each);
    return std::max(left, 0.0);
}

// False when the terminal could not take a redrawing now (stopped with
// Ctrl-S, a console with a selection in it): it must not hold the transfer
// up, so the drawing is left out, and the next one replaces it anyway.
// The last drawing, with its line end, is a message at the end
// (cli/backlog.h).
bool draw(Progress& progress, const std::string& text, const char* end) {
    // Spaces over whatever the last line had beyond this one: a plain
    // carriage return works on every console.
    // Never beyond the window, which may have narrowed since.
    std::size_t cover = progress.drawn_length;
    if (progress.columns > 1) cover = std::min(cover, static_cast<std::size_t>(progress.columns - 1));
    std::string line = "\r" + text;
    if (text.size() < cover) line.append(cover - text.size(), ' ');
    line += end;
    if (!backlogs_started()) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    } else if (*end != '\0') {
        backlog_add_message(standard_error, line);
    } else if (!backlog_add_if_idle(standard_error, line)) {
        return false;
    }
    progress.drawn_length = text.size();
    return true;
}

}  // namespace

// What goes first when the window is narrow: the rate, then the totals the
// percentage already tells, then the wait's words, the block, the time
// left, the percentage; what holds the line up stays longest, and the bytes
// gone never go.
namespace {
enum StatusRank {
    rank_bytes_gone = 0,
    rank_rate,
    rank_block_total,
    rank_file_total,
    rank_waiting,
    rank_block,
    rank_time_left,
    rank_percent,
    rank_held
};
}  // namespace

std::string fit_status_line(const std::vector<StatusPart>& parts, int columns) {
    std::vector<bool> kept(parts.size(), true);
    const auto length = [&] {
        std::size_t total = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (kept[i]) total += parts[i].text.size();
        }
        return total;
    };
    const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
    while (columns > 0 && length() > limit) {
        std::size_t lowest = parts.size();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (kept[i] && parts[i].rank > 0 && (lowest == parts.size() || parts[i].rank < parts[lowest].rank)) {
                lowest = i;
            }
        }
        if (lowest == parts.size()) break;
        kept[lowest] = false;
    }
    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (kept[i]) line += parts[i].text;
    }
    if (columns > 0 && line.size() > limit) line.resize(limit);
    return line;
}

ProgressFacts progress_facts(const Progress& progress, long driver_queued, long long held_ms, Clock::time_point now) {
    ProgressFacts facts;
    const double elapsed = seconds(now - progress.started);
    const long long written = wire_written(progress);
    const long long queued = still_queued(progress, driver_queued, elapsed);
    const long long on_line = written - queued;

    // What has left the driver, as the driver counts it.
    facts.gone = std::min(progress.sent, (written - std::clamp<long long>(driver_queued, 0, written)) / 2);
    facts.total = progress.total;
    // Over the whole run, holds and acknowledgement waits included; never
    // above the line's speed, since `queued` holds back what the line
    // cannot have carried.
    const bool measured = elapsed >= 1 && on_line > 0;
    const double rate = measured ? std::min(line_wire_bytes_per_second, on_line / elapsed) : line_wire_bytes_per_second;
    if (measured) facts.rate = rate / 2;
    if (progress.total >= 0) {
        const long long to_write = 2 * (progress.total - progress.sent) + (progress.terminator_written ? 0 : 1);
        const double by_line = (to_write + queued) / line_wire_bytes_per_second + acknowledgements_left_s(progress, now);
        const double by_rate = (to_write + queued) / rate;
        facts.seconds_left = std::max(0.0, std::max(by_line, by_rate));
    }
    if (progress.block > 0) {
        // After the last block the count would run one past the end.
        facts.block = progress.blocks > 0 && progress.block > progress.blocks ? progress.blocks : progress.block;
        facts.blocks = progress.blocks;
        facts.waiting = progress.waiting;
    }
    facts.held_ms = held_ms;
    return facts;
}

std::string progress_text(const Progress& progress, long driver_queued, long long held_ms, Clock::time_point now,
                          int columns) {
    const ProgressFacts facts = progress_facts(progress, driver_queued, held_ms, now);
    std::vector<StatusPart> parts;
    parts.push_back({amount(static_cast<double>(facts.gone)), rank_bytes_gone});
    if (facts.total >= 0) {
        const long long percent = facts.total > 0 ? facts.gone * 100 / facts.total : 100;
        parts.push_back({" of " + amount(static_cast<double>(facts.total)), rank_file_total});
        parts.push_back({" (" + std::to_string(percent) + " %)", rank_percent});
    }
    if (facts.rate >= 0) parts.push_back({", " + amount(facts.rate) + "/s", rank_rate});
    if (facts.seconds_left > 0) parts.push_back({", " + duration(facts.seconds_left) + " left", rank_time_left});
    if (facts.block > 0) {
        parts.push_back({", block " + std::to_string(facts.block), rank_block});
        if (facts.blocks > 0) parts.push_back({" of " + std::to_string(facts.blocks), rank_block_total});
        if (facts.waiting) parts.push_back({", waiting for its acknowledgement", rank_waiting});
    }
    if (held_ms >= 1000) {
        // pelkron2's line has no flow control: nothing of the device holds it.
        parts.push_back({(progress.block > 0 ? ", the port has taken nothing for " : ", held by the device for ") +
                             std::to_string(held_ms / 1000) + " s",
                         rank_held});
    }
    return fit_status_line(parts, columns);
}

std::string summary_text(long long bytes, double seconds, const std::string& sha256) {
    char time_taken[32];
    if (seconds < 60) {
        std::snprintf(time_taken, sizeof time_taken, "%.1f s", seconds);
    } else {
        std::snprintf(time_taken, sizeof time_taken, "%s", duration(seconds).c_str());
    }
    return "sent " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " in " + time_taken + ", sha256 " +
           sha256;
}

void progress_start(Progress& progress, bool on, long long total, bool in_blocks) {
    progress = Progress{};
    progress.on = on;
    progress.total = total;
    progress.block = in_blocks ? 1 : 0;
    progress.blocks = in_blocks && total >= 0 ? (total + block_length - 1) / block_length : 0;
    progress.started = Clock::now();
    progress.drawn_at = progress.started;
    if (on) {
        progress.columns = terminal_columns(stderr);
        progress.stalled = !draw(progress, progress_text(progress, -1, 0, progress.started, progress.columns), "");
        if (!progress.stalled) progress_line_drawn = 1;
    }
}

namespace {

// The driver's queue as it counts it; once a failure has thrown the queue
// away, what it held then, which never left.
long driver_queue(PortConnection& port) {
    return port.queued_when_discarded >= 0 ? port.queued_when_discarded : port_output_queued(port);
}

}  // namespace

void progress_draw(Progress& progress, PortConnection& port, bool even_if_recent) {
    const Clock::time_point now = Clock::now();
    Clock::duration interval = even_if_recent ? Clock::duration::zero() : redraw_interval;
    if (progress.stalled) interval = stalled_redraw_interval;
    if (now - progress.drawn_at < interval) return;
    progress.drawn_at = now;
    progress.columns = terminal_columns(stderr);
    progress.stalled = !draw(progress, progress_text(progress, driver_queue(port), port.held_ms, now, progress.columns), "");
    if (!progress.stalled) progress_line_drawn = 1;
}

void progress_last_drawing(Progress& progress, PortConnection& port) {
    if (!progress.on) return;
    progress.stalled = false;  // the last figure is worth one more try
    progress_draw(progress, port, true);
}

void progress_draw_waiting(Progress& progress, const std::string& head, const std::string& reason) {
    progress.columns = terminal_columns(stderr);
    // The reason goes first; what is waited for stays, cut if need be.
    draw(progress, fit_status_line({{head, 0}, {": " + reason, 1}}, progress.columns), "");
}

void progress_clear_waiting(Progress& progress) {
    if (progress.drawn_length == 0) return;
    progress.columns = terminal_columns(stderr);
    draw(progress, "", "\r");
}

void progress_port_waits(Progress& progress, PortConnection& port) {
    if (progress.on) progress_draw(progress, port, true);
}

void progress_wait_begins(Progress& progress, PortConnection& port) {
    progress.waiting = true;
    if (!progress.on && !progress.measured) return;
    progress.wait_started = Clock::now();
    const double elapsed = seconds(progress.wait_started - progress.started);
    progress.wait_line_s = still_queued(progress, port_output_queued(port), elapsed) / line_wire_bytes_per_second;
    if (progress.on) progress_draw(progress, port, true);
}

void progress_acknowledged(Progress& progress) {
    progress.waiting = false;
    ++progress.block;
    if (!progress.on && !progress.measured) return;
    ++progress.acknowledged;
    progress.acknowledgement_s += std::max(seconds(Clock::now() - progress.wait_started) - progress.wait_line_s, 0.0);
}

void progress_make_room(Progress& progress) {
    if (!progress.on || progress.drawn_length == 0) return;
    backlog_add_line(standard_error, "\n", 1);
    progress.drawn_length = 0;
    progress_line_drawn = 0;
}

void progress_end(Progress& progress, const std::string& summary) {
    if (!progress.on) return;
    if (summary.empty()) {
        if (backlogs_started()) {
            backlog_add_message(standard_error, "\n");
        } else {
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    } else {
        draw(progress, summary, "\n");
    }
    progress_line_drawn = 0;
    progress.on = false;
}
