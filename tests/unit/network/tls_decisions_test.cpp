// The TLS engines' decisions that no test server can stage in full, each a
// pure function tested as a table on every build: what a server's first
// bytes are, what a close or an alert means for our certificate, how
// SChannel's chain status is judged (Wine hides most of it), and the clear
// parts of a TLS 1.2 handshake that Wine's SChannel does not report.
#include <gtest/gtest.h>

#include <vector>

#include "network/tls_engine.h"

namespace {

// One row of the first-bytes table: what a server sent first, and whether looks_like_tls_record
// should take it as the start of a TLS record.
struct BytesCase {
    const char* name;
    std::vector<unsigned char> bytes;
    bool tls;
};

// Three bytes are enough to decide: header_alone passes with a type and a version only, while two
// bytes are too few. In these rows an alert or handshake type with a 3.x version counts.
// Application data first, an unknown minor version, an SSLv2-shaped hello, telnet negotiation and
// plain text do not.
TEST(TlsRecords, AServersFirstBytesAreTlsOnlyAsARecordHeader) {
    const BytesCase cases[] = {
        {"alert_tls_1_0", {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46}, true},
        {"alert_tls_1_2", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, true},
        {"server_hello", {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02}, true},
        {"header_alone", {0x16, 0x03, 0x04}, true},
        {"too_short_to_tell", {0x15, 0x03}, false},
        {"nothing", {}, false},
        {"telnet_negotiation", {0xff, 0xfb, 0x03, 0xff, 0xfd, 0x03}, false},
        {"ser2net_words", {'P', 'o', 'r', 't', ' ', 'a'}, false},
        {"application_data_first", {0x17, 0x03, 0x03, 0x00, 0x10}, false},
        {"unknown_version", {0x15, 0x03, 0x05, 0x00, 0x02}, false},
        {"ssl_2_hello_shape", {0x80, 0x2e, 0x01, 0x00, 0x02}, false},
        {"device_bytes", {0x13, 0x11, 0x90}, false},
    };
    // Each row passes its exact length, so the empty row asks with a size of 0 and must give
    // false.
    for (const BytesCase& row : cases) {
        EXPECT_EQ(looks_like_tls_record(row.bytes.data(), row.bytes.size()), row.tls) << row.name;
    }
}

// An alert is read only from a whole alert record in the clear, with type 0x15 and a two-byte
// length of 2. unknown_ca gives 48 from its last byte. A length of 0x1a marks an encrypted alert
// and gives -1, as do a handshake record with the same tail and a record cut to 6 bytes.
TEST(TlsRecords, AnAlertInClearAndAWholeRecordAreReadFromTheirHeaders) {
    const std::vector<unsigned char> unknown_ca = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x30};
    EXPECT_EQ(tls_plain_alert(unknown_ca.data(), unknown_ca.size()), 48);
    EXPECT_EQ(tls_plain_alert(unknown_ca.data(), 6), -1) << "cut short";
    const std::vector<unsigned char> encrypted_alert = {0x15, 0x03, 0x03, 0x00, 0x1a, 0x00, 0x00};
    EXPECT_EQ(tls_plain_alert(encrypted_alert.data(), encrypted_alert.size()), -1);
    const std::vector<unsigned char> handshake = {0x16, 0x03, 0x03, 0x00, 0x02, 0x02, 0x30};
    EXPECT_EQ(tls_plain_alert(handshake.data(), handshake.size()), -1);

    // The header's length field is 0x0100, that is 256 payload bytes, so a whole record is 5 + 256
    // = 261 bytes. With 260 bytes present the answer is 0.
    std::vector<unsigned char> record = {0x17, 0x03, 0x03, 0x01, 0x00};
    record.resize(5 + 256);
    EXPECT_EQ(tls_whole_record(record.data(), record.size()), 261u);
    EXPECT_EQ(tls_whole_record(record.data(), 260), 0u);
    // A byte after the record leaves the answer at 261: only the first record's size is given, and
    // the rest stays for the caller.
    record.push_back(0x17);
    EXPECT_EQ(tls_whole_record(record.data(), record.size()), 261u) << "the next record's start stays";
    // With 4 bytes the length field itself is incomplete, so the answer is 0 again.
    EXPECT_EQ(tls_whole_record(record.data(), 4), 0u);
}

// Inputs to judge_refusal: whether the server asked for our certificate, whether we gave one, its
// alert (-1 for a bare close, 0 for close_notify in these rows), whether application data was
// already seen, and the problem expected.
struct RefusalCase {
    const char* name;
    bool asked, given;
    int alert;
    bool data_seen;
    TlsProblem expected;
};

// When the server asked and no data came yet, a bare close or one of the listed alerts becomes
// tls_certificate_required if we gave no certificate, and tls_certificate_refused if we gave one.
// If it never asked, if data was already seen, or for alerts such as protocol_version or
// internal_error, the problem passed in comes back unchanged.
TEST(TlsRefusals, ACloseOrAnAlertAfterTheServerAskedForOurCertificateIsARefusal) {
    const RefusalCase cases[] = {
        // ser2net: finishes the handshake, then closes without a word.
        {"closed_none_given", true, false, -1, false, tls_certificate_required},
        {"closed_ours_not_listed", true, true, -1, false, tls_certificate_refused},
        {"close_notify_at_once", true, true, 0, false, tls_certificate_refused},
        // OpenSSL's servers: TLS 1.3's certificate_required, TLS 1.2's
        // handshake_failure, and their refusals of a certificate given.
        {"certificate_required", true, false, 116, false, tls_certificate_required},
        {"handshake_failure_none_given", true, false, 40, false, tls_certificate_required},
        {"unknown_ca", true, true, 48, false, tls_certificate_refused},
        {"bad_certificate", true, true, 42, false, tls_certificate_refused},
        {"certificate_expired", true, true, 45, false, tls_certificate_refused},
        {"access_denied", true, true, 49, false, tls_certificate_refused},
        {"decrypt_error", true, true, 51, false, tls_certificate_refused},
        // Not about our certificate: left as it was.
        {"never_asked", false, false, -1, false, tls_closed},
        {"never_asked_alert", false, true, 40, false, tls_closed},
        {"after_data", true, false, -1, true, tls_closed},
        {"protocol_version", true, false, 70, false, tls_closed},
        {"internal_error", true, true, 80, false, tls_closed},
    };
    for (const RefusalCase& row : cases) {
        EXPECT_EQ(judge_refusal(row.asked, row.given, row.alert, row.data_seen, tls_closed), row.expected) << row.name;
    }
    // The problem passed in is replaced only when the case concerns our certificate. A reset after
    // a request, with no certificate given, becomes tls_certificate_required; a reset without a
    // request stays tls_reset.
    EXPECT_EQ(judge_refusal(true, false, -1, false, tls_reset), tls_certificate_required) << "a reset, too";
    EXPECT_EQ(judge_refusal(false, false, -1, false, tls_reset), tls_reset);
}

// status carries the chain's error bits and name_status the policy's result (0 when the policy
// raised nothing). good says whether the chain is accepted, and expected is the problem reported
// when it is not.
struct ChainCase {
    const char* name;
    unsigned long status;
    long name_status;
    bool good;
    TlsProblem expected;
};

// The chain status is checked before the policy word. Any bit such as partial_chain or
// untrusted_root gives tls_untrusted, even with expiry also set (0x21). Expiry alone gives
// tls_expired, even with a name mismatch. The revocation-unknown and nesting bits are ignored, and
// a bit outside the known set refuses as tls_other. Only with a clean status does the policy word
// choose between wrong name, expired, untrusted and other.
TEST(TlsWindowsChain, TheChainsStatusIsJudgedBeforeThePolicysWord) {
    constexpr long cn_no_match = static_cast<long>(0x800B010FL);
    const ChainCase cases[] = {
        {"good", 0, 0, true, tls_other},
        // Wine's SSL policy says nothing of these: the status alone tells.
        {"partial_chain", 0x10000, 0, false, tls_untrusted},
        {"untrusted_root", 0x20, 0, false, tls_untrusted},
        {"bad_signature", 0x8, 0, false, tls_untrusted},
        {"not_a_ca", 0x400, 0, false, tls_untrusted},
        {"distrusted", 0x4000000, 0, false, tls_untrusted},
        {"not_for_servers", 0x10, 0, false, tls_untrusted},
        {"revoked", 0x4, 0, false, tls_untrusted},
        {"expired", 0x1, 0, false, tls_expired},
        {"expired_and_untrusted", 0x21, 0, false, tls_untrusted},
        {"expired_and_another_name", 0x1, cn_no_match, false, tls_expired},
        // Never asked for: no reason to refuse.
        {"revocation_unknown", 0x40 | 0x1000000, 0, true, tls_other},
        {"ca_validity_not_nested", 0x2, 0, true, tls_other},
        {"another_name", 0, cn_no_match, false, tls_wrong_name},
        {"policy_expired", 0, static_cast<long>(0x800B0101L), false, tls_expired},
        {"policy_untrusted_root", 0, static_cast<long>(0x800B0109L), false, tls_untrusted},
        {"policy_chaining", 0, static_cast<long>(0x800B010AL), false, tls_untrusted},
        {"policy_other", 0, static_cast<long>(0x80092012L), false, tls_other},
        {"status_unknown_to_us", 0x80000000UL, 0, false, tls_other},
    };
    // problem starts as tls_other and is checked only for refused rows, so these rows leave unsaid
    // what a good chain puts in it.
    for (const ChainCase& row : cases) {
        TlsProblem problem = tls_other;
        EXPECT_EQ(judge_windows_chain(row.status, row.name_status, problem), row.good) << row.name;
        if (!row.good) {
            EXPECT_EQ(problem, row.expected) << row.name;
        }
    }
}

// Records of a server's first flight, for the watch.
std::vector<unsigned char> record(unsigned char type, const std::vector<unsigned char>& payload) {
    // A TLS 1.2 record header: content type, version 3.3, then the payload length as two
    // big-endian bytes. The payloads used here stay below 65536.
    std::vector<unsigned char> bytes = {type, 0x03, 0x03, static_cast<unsigned char>(payload.size() >> 8),
                                        static_cast<unsigned char>(payload.size() & 0xFF)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A handshake message header: type, then a three-byte length whose top byte is left 0, so length
// stays below 65536. The body is filled with 0x5A; message(13, 40), for example, is 44 bytes.
std::vector<unsigned char> message(unsigned char type, std::size_t length) {
    std::vector<unsigned char> bytes = {type, 0, static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length & 0xFF)};
    bytes.resize(4 + length, 0x5A);
    return bytes;
}

// Concatenates the parts in the order given.
std::vector<unsigned char> joined(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A server's bytes from its first record on, and whether a request for our certificate should be
// seen in them.
struct FlightCase {
    const char* name;
    std::vector<unsigned char> stream;
    bool asked;
};

// The handshake types are the standard ones: 2 ServerHello, 11 Certificate, 12 ServerKeyExchange,
// 13 CertificateRequest, 14 ServerHelloDone. The watch must rebuild messages across record
// boundaries and across any cut of the stream.
TEST(TlsHandshakeWatch, ARequestForOurCertificateIsSeenInAnyPieces) {
    const auto hello = message(2, 70), certificate = message(11, 900), key_exchange = message(12, 300),
               request = message(13, 40), done = message(14, 0);
    const auto with_request = joined({hello, certificate, key_exchange, request, done});
    const auto without = joined({hello, certificate, key_exchange, done});
    // split_request ends its first record with the request's first 10 bytes (the 4-byte header and
    // 6 body bytes), so the watch must hold a partial message until the next record. In tls_1_3
    // the request sits in an application-data record (23) after ChangeCipherSpec (20) and must not
    // count.
    const FlightCase cases[] = {
        {"one_record", record(22, with_request), true},
        {"one_record_each", joined({record(22, hello), record(22, certificate), record(22, key_exchange),
                                    record(22, request), record(22, done)}),
         true},
        // A message split over two records.
        {"split_request",
         joined({record(22, joined({hello, certificate, key_exchange,
                                     std::vector<unsigned char>(request.begin(), request.begin() + 10)})),
                 record(22, joined({std::vector<unsigned char>(request.begin() + 10, request.end()), done}))}),
         true},
        {"not_asked", record(22, without), false},
        // TLS 1.3: the server hello in clear, the rest encrypted.
        {"tls_1_3", joined({record(22, hello), record(20, {1}), record(23, request)}), false},
        // Nothing after ServerHelloDone counts, nor after ChangeCipherSpec.
        {"after_the_flight", joined({record(22, without), record(22, request)}), false},
        {"after_change_cipher_spec", joined({record(22, hello), record(20, {1}), record(22, request)}), false},
    };
    for (const FlightCase& row : cases) {
        // A piece of stream.size() feeds everything in one call. 1000 is larger than some streams,
        // and std::min trims each last piece. Every piece size gets a fresh watch.
        for (const std::size_t piece : {row.stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            HandshakeWatch watch;
            for (std::size_t at = 0; at < row.stream.size(); at += piece) {
                watch_server_handshake(watch, row.stream.data() + at, std::min(piece, row.stream.size() - at));
            }
            EXPECT_EQ(watch.asked_for_certificate, row.asked) << row.name << " in pieces of " << piece;
        }
    }
}

// The message's three-byte length claims 0x100000 bytes and never completes. After 8 filler
// records of 16000 bytes, 128000 bytes in all, the watch must have stopped, with done set and both
// buffers empty.
TEST(TlsHandshakeWatch, AFlightTooLongStopsBeingWatchedAndKeepsNothing) {
    HandshakeWatch watch;
    // A message claiming 1 MiB never ends: what waits for it stays bounded.
    const auto endless = record(22, {11, 0x10, 0x00, 0x00});
    watch_server_handshake(watch, endless.data(), endless.size());
    const std::vector<unsigned char> filler = record(22, std::vector<unsigned char>(16000, 0));
    for (int i = 0; i < 8; ++i) watch_server_handshake(watch, filler.data(), filler.size());
    EXPECT_TRUE(watch.done);
    EXPECT_TRUE(watch.messages.empty() && watch.records.empty());
    // Once done is set, even a certificate request in a later record goes unseen, so a stopped
    // watch stays stopped.
    const auto request = record(22, message(13, 4));
    watch_server_handshake(watch, request.data(), request.size());
    EXPECT_FALSE(watch.asked_for_certificate);
}

}  // namespace
