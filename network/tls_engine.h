// What the two TLS engines (network/tls_openssl.cpp, network/tls_schannel.cpp)
// share: the buffers between the caller and the socket, the waits of the
// handshake, and the decisions that are pure functions (tested as tables,
// since neither Wine nor a test server can show every case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "network/tls.h"

// The most plaintext one record carries (TLS's own limit): what tls_send
// gathers before it seals a record by itself.
constexpr std::size_t record_plaintext_limit = 16384;
// A record with its header and the cipher's overhead, with room to spare.
constexpr std::size_t record_size_limit = record_plaintext_limit + 2048;
// Sealed records the socket has not taken. The caller stops giving bytes
// at one whole record; more than this means the server keeps provoking
// records of ours (answers to its key updates) without reading them.
constexpr std::size_t unsent_limit = 4 * record_size_limit;
// Ciphertext taken in without a byte of data since the last data (or the
// handshake): a server that sends only records without data (tickets, key
// updates, empty records) is refused past it, however slowly it sends
// them, and cannot keep one tls_receive going for longer. A handshake's
// tickets are a few hundred bytes.
constexpr std::size_t records_without_data_limit = 16 * record_size_limit;
// What is kept of a non-TLS server's first bytes.
constexpr std::size_t first_bytes_kept = 256;

struct TlsIo {
    std::intptr_t socket = -1;
    std::vector<unsigned char> gathered;  // from tls_send, not yet sealed
    std::vector<unsigned char> unsent;    // sealed, not yet taken by the socket
    std::size_t unsent_from = 0;          // what of `unsent` the socket has taken
    TlsFailure failure;
    TlsCounts counts;
    // For judge_refusal: the server asked for our certificate, we gave one,
    // the last alert it sent (-1: none), data has come from it.
    bool asked_for_certificate = false;
    bool certificate_given = false;
    int alert_received = -1;
    bool data_seen = false;
    std::size_t taken_in_without_data = 0;  // see records_without_data_limit
    // Until the server's first bytes have been seen to be TLS.
    bool first_bytes_checked = false;
};

// Each engine's own.
TlsIo& tls_io(TlsSession* session);
// Seals `size` bytes (at most record_plaintext_limit) into one record,
// appended to io.unsent. False, with io.failure set, when it cannot.
bool tls_seal(TlsSession* session, const unsigned char* data, std::size_t size);
// Decrypted bytes, or whole records not yet decrypted, wait in the engine.
bool tls_holds_decrypted(const TlsSession* session);

// Records a failure in io.failure. Returns false.
bool tls_fail(TlsIo& io, TlsProblem problem, std::string detail = "", std::string file = "");

// Sends what the socket takes of io.unsent now; once all is sent, pushes it
// past Nagle's algorithm: a sealed record is complete, nothing is gained by
// holding its tail. Returns false on failure (io.failure set, `status` -3
// or -1 as net_send), true otherwise.
bool tls_flush(TlsIo& io, long* status = nullptr);

// Sends all of io.unsent, waiting for the socket as needed until
// `deadline_ms`. False on failure or time-out (io.failure set).
bool tls_send_unsent_by(TlsIo& io, long long deadline_ms);

// Waits until the server sends something or `deadline_ms` passes, then
// receives it, checking that a server's first bytes are TLS. The count, 0
// when the server closed, -3 reset, -1 failure, -2 time-out; io.failure set
// for all but a count.
long tls_receive_by(TlsIo& io, unsigned char* data, std::size_t size, long long deadline_ms);

// Checks a server's first bytes (once): a server that answers with anything
// but a TLS record speaks no TLS. False with io.failure set when so.
bool tls_check_first_bytes(TlsIo& io, const unsigned char* data, std::size_t size);

// Waits `ms` (not past `deadline_ms`) for the server to stay silent, as a
// TLS server does before our hello. False, with io.failure set, when it
// spoke (tls_not_tls, what it said in `received`) or closed.
bool tls_await_silence(TlsIo& io, int ms, long long deadline_ms);

// SChannel's verdict on a server chain, from the chain's error status
// (CERT_TRUST_*) and the SSL policy's status for the name alone (an
// HRESULT; 0 when the name was checked elsewhere or matched). True when
// the chain is good; otherwise `problem` says why. Wine's SSL policy
// passes a partial chain, so the status is judged here first.
bool judge_windows_chain(unsigned long chain_error_status, long name_policy_status, TlsProblem& problem);

// The description of the alert a record in clear at the start of `bytes`
// carries (TLS 1.2 refuses a client's certificate so, before its own
// encryption starts), or -1.
int tls_plain_alert(const unsigned char* bytes, std::size_t size);

// The size of the first record in `bytes` when all of it is there, else 0.
std::size_t tls_whole_record(const unsigned char* bytes, std::size_t size);

// Watches the server's handshake in clear for a request of our certificate
// (TLS 1.2 sends its whole first flight so), for an engine that does not
// tell: Wine's SChannel goes on without one and says nothing. Fed the
// server's bytes in any pieces, until its ChangeCipherSpec; TLS 1.3 hides
// the request, and there SChannel tells it (SEC_I_INCOMPLETE_CREDENTIALS).
struct HandshakeWatch {
    std::vector<unsigned char> records;   // bytes of a record not yet whole
    std::vector<unsigned char> messages;  // handshake bytes not yet walked
    bool done = false;                    // encrypted from here, or past the flight, or too long
    bool asked_for_certificate = false;
};
void watch_server_handshake(HandshakeWatch& watch, const unsigned char* bytes, std::size_t size);
