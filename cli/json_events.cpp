#include "cli/json_events.h"

#include <csignal>
#include <cstring>

#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/messages.h"
#include "discovery/usb_identity.h"
#include "discovery/usb_socket.h"

std::atomic<long long> json_bytes_sent{0};

namespace {

void event_begin(JsonLine& line, const char* event) {
    json_begin(line);
    json_integer(line, "schema", json_schema_version);
    json_string(line, "event", event);
}

// Every end event's fields before the numbers, in the order the handler's
// prepared one has them.
std::string end_head(const std::string& program, const char* word, const std::string& message,
                     const std::string& sha256) {
    JsonLine line;
    event_begin(line, "end");
    json_string(line, "program", program);
    json_string(line, "outcome", word);
    json_string(line, "message", message);
    if (sha256.empty()) {
        json_null(line, "sha256");
    } else {
        json_string(line, "sha256", sha256);
    }
    return line.text;
}

// Digits of a number, async-signal-safe; false when they do not fit.
bool append_integer(char* out, std::size_t room, std::size_t& at, long long value) {
    char digits[24];
    std::size_t count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (at + count + (negative ? 1 : 0) > room) return false;
    if (negative) out[at++] = '-';
    while (count > 0) out[at++] = digits[--count];
    return true;
}

bool append_text(char* out, std::size_t room, std::size_t& at, const char* text, std::size_t length) {
    if (at + length > room) return false;
    std::memcpy(out + at, text, length);
    at += length;
    return true;
}

bool append_text(char* out, std::size_t room, std::size_t& at, const char* text) {
    return append_text(out, room, at, text, std::strlen(text));
}

// A line prepared for a handler: two heads, of which the handler reads the
// one `current` names while the other is rewritten.
constexpr std::size_t prepared_room = 8192;
struct PreparedLine {
    char heads[2][prepared_room];
    std::size_t lengths[2] = {0, 0};
    char line_end[4] = "\n";
    long long started_ms = 0;
    volatile std::sig_atomic_t current = -1;
};
PreparedLine prepared_end;
PreparedLine prepared_record;

void prepare(PreparedLine& line, const std::string& head, long long started_ms, const char* line_end) {
    const int next = line.current == 0 ? 1 : 0;
    std::memcpy(line.heads[next], head.data(), head.size());
    line.lengths[next] = head.size();
    std::strncpy(line.line_end, line_end, sizeof line.line_end - 1);
    line.started_ms = started_ms;
    line.current = next;
}

std::size_t fill(const PreparedLine& line, char* out, std::size_t room, long long status, long long now_ms) {
    const int current = line.current;
    if (current < 0) return 0;
    return format_end_tail(out, room, line.heads[current], line.lengths[current], status,
                           json_bytes_sent.load(std::memory_order_relaxed), now_ms - line.started_ms, line.line_end);
}

void nullable_string(JsonLine& line, const char* key, const std::string& value) {
    if (value.empty()) {
        json_null(line, key);
    } else {
        json_string(line, key, value);
    }
}

// A file's size, or null when it has none (standard input).
void nullable_size(JsonLine& line, const char* key, long long size) {
    if (size >= 0) {
        json_integer(line, key, size);
    } else {
        json_null(line, key);
    }
}

std::string record_head(const LogRecord& record, const char* word, const std::string& message,
                        const std::string& sent_sha256) {
    JsonLine line;
    json_begin(line);
    json_integer(line, "schema", json_schema_version);
    json_string(line, "time", record.time);
    json_string(line, "host", record.host);
    json_string(line, "program", record.program);
    json_string(line, "version", record.version);
    json_string(line, "port", record.port);
    json_string(line, "resolved_port", record.resolved_port);
    nullable_string(line, "identity", record.identity);
    json_string(line, "file", record.file);
    nullable_size(line, "size", record.size);
    nullable_string(line, "sha256", record.sha256);
    json_string(line, "outcome", word);
    json_string(line, "message", message);
    nullable_string(line, "sent_sha256", sent_sha256);
    return line.text;
}

}  // namespace

std::string json_start_event(const JsonStart& start) {
    JsonLine line;
    event_begin(line, "start");
    json_string(line, "program", start.program);
    json_string(line, "version", start.version);
    json_string(line, "port", start.port);
    json_string(line, "resolved_port", start.resolved_port);
    json_string(line, "file", start.file);
    nullable_size(line, "size", start.size);
    nullable_string(line, "sha256", start.sha256);
    return json_end(line);
}

std::string json_progress_event(const ProgressFacts& facts) {
    JsonLine line;
    event_begin(line, "progress");
    json_integer(line, "sent", facts.gone);
    if (facts.total >= 0) {
        json_integer(line, "total", facts.total);
    } else {
        json_null(line, "total");
    }
    if (facts.rate >= 0) {
        json_number(line, "rate", facts.rate, 1);
    } else {
        json_null(line, "rate");
    }
    if (facts.seconds_left >= 0) {
        json_number(line, "seconds_left", facts.seconds_left, 0);
    } else {
        json_null(line, "seconds_left");
    }
    json_number(line, "held_seconds", static_cast<double>(facts.held_ms) / 1000, 1);
    if (facts.block > 0) {
        json_integer(line, "block", facts.block);
        if (facts.blocks > 0) {
            json_integer(line, "blocks", facts.blocks);
        } else {
            json_null(line, "blocks");
        }
        json_bool(line, "awaiting_acknowledgement", facts.waiting);
    }
    return json_end(line);
}

std::string json_block_event(long long block, long long bytes_sent) {
    JsonLine line;
    event_begin(line, "block");
    json_integer(line, "block", block);
    json_integer(line, "sent", bytes_sent);
    return json_end(line);
}

std::string json_end_event(const JsonEnd& end, const char* line_end) {
    const std::string head = end_head(end.program, end.word, end.message, end.sha256);
    std::string out(head.size() + 128, '\0');
    const std::size_t length = format_end_tail(&out[0], out.size(), head.data(), head.size(), end.status,
                                               end.bytes_sent, end.elapsed_ms, line_end);
    out.resize(length);
    return out;
}

std::size_t format_end_tail(char* out, std::size_t room, const char* head, std::size_t head_length, long long status,
                            long long bytes_sent, long long elapsed_ms, const char* line_end) {
    std::size_t at = 0;
    if (elapsed_ms < 0) elapsed_ms = 0;
    const long long thousandths = elapsed_ms % 1000;
    const bool fits = append_text(out, room, at, head, head_length) && append_text(out, room, at, ",\"status\":") &&
                      append_integer(out, room, at, status) && append_text(out, room, at, ",\"bytes_sent\":") &&
                      append_integer(out, room, at, bytes_sent) && append_text(out, room, at, ",\"seconds\":") &&
                      append_integer(out, room, at, elapsed_ms / 1000) && append_text(out, room, at, ".") &&
                      append_text(out, room, at, thousandths < 100 ? (thousandths < 10 ? "00" : "0") : "") &&
                      append_integer(out, room, at, thousandths) && append_text(out, room, at, "}") &&
                      append_text(out, room, at, line_end);
    return fits ? at : 0;
}

void prepare_interrupted_end(const std::string& program, const std::string& message, long long started_ms,
                             const char* line_end) {
    std::string head = end_head(program, interrupted_word, message, "");
    // A message too long for the room (a very long port name) is left out
    // rather than cut: the line must stay JSON.
    if (head.size() + 128 > prepared_room) head = end_head(program, interrupted_word, "", "");
    prepare(prepared_end, head, started_ms, line_end);
}

std::size_t interrupted_end_event(char* out, std::size_t room, long long status, long long now_ms) {
    return fill(prepared_end, out, room, status, now_ms);
}

std::string json_port_list(const std::vector<SerialPortInfo>& ports,
                           const std::vector<AdapterWithoutPort>& without_port) {
    std::string list = "[";
    for (const SerialPortInfo& port : ports) {
        JsonLine line;
        json_begin(line);
        json_string(line, "name", port.name);
        json_string(line, "description", port.description);
        json_bool(line, "usb", port.usb);
        if (port.usb) {
            json_string(line, "identity", usb_port_name(port.identity));
            json_string(line, "vendor", port.identity.vendor);
            json_string(line, "product", port.identity.product);
            nullable_string(line, "serial", port.identity.serial);
            nullable_string(line, "maker", port.maker);
        } else {
            json_null(line, "identity");
        }
        nullable_string(line, "by_id", port.stable_name);
        nullable_string(line, "location", port.location.empty() ? "" : socket_port_name(port.location));
        if (list.size() > 1) list += ',';
        list += json_end(line, "");
    }
    list += ']';
    JsonLine document;
    json_begin(document);
    json_integer(document, "schema", json_schema_version);
    json_raw(document, "ports", list);
    if (!without_port.empty()) {
        std::string adapters = "[";
        for (const AdapterWithoutPort& adapter : without_port) {
            JsonLine line;
            json_begin(line);
            json_string(line, "identity", usb_port_name(adapter.identity));
            json_string(line, "vendor", adapter.identity.vendor);
            json_string(line, "product", adapter.identity.product);
            nullable_string(line, "serial", adapter.identity.serial);
            nullable_string(line, "maker", adapter.maker);
            nullable_string(line, "port", adapter.port_name);
            if (adapter.problem == adapter_device_problem) {
                json_string(line, "problem", "device_problem");
                json_integer(line, "problem_code", static_cast<long long>(adapter.problem_code));
                json_null(line, "kernel_module");
            } else {
                json_string(line, "problem", "no_driver_bound");
                json_null(line, "problem_code");
                nullable_string(line, "kernel_module", adapter.kernel_module);
            }
            json_string(line, "reason", adapter_problem_words(adapter));
            if (adapters.size() > 1) adapters += ',';
            adapters += json_end(line, "");
        }
        adapters += ']';
        json_raw(document, "adapters_without_port", adapters);
    }
    return json_end(document);
}

std::string log_record(const LogRecord& record, const JsonEnd& end) {
    const std::string head = record_head(record, end.word, end.message, end.sha256);
    std::string out(head.size() + 128, '\0');
    out.resize(format_end_tail(&out[0], out.size(), head.data(), head.size(), end.status, end.bytes_sent,
                               end.elapsed_ms, "\n"));
    return out;
}

void prepare_interrupted_record(const LogRecord& record, const std::string& message, long long started_ms) {
    std::string head = record_head(record, interrupted_word, message, "");
    if (head.size() + 128 > prepared_room) head = record_head(record, interrupted_word, "", "");
    // Names too long even without the message: no record beats a cut one.
    if (head.size() + 128 > prepared_room) return;
    prepare(prepared_record, head, started_ms, "\n");
}

std::size_t interrupted_record(char* out, std::size_t room, long long status, long long now_ms) {
    return fill(prepared_record, out, room, status, now_ms);
}
