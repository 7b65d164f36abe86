// Network backend of the serial port: a port served by ser2net (or any
// RFC 2217 server) as rfc2217://HOST:PORT.
//
// Telnet carries the data both ways with 0xFF doubled, and the COM port
// option sets the remote line. Every setting is checked against the
// server's answer before a data byte is sent. Modem lines (DTR/RTS) are
// never asked for: ser2net on a pseudo-terminal does not answer those.
//
// Answers carry no number, so each is tied to its question: an answer
// counts only for a question of its kind that was asked, in full, before
// it arrived; the oldest such question takes it. Whatever has arrived is
// taken in before a question is asked, so that an answer that was waiting
// unread in the socket cannot count for it. Answers that match no question
// (late, repeated, never asked for) are read and ignored.
//
// How far the data has got is known from the server alone: it answers
// commands in the order it reads them, so the answer to a query (a
// "marker") sent after a data byte means the server has read that byte off
// the connection. A marker goes out every marker_interval bytes, and we
// never run more than `window` bytes ahead of the last one answered. That
// keeps what sits in the buffers on the way small, so that a held line
// shows as answers that stop coming, within seconds rather than after
// the server's socket buffer (128 KiB: 18 minutes at 1200 baud) has filled.
//
// A time limit on a remote port counts from when nothing has moved (no
// marker answered, the socket took nothing), and never ends before the
// remote line, at 120 bytes a second, could have sent everything the
// server has read and then the bytes before the next marker: the server
// may hold bytes that are fine but still queued, and one that reads no
// faster than its line answers the next marker only then.
//
// Whatever arrives is taken in at most one buffer at a time between two
// looks at the clock, so that a server that floods us cannot hold the
// program past any limit; what is kept from it is bounded (received data,
// one subnegotiation, a handful of questions). We also take in whatever
// has arrived at every marker, so the server is never blocked by output of
// its own that we leave unread.
//
// Data bytes are left to TCP to gather (one segment per byte costs twice
// the CPU); before anything that waits for the other side, whether the
// server's answer or the device's reply, what TCP holds back is pushed.
//
// rfc2217s:// is the same inside TLS (network/tls.h): every send, receive,
// wait and push goes through the TLS session instead of the socket, and a
// push seals a record. So that records are not sealed per marker, a wait
// for the window pushes only when no marker on its way can answer it, and a
// record is sealed at a marker once tls_batch_bytes are held back
// (rfc2217::push_before_confirmation). Never a fallback to clear text.
#include <algorithm>
#include <atomic>
#include <vector>

#include "network/address.h"
#include "network/network.h"
#include "network/rfc2217.h"
#include "network/socket.h"
#include "network/tls.h"
#include "port/backend.h"
#include "port/clock.h"
#include "port/line.h"

namespace {

struct RemotePort {
    std::intptr_t socket = -1;
    TlsSession* tls = nullptr;  // rfc2217s://: everything goes through it
    // After a time-out or a discard: the connection is reset, and nothing
    // more of ours goes out, not even TLS's close_notify.
    bool discarding = false;
    struct Question {
        enum Kind { setting, marker, purge, discard } kind;
        unsigned long long number;  // in the order asked
        unsigned char command;
        unsigned char subject;      // see rfc2217::subject_of
        unsigned long long position;  // marker: the data bytes handed over before it
        bool answered;
        std::vector<unsigned char> answer;  // setting: the value the server answered
    };

    rfc2217::Parser parser;
    std::vector<unsigned char> received;  // data bytes not yet read
    std::size_t read_at = 0;
    std::vector<unsigned char> turn_data;  // one turn's data and commands, reused
    std::vector<rfc2217::Event> turn_events;
    std::vector<Question> asked;           // questions not yet answered
    unsigned long long questions = 0;      // asked so far
    std::string address;                   // host:port, as the failures name the server
    bool data_held = false;                // data bytes sent since the last push
    bool closed_by_server = false;

    // Telnet options: what the server has agreed to, and what we refused.
    bool server_binary = false, client_binary = false, com_port = false;
    unsigned char refused[256] = {};
    std::vector<unsigned char> replies;  // refusals not yet sent

    // How far the data has got, in data bytes.
    unsigned long long handed = 0;     // to TCP
    unsigned long long marked = 0;     // before the last marker
    unsigned long long confirmed = 0;  // read by the server: before the last marker it answered
    unsigned long long pushed = 0;     // handed before the last push
    unsigned long long pushed_marker = 0;  // where the last marker pushed stood
    // In the clear, what the server sent first during set-up, as far as the
    // start of a TLS record: a TLS port answers our telnet negotiation with
    // an alert, or closes without a byte.
    unsigned char first_bytes[3] = {};
    std::size_t first_bytes_seen = 0;
    // The earliest moment (monotonic_ms) the remote line can have sent all
    // that the server has read, and when the data last moved.
    long long line_free_at = 0;
    long long moved_at = 0;
};

using namespace rfc2217;
using Question = RemotePort::Question;

RemotePort& remote_of(PortConnection& port) { return *static_cast<RemotePort*>(port.state); }
const RemotePort& remote_of(const PortConnection& port) { return *static_cast<const RemotePort*>(port.state); }

// The connection's calls: through the TLS session for rfc2217s://, on the
// socket for rfc2217://. Both keep net_'s conventions.
long link_send(RemotePort& remote, const unsigned char* data, std::size_t size) {
    return remote.tls ? tls_send(remote.tls, data, size) : net_send(remote.socket, data, size);
}
long link_receive(RemotePort& remote, unsigned char* data, std::size_t size) {
    return remote.tls ? tls_receive(remote.tls, data, size) : net_receive(remote.socket, data, size);
}
NetWait link_wait(RemotePort& remote, bool want_write, int timeout_ms, bool& readable) {
    return remote.tls ? tls_wait(remote.tls, want_write, timeout_ms, readable)
                      : net_wait(remote.socket, want_write, timeout_ms, readable);
}
bool link_push(RemotePort& remote) { return remote.tls ? tls_push(remote.tls) : net_push(remote.socket); }
std::string link_error(const RemotePort& remote) {
    return remote.tls ? tls_failure(remote.tls).detail : net_last_error();
}

// A failure during set-up that names the server.
bool fail_with_server(PortConnection& port, PortProblem problem, NetworkReason reason, int seconds = 0) {
    fail(port, problem);
    port.failure.network = reason;
    port.failure.address = remote_of(port).address;
    port.failure.seconds = seconds;
    return false;
}

constexpr int connect_timeout_ms = 5000;
constexpr int answer_timeout_ms = 5000;
// How long a setting that a server may leave unanswered is waited for once
// the others are answered: a server that answers it does so right after
// them (it reads the questions in order), whatever the network's delay.
constexpr int unanswered_grace_ms = 300;
// Longer than ser2net gathers what the device sends before passing it on:
// two character times, at most 20 ms, unless configured otherwise.
constexpr int server_gathering_ms = 100;
constexpr std::size_t received_limit = 1 << 20;  // what the stream sender never reads, at most
constexpr std::size_t turn_bytes = 4096;         // taken in between two looks at the clock
constexpr unsigned long long marker_interval = 128;  // about a second of the line
constexpr unsigned long long window = 1024;      // 8.5 s of the line at 1200 baud
constexpr std::size_t most_purges_asked = 8;
constexpr std::size_t longest_server_words = 120;

// What a run that ends without its terminator asks of the server: throw
// away what you hold for the device; and the server's answer. Ready before
// any signal can need them.
constexpr unsigned char discard_command[] = {iac, sb, option_com_port, purge_data, purge_transmit, iac, se};
constexpr unsigned char discard_answer[] = {iac, sb, option_com_port, purge_data + server_offset, purge_transmit,
                                            iac, se};
// How long a signal's handler waits for that answer.
constexpr int discard_answer_wait_ms = 1000;

// The open connection, for a fatal signal's handler (or Ctrl-C's thread).
std::atomic<std::intptr_t> socket_for_signal{-1};
// Inside TLS a handler can only reset the connection: sealing the purge
// takes the TLS library, which is not async-signal-safe, and the purge in
// clear text would break the session (and never be read as a purge).
std::atomic<bool> purge_from_signal{true};
static_assert(std::atomic<std::intptr_t>::is_always_lock_free, "a signal handler may only use lock-free atomics");

long long line_time_ms(unsigned long long bytes) {
    return static_cast<long long>((bytes * 1000 + line_bytes_per_second - 1) / line_bytes_per_second);
}

// When a wait for the data to move gives up (monotonic_ms), or -1 for never:
// the write time-out after the last movement, and not before the line has
// had time for everything the server has read, and then for the bytes
// before the next marker: a server that reads no faster than its line
// answers that marker only then.
long long give_up_at(const PortConnection& port) {
    if (port.write_timeout_ms <= 0) return -1;
    const RemotePort& remote = remote_of(port);
    unsigned long long next_marker = remote.confirmed;
    for (const Question& q : remote.asked) {
        if (q.kind == Question::marker) {
            next_marker = q.position;
            break;
        }
    }
    return std::max(remote.moved_at, remote.line_free_at) + line_time_ms(next_marker - remote.confirmed) +
           port.write_timeout_ms;
}

void keep_data(RemotePort& remote, const unsigned char* bytes, std::size_t size) {
    if (size == 0) return;
    if (remote.read_at > 0 && remote.read_at == remote.received.size()) {
        remote.received.clear();
        remote.read_at = 0;
    }
    // Past the limit the newest bytes are dropped, as a full driver buffer does.
    const std::size_t room = received_limit - std::min(received_limit, remote.received.size() - remote.read_at);
    remote.received.insert(remote.received.end(), bytes, bytes + std::min(room, size));
}

// An answer to a COM port command: the oldest question it can answer takes it.
void take_answer(RemotePort& remote, unsigned char command, std::vector<unsigned char> value) {
    const unsigned char subject = subject_of(command, value);
    const auto question = std::find_if(remote.asked.begin(), remote.asked.end(), [&](const Question& q) {
        return !q.answered && q.command == command && q.subject == subject;
    });
    if (question == remote.asked.end()) return;  // late, repeated, or never asked for
    switch (question->kind) {
    case Question::setting:
        question->answered = true;
        question->answer = std::move(value);
        break;
    case Question::marker: {
        // The server has read everything before this marker, and so
        // everything before the markers asked earlier. Its line cannot
        // send those bytes faster than 120 a second from now.
        if (question->position > remote.confirmed) {
            const long long now = monotonic_ms();
            const unsigned long long read = question->position - remote.confirmed;
            remote.line_free_at = std::max(remote.line_free_at, now) + line_time_ms(read);
            remote.confirmed = question->position;
            remote.moved_at = now;
        }
        const unsigned long long number = question->number;
        remote.asked.erase(std::remove_if(remote.asked.begin(), remote.asked.end(),
                                          [number](const Question& q) {
                                              return q.kind == Question::marker && q.number <= number;
                                          }),
                           remote.asked.end());
        break;
    }
    case Question::purge:
        // Everything that came before the answer is thrown away: bytes the
        // server had sent on their way to us before it purged count as
        // little as those it purged.
        remote.received.clear();
        remote.read_at = 0;
        remote.asked.erase(question);
        break;
    case Question::discard:
        remote.asked.erase(question);
        break;
    }
}

// Answers the server's telnet negotiation and takes its answers. Returns
// false when the server turns off what the transfer needs.
bool handle(PortConnection& port, const Event& event) {
    RemotePort& remote = remote_of(port);
    if (event.verb == do_) {
        if (event.option == option_binary) {
            remote.client_binary = true;
        } else if (event.option == option_com_port) {
            remote.com_port = true;
        } else if (!(remote.refused[event.option] & 1)) {
            remote.refused[event.option] |= 1;
            append_negotiation(remote.replies, wont, event.option);
        }
    } else if (event.verb == will) {
        if (event.option == option_binary) {
            remote.server_binary = true;
        } else if (!(remote.refused[event.option] & 2)) {
            remote.refused[event.option] |= 2;
            append_negotiation(remote.replies, dont, event.option);
        }
    } else if (event.verb == dont || event.verb == wont) {
        if (event.option == option_com_port && event.verb == dont) {
            return fail_with_server(port, port_not_rfc2217, network_refuses_com_port);
        }
        if (event.option == option_binary) {
            return fail_with_server(port, port_not_rfc2217, network_refuses_binary);
        }
    } else if (event.verb == sb && event.option == option_com_port && !event.payload.empty() &&
               event.payload[0] >= server_offset) {
        take_answer(remote, static_cast<unsigned char>(event.payload[0] - server_offset),
                    std::vector<unsigned char>(event.payload.begin() + 1, event.payload.end()));
    }
    return true;
}

// Takes in at most one buffer's worth of what has arrived, in order: data,
// negotiation, answers; `nothing_more` tells whether nothing was there.
// Returns false when the connection is gone or the server broke the
// protocol.
bool take_in(PortConnection& port, bool* nothing_more = nullptr) {
    RemotePort& remote = remote_of(port);
    unsigned char chunk[turn_bytes];
    const long n = link_receive(remote, chunk, sizeof chunk);
    if (nothing_more) *nothing_more = n == -2;
    if (n == -2) return true;
    if (n == 0 || n == -3) {
        remote.closed_by_server = true;
        return n == 0 ? fail_because(port, port_gone, cause_server_closed) : fail(port, port_gone, link_error(remote));
    }
    if (n < 0) return fail(port, port_gone, link_error(remote));
    for (long i = 0; i < n && remote.first_bytes_seen < sizeof remote.first_bytes; ++i) {
        remote.first_bytes[remote.first_bytes_seen++] = chunk[i];
    }
    remote.turn_data.clear();
    remote.turn_events.clear();
    if (!parse(remote.parser, chunk, static_cast<std::size_t>(n), remote.turn_data, remote.turn_events)) {
        return fail(port, port_bad_answer);
    }
    std::size_t kept = 0;
    for (const Event& event : remote.turn_events) {
        keep_data(remote, remote.turn_data.data() + kept, event.data_before - kept);
        kept = event.data_before;
        if (!handle(port, event)) return false;
    }
    keep_data(remote, remote.turn_data.data() + kept, remote.turn_data.size() - kept);
    return true;
}

enum Turn { turn_failed, turn_quiet, turn_ready };

// Takes in everything that has arrived, one buffer at a time with a look at
// the clock between two: a server that keeps sending holds us no longer
// than `until` (monotonic_ms; negative: no limit), as in any wait.
Turn take_in_everything(PortConnection& port, long long until) {
    for (;;) {
        bool nothing_more = false;
        if (!take_in(port, &nothing_more)) return turn_failed;
        if (nothing_more) return turn_ready;
        if (until >= 0 && monotonic_ms() >= until) return turn_quiet;
    }
}

// One turn: waits until something arrives, or (want_write) until there is
// room to send, but not past `until` (monotonic_ms; negative: no limit), then
// takes in at most one buffer's worth.
Turn turn(PortConnection& port, long long until, bool want_write = false) {
    int wait_ms = -1;
    if (until >= 0) {
        const long long left = until - monotonic_ms();
        if (left <= 0) return turn_quiet;
        wait_ms = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
    }
    bool readable = false;
    const NetWait wait = link_wait(remote_of(port), want_write, wait_ms, readable);
    if (wait == net_failed) {
        fail(port, port_gone, link_error(remote_of(port)));
        return turn_failed;
    }
    if (wait == net_quiet) return turn_quiet;
    if (readable && !take_in(port)) return turn_failed;
    return turn_ready;
}

bool timed_out(PortConnection& port) {
    fail(port, port_timed_out);
    port.failure.via_server = true;
    return false;
}

// Sends all of `bytes`, taking in what arrives meanwhile. With a write
// time-out, a connection that takes nothing for that long (see give_up_at)
// is a time-out.
bool send_all(PortConnection& port, const unsigned char* bytes, std::size_t size) {
    std::size_t sent = 0;
    bool blocked = false;
    while (sent < size) {
        const long n = link_send(remote_of(port), bytes + sent, size - sent);
        if (n == -3) remote_of(port).closed_by_server = true;
        if (n < 0) return fail(port, port_gone, link_error(remote_of(port)));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            if (blocked) remote_of(port).moved_at = monotonic_ms();
            continue;
        }
        if (!blocked) {
            blocked = true;
            remote_of(port).moved_at = monotonic_ms();
        }
        const Turn result = turn(port, give_up_at(port), true);
        if (result == turn_failed) return false;
        if (result == turn_quiet) return timed_out(port);
    }
    return true;
}

// Sends what TCP holds back of ours now.
bool push(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    if (!link_push(remote)) return fail(port, port_gone, link_error(remote));
    remote.data_held = false;
    remote.pushed = remote.handed;
    remote.pushed_marker = remote.marked;
    return true;
}

// Sends our refusals of the server's telnet options, if any. Never between
// the two bytes of an escaped 0xFF: only from the waits.
bool send_replies(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    if (remote.replies.empty()) return true;
    const std::vector<unsigned char> replies = std::move(remote.replies);
    remote.replies.clear();
    return send_all(port, replies.data(), replies.size()) && push(port);
}

// Asks a question. Everything that has arrived is taken in first, so that
// an answer already waiting (late, repeated, never asked for) is read
// before the question exists and cannot count for it: an answer counts only
// if it arrived after its question was sent. The command then goes out at
// once, with every data byte before it. A server that keeps sending holds
// us until `until` (see take_in_everything), then it is a time-out.
bool ask(PortConnection& port, Question::Kind kind, unsigned char command, const std::vector<unsigned char>& value,
         long long until, bool push_now = true) {
    RemotePort& remote = remote_of(port);
    const Turn earlier = take_in_everything(port, until);
    if (earlier == turn_failed) return false;
    if (earlier == turn_quiet) return timed_out(port);
    std::vector<unsigned char> out;
    append_com_port(out, command, value);
    if (!send_all(port, out.data(), out.size())) return false;
    if (push_now && !push(port)) return false;
    remote.asked.push_back(
        Question{kind, ++remote.questions, command, subject_of(command, value), remote.handed, false, {}});
    return true;
}

bool answered(const RemotePort& remote, unsigned long long number) {
    for (const Question& q : remote.asked) {
        if (q.number == number) return q.answered;
    }
    return true;  // taken and done with
}

// A marker: "tell the speed, change nothing". It rides with the data; the
// waits push it.
bool send_marker(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    // Asking takes in whatever the server has sent since the last marker,
    // so that it never waits on us.
    if (!ask(port, Question::marker, set_baudrate, big_endian(0), give_up_at(port), false)) return false;
    remote.marked = remote.handed;
    remote.data_held = true;
    return true;
}

// Waits until the server has read `position` data bytes. With a write
// time-out, gives up once nothing has moved for that long (give_up_at).
bool await_confirmation(PortConnection& port, unsigned long long position) {
    RemotePort& remote = remote_of(port);
    if (remote.data_held &&
        push_before_confirmation(remote.tls != nullptr, position, remote.pushed_marker, remote.handed - remote.pushed) &&
        !push(port)) {
        return false;
    }
    remote.moved_at = monotonic_ms();
    while (remote.confirmed < position) {
        if (!send_replies(port)) return false;
        const Turn result = turn(port, give_up_at(port));
        if (result == turn_failed) return false;
        if (result == turn_quiet) return timed_out(port);
    }
    return true;
}

// The telnet options: BINARY both ways and the COM port option, our part
// of it. Options the server offers or asks for that we do not want are
// refused once each.
bool negotiate(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    std::vector<unsigned char> out;
    append_negotiation(out, will, option_binary);
    append_negotiation(out, do_, option_binary);
    append_negotiation(out, will, option_com_port);
    if (!send_all(port, out.data(), out.size()) || !push(port)) return false;

    const long long deadline = monotonic_ms() + answer_timeout_ms;
    while (!(remote.server_binary && remote.client_binary && remote.com_port)) {
        if (!send_replies(port)) return false;
        const Turn result = turn(port, deadline);
        if (result == turn_failed) return false;
        if (result == turn_quiet) {
            return fail_with_server(port, port_not_rfc2217, network_no_com_port_option, answer_timeout_ms / 1000);
        }
    }
    return send_replies(port);
}

struct Setting {
    unsigned char command;
    std::vector<unsigned char> value;
    PortSetting name;  // what a refusal names
    // The answer may differ from the value: ser2net keeps its driver's
    // inbound XON/XOFF together with the outbound one we ask for (it
    // answers the inbound setting with its own state). That flow control
    // acts only when the remote driver's input fills; we take in
    // everything the server sends, at every marker and in every wait, so
    // it never does.
    bool any_answer;
    // A server may ignore what it does not implement: pyserial's
    // (serial.rfc2217.PortManager, on which many lab servers are built)
    // answers no inbound flow control setting at all, and ties the remote
    // driver's inbound XON/XOFF to the outbound one, answered apart. Left
    // unanswered, this setting is no refusal: the transfer goes on after a
    // short grace (unanswered_grace_ms), and the port says so.
    bool may_go_unanswered;
};

bool configure(PortConnection& port, PortProfile profile) {
    RemotePort& remote = remote_of(port);
    const bool stream = profile == stream_profile;
    const Setting settings[] = {
        {set_baudrate, big_endian(line_baud), setting_speed, false, false},
        {set_datasize, {8}, setting_data_bits, false, false},
        {set_parity, {parity_none}, setting_parity, false, false},
        {set_stopsize, {stopsize_one}, setting_stop_bits, false, false},
        // SET-CONTROL 1 turns off every outbound flow control, hardware too.
        {set_control, {stream ? control_xon_xoff : control_no_flow},
         stream ? setting_xon_xoff_on : setting_no_flow_control, false, false},
        {set_control, {control_no_inbound_flow}, setting_no_inbound_flow, stream, true},
    };
    const unsigned long long first = remote.questions + 1;
    const long long deadline = monotonic_ms() + answer_timeout_ms;
    for (const Setting& setting : settings) {
        if (!ask(port, Question::setting, setting.command, setting.value, deadline)) return false;
    }
    // The answers may come in any order; each setting is checked against
    // its own. Those that may go unanswered are waited for once the others
    // are in, and only for a short grace.
    for (const bool optional : {false, true}) {
        const long long until =
            optional ? std::min(deadline, monotonic_ms() + unanswered_grace_ms) : deadline;
        for (unsigned long long number = first; number <= remote.questions; ++number) {
            if (settings[number - first].may_go_unanswered != optional) continue;
            while (!answered(remote, number)) {
                if (!send_replies(port)) return false;
                const Turn result = turn(port, until);
                if (result == turn_failed) return false;
                if (result == turn_ready) continue;
                if (optional) break;
                fail_with_server(port, port_setting_refused, network_setting_unanswered);
                port.failure.setting = settings[number - first].name;
                return false;
            }
        }
    }
    for (const Question& question : remote.asked) {
        const Setting& setting = settings[question.number - first];
        if (!question.answered) {
            port.inbound_flow_unconfirmed = true;  // the one setting that may go unanswered
        } else if (question.answer != setting.value && !setting.any_answer) {
            return fail_setting(port, port_setting_refused, setting.name);
        }
    }
    // A late answer to an unanswered setting then matches no question.
    remote.asked.clear();
    return true;
}

// What the server said before it hung up during set-up (ser2net: "Port
// already in use", "Device open failure: ..."): its first line, printable
// characters only, cut short.
std::string server_words(const RemotePort& remote) {
    std::string words;
    for (std::size_t i = remote.read_at; i < remote.received.size() && words.size() < longest_server_words; ++i) {
        const unsigned char c = remote.received[i];
        if (c == '\r' || c == '\n') {
            if (words.empty()) continue;
            break;
        }
        if (c >= 0x20 && c < 0x7F) words += static_cast<char>(c);
    }
    return words;
}

// How long the end of a TLS session may take: what is sealed and its
// close_notify go out unless the socket takes nothing for this long.
constexpr int close_notify_ms = 1000;

void drop_connection(PortConnection& port) {
    socket_for_signal = -1;
    RemotePort* remote = &remote_of(port);
    if (remote->tls) {
        if (remote->discarding) {
            tls_discard(remote->tls);
        } else {
            tls_close(remote->tls, monotonic_ms() + close_notify_ms);
        }
        remote->tls = nullptr;
    }
    net_close(remote->socket);
    delete remote;
    port.state = nullptr;
}

// After a time-out, what is still on its way must not reach the device
// later, as a local port's queue is flushed: the connection will be reset
// rather than closed, which throws away what the server has not yet taken.
// What it has taken it goes on passing to the device once the line moves.
bool give_up_if_timed_out(PortConnection& port) {
    if (port.failure.problem == port_timed_out) {
        remote_of(port).discarding = true;
        net_discard_unsent(remote_of(port).socket);
    }
    return false;
}

bool hand_over_byte(PortConnection& port, unsigned char value) {
    RemotePort& remote = remote_of(port);
    port.transfer_buffer = value;
    port.transfer_count = 0;
    if (remote.handed >= remote.confirmed + window && !await_confirmation(port, remote.handed + 1 - window)) {
        return give_up_if_timed_out(port);
    }
    // No allocation per byte: this is the one call made for every wire byte.
    const unsigned char out[2] = {value, value};
    if (!send_all(port, out, value == iac ? 2 : 1)) return give_up_if_timed_out(port);
    port.transfer_count = 1;
    remote.data_held = true;
    ++remote.handed;
    if (remote.handed >= remote.marked + marker_interval) {
        if (!send_marker(port)) return give_up_if_timed_out(port);
        if (remote.tls && remote.handed - remote.pushed >= tls_batch_bytes && !push(port)) {
            return give_up_if_timed_out(port);
        }
    }
    return true;
}

// A server cannot say what its side still holds for the line.
PortReadResult network_read_byte(PortConnection& port) {
    port.queued_when_read = -1;
    RemotePort& remote = remote_of(port);
    const long long deadline = monotonic_ms() + read_timeout_ms;
    for (;;) {
        if (remote.read_at < remote.received.size()) {
            port.transfer_buffer = remote.received[remote.read_at++];
            port.transfer_count = 1;
            return port_read_done;
        }
        // The device may be waiting for our last bytes before it answers.
        if (remote.data_held && !push(port)) return port_read_failed;
        if (!send_replies(port)) return port_read_failed;
        const Turn result = turn(port, deadline);
        if (result == turn_failed) return port_read_failed;
        if (result == turn_quiet) {
            port.transfer_count = 0;  // quiet line: the buffer keeps its byte
            return port_read_done;
        }
    }
}

// The server's receive buffer is purged, and then everything that came
// before its answer is thrown away too (see take_answer). A server that
// does not answer in a second leaves us with what arrived meanwhile thrown
// away; its late answer is taken for that purge, not for a later one.
void network_purge_input(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    std::size_t purges = 0;
    for (const Question& q : remote.asked) purges += q.kind == Question::purge;
    if (purges >= most_purges_asked) {
        remote.asked.erase(std::find_if(remote.asked.begin(), remote.asked.end(),
                                        [](const Question& q) { return q.kind == Question::purge; }));
    }
    // A failure here shows at the next read or write, as on a local port.
    const long long deadline = monotonic_ms() + read_timeout_ms;
    if (ask(port, Question::purge, purge_data, {purge_receive}, deadline)) {
        const unsigned long long number = remote.questions;
        while (!answered(remote, number) && send_replies(port) && turn(port, deadline) == turn_ready) {
        }
    }
    remote.received.clear();
    remote.read_at = 0;
}

// What the server held back when the purge came (ser2net gathers what the
// device sends for a few character times, and its purge leaves that alone)
// comes after the purge's answer: once something comes, a second purge,
// answered after it, takes it away.
void network_purge_earlier_input(PortConnection& port) {
    network_purge_input(port);
    bool readable = false;
    if (link_wait(remote_of(port), false, server_gathering_ms, readable) == net_ready) network_purge_input(port);
}

// RFC 2217 cannot ask how much the server or the remote driver still
// holds. What it can tell: the answer to a marker sent after the last data
// byte means the server has taken every byte off the connection. It may
// still be writing the last of them to its port (docs/remote-delivery.md
// says what ser2net does with them once we have gone).
bool wait_until_server_has_all(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    if (remote.marked < remote.handed && !send_marker(port)) return give_up_if_timed_out(port);
    if (!await_confirmation(port, remote.handed)) {
        if (port.failure.problem == port_gone) port.failure.problem = port_drain_failed;
        return give_up_if_timed_out(port);
    }
    return true;
}

long long network_line_time_left_ms(PortConnection& port) {
    return std::max(0LL, remote_of(port).line_free_at - monotonic_ms());
}

// The purge goes out only if the connection takes it at once: one that
// takes nothing more belongs to a server that reads nothing more, which
// would not read the purge either. Its answer says that the server has
// read it after everything we sent before; a server that does not answer
// within a second (it reads no further while the device holds its line)
// may act on it later or never. Either way the connection is then reset,
// which throws away what the server has not read.
void network_discard_output(PortConnection& port) {
    RemotePort& remote = remote_of(port);
    const long sent = link_send(remote, discard_command, sizeof discard_command);
    if (sent == static_cast<long>(sizeof discard_command) && push(port)) {
        const unsigned long long number = ++remote.questions;
        remote.asked.push_back(
            Question{Question::discard, number, purge_data, purge_transmit, remote.handed, false, {}});
        const long long deadline = monotonic_ms() + read_timeout_ms;
        while (!answered(remote, number) && send_replies(port) && turn(port, deadline) == turn_ready) {
        }
    }
    remote.discarding = true;
    net_discard_unsent(remote_of(port).socket);
}

void network_close(PortConnection& port) { drop_connection(port); }

// As network_discard_output, from a signal's handler: no allocation,
// no parser, only system calls. A server acts on the purge only once it
// reads it, after what we sent before it, and a server that sees the reset
// first (ser2net) reads nothing more: so we wait a moment for its answer,
// reading whatever comes meanwhile, before the reset.
void network_release_on_signal() {
    const std::intptr_t socket = socket_for_signal.exchange(-1);
    if (socket == -1) return;
    if (purge_from_signal && net_send_now(socket, discard_command, sizeof discard_command)) {
        AnswerWatch watch;
        const long long deadline = monotonic_ms() + discard_answer_wait_ms;
        unsigned char chunk[256];
        for (bool answered = false; !answered;) {
            const long long left = deadline - monotonic_ms();
            bool readable = false;
            if (left <= 0 || net_wait(socket, false, static_cast<int>(left), readable) != net_ready) break;
            const long n = net_receive(socket, chunk, sizeof chunk);
            if (n == -2) continue;
            if (n <= 0) break;
            for (long i = 0; i < n && !answered; ++i) {
                answered = watch.take(discard_answer, sizeof discard_answer, chunk[i]);
            }
        }
    }
    net_reset(socket);
}

// The network backend waits inside its calls: TCP takes megabytes before a
// held line holds up a write, so there is no hold worth showing.
PortWriteResult network_write_byte(PortConnection& port, unsigned char value) {
    return hand_over_byte(port, value) ? port_write_done : port_write_failed;
}

PortWriteResult network_drain_output(PortConnection& port) {
    return wait_until_server_has_all(port) ? port_write_done : port_write_failed;
}

// RFC 2217 cannot ask how much the server or the remote driver holds.
long network_output_queued(PortConnection&) { return -1; }

// A server's own adapter is the server's business (docs/remote-delivery.md).
long long network_let_adapter_finish(PortConnection&, long long) { return 0; }

const PortBackend network_backend = {
    network_write_byte,          network_output_queued, network_read_byte,         network_purge_input,
    network_purge_earlier_input, network_drain_output,  network_line_time_left_ms, network_let_adapter_finish,
    network_discard_output,      network_close,         network_release_on_signal,
};

}  // namespace

namespace {

// A server that speaks no TLS answered our hello's silence with these
// bytes: a plain RFC 2217 server's telnet negotiation, or its words.
void describe_plain_server(PortFailure& failure, const std::vector<unsigned char>& received) {
    failure.plain_rfc2217 = !received.empty() && received[0] == iac;
    RemotePort words_of;
    words_of.received = received;
    if (!failure.plain_rfc2217) failure.server_words = server_words(words_of);
}

bool fail_tls(PortConnection& port, const std::string& address, const TlsFailure& why) {
    fail(port, port_tls_refused, why.detail);
    port.failure.tls = why.problem;
    port.failure.tls_file = why.file;
    port.failure.address = address;
    port.failure.seconds = connect_timeout_ms / 1000;
    if (why.problem == tls_not_tls) describe_plain_server(port.failure, why.received);
    return false;
}

// Whether a set-up through TLS failed because the server refused us: it
// asked for our certificate and then closed before any data.
bool refused_our_certificate(const RemotePort& remote, TlsFailure& why) {
    if (!remote.tls) return false;
    why = tls_failure(remote.tls);
    return why.problem == tls_certificate_required || why.problem == tls_certificate_refused;
}

// Whether a clear set-up met a TLS port: it answered our negotiation with
// a TLS record (an alert), or closed without a byte (ser2net's ssl
// accepter and OpenSSL's s_server do). A server that closes with words
// ("Port already in use") is a plain one.
bool met_a_tls_port(const RemotePort& remote) {
    if (remote.tls) return false;
    if (remote.first_bytes_seen > 0) return looks_like_tls_record(remote.first_bytes, remote.first_bytes_seen);
    return remote.closed_by_server;
}

}  // namespace

bool network_port_open(PortConnection& port, const char* name, PortProfile profile, const TlsSettings& tls) {
    release_on_signal_through(network_backend);

    // The command line has refused a malformed name already.
    RemoteAddress parsed;
    if (parse_remote_address(name, parsed) != address_fine) return fail(port, port_bad_address);
    const std::string& host = parsed.host;
    const std::string& service = parsed.service;
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + service;
    NetConnectFailure why;
    std::intptr_t socket = -1;
    // The lookup, the connection and the TLS handshake, all within this.
    const long long connect_deadline = monotonic_ms() + connect_timeout_ms;
    if (!net_connect(host, service, connect_timeout_ms, socket, why)) {
        fail(port, port_unreachable, why.system_words);
        port.failure.network = why.reason;
        port.failure.address = address;
        port.failure.seconds = why.seconds;
        return false;
    }
    TlsSession* session = nullptr;
    if (parsed.tls) {
        TlsSettings settings = tls;
        settings.host = host;
        TlsFailure refusal;
        if (!tls_start(socket, settings, connect_deadline, session, refusal)) {
            net_close(socket);
            return fail_tls(port, address, refusal);
        }
    }
    RemotePort* remote = new RemotePort;
    remote->socket = socket;
    remote->tls = session;
    remote->address = address;
    port.state = remote;
    if (!negotiate(port) || !configure(port, profile)) {
        TlsFailure refusal;
        if (refused_our_certificate(remote_of(port), refusal)) {
            fail_tls(port, address, refusal);
        } else if (met_a_tls_port(remote_of(port))) {
            fail_with_server(port, port_tls_expected, network_no_reason);
        } else if (remote_of(port).closed_by_server) {
            // ser2net takes the connection, then says why it cannot serve
            // the port and closes it: another client has it, or its device
            // does not open. A send may have failed before we read why.
            for (int chunks = 0; chunks < 4 && take_in(port); ++chunks) {
            }
            fail(port, port_server_closed);
            port.failure.server_words = server_words(remote_of(port));
        } else if (port.failure.problem == port_gone) {
            const PortFailure gone = port.failure;
            fail_with_server(port, port_not_rfc2217, network_broke_off);
            port.failure.cause = gone.cause;
            port.failure.system_words = gone.system_words;
        } else if (port.failure.problem == port_timed_out) {
            fail_with_server(port, port_not_rfc2217, network_does_not_answer);
        }
        drop_connection(port);
        return false;
    }
    remote->moved_at = monotonic_ms();
    purge_from_signal = remote->tls == nullptr;
    socket_for_signal = remote->socket;
    port.backend = &network_backend;
    return true;
}

