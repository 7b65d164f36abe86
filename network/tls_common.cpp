// What both TLS engines share: gathering bytes into records, sending sealed
// records as the socket takes them, the bounded waits of a handshake, and
// the decisions (see network/tls_engine.h).
#include <algorithm>

#include "port/clock.h"
#include "network/tls_engine.h"

namespace {

int left_ms(long long deadline_ms) {
    const long long left = deadline_ms - monotonic_ms();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)) : 0;
}

// Seals what is gathered, if anything, into one record.
bool seal_gathered(TlsSession* session) {
    TlsIo& io = tls_io(session);
    if (io.gathered.empty()) return true;
    if (!tls_seal(session, io.gathered.data(), io.gathered.size())) return false;
    ++io.counts.records;
    io.gathered.clear();
    if (io.unsent.size() - io.unsent_from > unsent_limit) {
        return tls_fail(io, tls_other, "the server takes none of our records while it makes us send more");
    }
    return true;
}

std::size_t unsent_size(const TlsIo& io) { return io.unsent.size() - io.unsent_from; }

// Whether tls_send takes bytes now: not while a whole record's worth waits
// for the socket (what the socket has not taken stays within two records),
// and not into a full record until the one before it has gone.
bool can_take(const TlsIo& io) {
    const std::size_t waiting = unsent_size(io);
    return waiting < record_size_limit && (io.gathered.size() < record_plaintext_limit || waiting == 0);
}

long status_of(const TlsIo& io) {
    return io.failure.problem == tls_reset || io.failure.problem == tls_closed ? -3 : -1;
}

}  // namespace

bool tls_fail(TlsIo& io, TlsProblem problem, std::string detail, std::string file) {
    io.failure.problem = problem;
    io.failure.detail = std::move(detail);
    io.failure.file = std::move(file);
    return false;
}

bool tls_flush(TlsIo& io, long* status) {
    while (io.unsent_from < io.unsent.size()) {
        const long n = net_send(io.socket, io.unsent.data() + io.unsent_from, io.unsent.size() - io.unsent_from);
        if (n < 0) {
            if (status) *status = n;
            if (n == -3) return tls_fail(io, tls_reset, net_last_error());
            return tls_fail(io, tls_other, net_last_error());
        }
        if (n == 0) return true;  // the socket is full: the rest goes later
        io.unsent_from += static_cast<std::size_t>(n);
        io.counts.cipher_bytes += static_cast<unsigned long long>(n);
    }
    if (!io.unsent.empty()) {
        io.unsent.clear();
        io.unsent_from = 0;
        if (!net_push(io.socket)) {
            if (status) *status = -1;
            return tls_fail(io, tls_other, net_last_error());
        }
    }
    return true;
}

bool tls_send_unsent_by(TlsIo& io, long long deadline_ms) {
    for (;;) {
        if (!tls_flush(io)) return false;
        if (io.unsent.empty()) return true;
        if (monotonic_ms() >= deadline_ms) return tls_fail(io, tls_timed_out);
        bool readable = false;
        const NetWait wait = net_wait(io.socket, true, left_ms(deadline_ms), readable);
        if (wait == net_failed) return tls_fail(io, tls_other, net_last_error());
        if (wait == net_quiet) return tls_fail(io, tls_timed_out);
        // Woken by what the server sent, the socket may still have no room;
        // what it sent waits unread, and a short pause keeps this from
        // spinning until the deadline.
        if (readable) pause_ms(5);
    }
}

bool tls_check_first_bytes(TlsIo& io, const unsigned char* data, std::size_t size) {
    if (io.first_bytes_checked || size == 0) return true;
    io.first_bytes_checked = true;
    if (looks_like_tls_record(data, size)) return true;
    io.failure.received.assign(data, data + std::min(size, first_bytes_kept));
    return tls_fail(io, tls_not_tls);
}

long tls_receive_by(TlsIo& io, unsigned char* data, std::size_t size, long long deadline_ms) {
    for (;;) {
        bool readable = false;
        const NetWait wait = net_wait(io.socket, false, left_ms(deadline_ms), readable);
        if (wait == net_failed) {
            tls_fail(io, tls_other, net_last_error());
            return -1;
        }
        if (wait == net_quiet) {
            tls_fail(io, tls_timed_out);
            return -2;
        }
        const long n = net_receive(io.socket, data, size);
        if (n == -2) continue;  // woken for nothing
        if (n == 0) {
            tls_fail(io, tls_closed, "the server closed the connection");
        } else if (n == -3) {
            tls_fail(io, tls_reset, net_last_error());
        } else if (n == -1) {
            tls_fail(io, tls_other, net_last_error());
        } else if (!tls_check_first_bytes(io, data, static_cast<std::size_t>(n))) {
            return -1;
        }
        return n;
    }
}

bool tls_await_silence(TlsIo& io, int ms, long long deadline_ms) {
    const long long until = std::min(deadline_ms, monotonic_ms() + ms);
    unsigned char first[first_bytes_kept];
    const long n = tls_receive_by(io, first, sizeof first, until);
    if (n == -2) {
        io.failure = TlsFailure{};
        return true;  // silent, as a TLS server is
    }
    // Not TLS, closed or failed: io.failure says which. A TLS record
    // before our hello comes from no TLS server we know.
    if (n > 0) return tls_fail(io, tls_other, "the server sent a TLS record before our hello");
    return false;
}

long tls_send(TlsSession* session, const unsigned char* data, std::size_t size) {
    TlsIo& io = tls_io(session);
    if (io.unsent_from < io.unsent.size()) {
        long status = 0;
        if (!tls_flush(io, &status)) return status;
    }
    if (!can_take(io)) return 0;
    if (io.gathered.size() >= record_plaintext_limit) {
        if (!seal_gathered(session) || !tls_flush(io)) return status_of(io);
    }
    const std::size_t taken = std::min(size, record_plaintext_limit - io.gathered.size());
    io.gathered.insert(io.gathered.end(), data, data + taken);
    io.counts.plain_bytes += taken;
    if (io.gathered.size() >= record_plaintext_limit && io.unsent_from >= io.unsent.size()) {
        if (!seal_gathered(session) || !tls_flush(io)) return status_of(io);
    }
    return static_cast<long>(taken);
}

bool tls_push(TlsSession* session) {
    TlsIo& io = tls_io(session);
    return seal_gathered(session) && tls_flush(io);
}

NetWait tls_wait(TlsSession* session, bool want_write, int timeout_ms, bool& readable) {
    TlsIo& io = tls_io(session);
    readable = false;
    // What is gathered waits for tls_push: the caller chooses when a record
    // is worth sealing (the backend before every wait for an answer that
    // needs it). What is sealed goes out as the socket takes it.
    if (!tls_flush(io)) return net_failed;
    if (tls_holds_decrypted(session)) {
        readable = true;
        return net_ready;
    }
    const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        const bool sending = io.unsent_from < io.unsent.size();
        // tls_send takes bytes now. Whether the socket is readable too is
        // looked at without waiting.
        if (want_write && can_take(io)) {
            const NetWait look = net_wait(io.socket, false, 0, readable);
            return look == net_failed ? net_failed : net_ready;
        }
        const NetWait wait = net_wait(io.socket, sending, deadline < 0 ? -1 : left_ms(deadline), readable);
        if (wait != net_ready || readable) return wait;
        // Writable: the socket takes more of what is sealed.
        if (!tls_flush(io)) return net_failed;
        if (deadline >= 0 && monotonic_ms() >= deadline) return net_quiet;
    }
}

const TlsFailure& tls_failure(const TlsSession* session) { return tls_io(const_cast<TlsSession*>(session)).failure; }

TlsCounts tls_counts(const TlsSession* session) { return tls_io(const_cast<TlsSession*>(session)).counts; }

bool looks_like_tls_record(const unsigned char* bytes, std::size_t size) {
    if (size < 3) return false;
    // Alert (21) or handshake (22), protocol version 3.0 (SSL 3) to 3.4:
    // TLS 1.3 still writes 3.1 or 3.3 in its record headers.
    const bool alert_or_handshake = bytes[0] == 21 || bytes[0] == 22;
    return alert_or_handshake && bytes[1] == 3 && bytes[2] <= 4;
}

TlsProblem judge_refusal(bool asked, bool given, int alert, bool data_seen, TlsProblem otherwise) {
    if (!asked || data_seen) return otherwise;
    // The alerts a server sends about a client's certificate, and a close
    // or reset without any (ser2net's way) or with a bare close_notify.
    switch (alert) {
    case -1:
    case 0:    // close_notify: ended before a byte of data
    case 40:   // handshake_failure: TLS 1.2's answer to no certificate
    case 41:   // no_certificate (SSL 3)
    case 42:   // bad_certificate
    case 43:   // unsupported_certificate
    case 44:   // certificate_revoked
    case 45:   // certificate_expired
    case 46:   // certificate_unknown
    case 48:   // unknown_ca
    case 49:   // access_denied
    case 51:   // decrypt_error: our proof of the key did not verify
    case 116:  // certificate_required (TLS 1.3)
        return given ? tls_certificate_refused : tls_certificate_required;
    default:
        return otherwise;
    }
}

bool judge_windows_chain(unsigned long chain_error_status, long name_policy_status, TlsProblem& problem) {
    // CERT_TRUST_* (wincrypt.h), here so that the decision is tested on
    // every build.
    constexpr unsigned long not_time_valid = 0x1, revoked = 0x4, not_signature_valid = 0x8,
                            not_valid_for_usage = 0x10, untrusted_root = 0x20, cyclic = 0x80,
                            invalid_extension = 0x100, invalid_policy_constraints = 0x200,
                            invalid_basic_constraints = 0x400, invalid_name_constraints = 0x800,
                            partial_chain = 0x10000, explicit_distrust = 0x4000000;
    // What we never asked for (revocation) or that says nothing about
    // trust (a CA's validity not nesting its issuer's, which Windows
    // itself ignores).
    constexpr unsigned long revocation_unknown = 0x40, offline_revocation = 0x1000000, not_time_nested = 0x2,
                            no_issuance_chain_policy = 0x2000000;
    // HRESULTs of the SSL policy (winerror.h).
    constexpr long cn_no_match = static_cast<long>(0x800B010FL), expired = static_cast<long>(0x800B0101L),
                   untrusted = static_cast<long>(0x800B0109L), chaining = static_cast<long>(0x800B010AL),
                   signature = static_cast<long>(0x80096004L);

    const unsigned long untrusted_chain = untrusted_root | partial_chain | not_signature_valid | cyclic |
                                          explicit_distrust | invalid_basic_constraints |
                                          invalid_name_constraints | invalid_policy_constraints | invalid_extension;
    // A chain that leads nowhere trusted says so first, whatever else is
    // wrong with it, as OpenSSL does.
    if (chain_error_status & untrusted_chain) {
        problem = tls_untrusted;
        return false;
    }
    if (chain_error_status & not_time_valid) {
        problem = tls_expired;
        return false;
    }
    const unsigned long rest = chain_error_status & ~(revocation_unknown | offline_revocation | not_time_nested |
                                                      no_issuance_chain_policy);
    if (rest != 0) {
        problem = (rest & revoked) || (rest & not_valid_for_usage) ? tls_untrusted : tls_other;
        return false;
    }
    switch (name_policy_status) {
    case 0:
        return true;
    case cn_no_match:
        problem = tls_wrong_name;
        return false;
    case expired:
        problem = tls_expired;
        return false;
    case untrusted:
    case chaining:
    case signature:
        problem = tls_untrusted;
        return false;
    default:
        problem = tls_other;
        return false;
    }
}

int tls_plain_alert(const unsigned char* bytes, std::size_t size) {
    if (size < 7 || bytes[0] != 21 || bytes[1] != 3 || bytes[3] != 0 || bytes[4] != 2) return -1;
    return bytes[6];
}

std::size_t tls_whole_record(const unsigned char* bytes, std::size_t size) {
    if (size < 5) return 0;
    const std::size_t length = 5 + (static_cast<std::size_t>(bytes[3]) << 8 | bytes[4]);
    return length <= size ? length : 0;
}

void watch_server_handshake(HandshakeWatch& watch, const unsigned char* bytes, std::size_t size) {
    // A first flight is a few KiB; one longer than this is not watched.
    constexpr std::size_t watched_limit = 64 * 1024;
    if (watch.done) return;
    watch.records.insert(watch.records.end(), bytes, bytes + size);
    std::size_t at = 0;
    while (!watch.done) {
        const std::size_t record = tls_whole_record(watch.records.data() + at, watch.records.size() - at);
        if (record == 0) break;
        const unsigned char type = watch.records[at];
        if (type != 22) {
            // ChangeCipherSpec, or a record already encrypted: the rest is hidden.
            watch.done = true;
            break;
        }
        watch.messages.insert(watch.messages.end(), watch.records.begin() + static_cast<std::ptrdiff_t>(at + 5),
                              watch.records.begin() + static_cast<std::ptrdiff_t>(at + record));
        at += record;
        // Each handshake message: its type, a length of three bytes, its body.
        std::size_t walked = 0;
        while (watch.messages.size() - walked >= 4) {
            const unsigned char message = watch.messages[walked];
            const std::size_t length = static_cast<std::size_t>(watch.messages[walked + 1]) << 16 |
                                       static_cast<std::size_t>(watch.messages[walked + 2]) << 8 |
                                       watch.messages[walked + 3];
            if (watch.messages.size() - walked - 4 < length) break;
            walked += 4 + length;
            if (message == 13) watch.asked_for_certificate = true;  // CertificateRequest
            if (message == 14) watch.done = true;                   // ServerHelloDone: the flight is over
        }
        watch.messages.erase(watch.messages.begin(), watch.messages.begin() + static_cast<std::ptrdiff_t>(walked));
    }
    watch.records.erase(watch.records.begin(), watch.records.begin() + static_cast<std::ptrdiff_t>(at));
    if (watch.records.size() + watch.messages.size() > watched_limit) watch.done = true;
    if (watch.done) {
        watch.records.clear();
        watch.messages.clear();
    }
}
