// TLS over an already connected socket of the network backend: RFC 2217
// inside TLS (rfc2217s://). OpenSSL on POSIX systems (network/tls_openssl.cpp),
// SChannel on Windows (network/tls_schannel.cpp); both behave alike, and
// what they share is in network/tls_common.cpp.
//
// How the backend uses it: it connects with net_connect as for rfc2217://,
// starts TLS on the socket with tls_start, and from then on calls the tls_
// function in place of each net_ one on that socket:
//
//   net_send    -> tls_send     bytes are gathered, not yet sent
//   net_push    -> tls_push     what is gathered goes out as one record
//   net_wait    -> tls_wait     also "readable" for bytes already decrypted
//   net_receive -> tls_receive
//   net_close   -> tls_close (close_notify), then net_close
//
// The programs write one byte at a time; a record per byte would cost 20
// bytes and a cipher call each. So what tls_send is given waits in a buffer
// until tls_push seals it into one record, or until the buffer holds a
// whole record (16 KiB). tls_wait does not seal: the backend pushes where
// it pushes the plain socket, before each wait for an answer, except where
// the server already holds enough ahead of its line (its push policy,
// network/rfc2217.h), so that records are not sealed per marker.
//
// Every call is non-blocking or bounded like the net_ functions: tls_send
// and tls_receive never wait; tls_wait waits at most its limit; tls_start
// and tls_close end by their deadline (monotonic_ms, link/clock.h). A
// sealed record the socket does not take at once waits (at most two
// records' worth) and goes out at the next send, push or wait.
//
// Refusals are facts (TlsProblem), never words: the command line words
// them. Some arrive only after the handshake: a server that wants a
// certificate of ours and gets none, or one it refuses, may finish the
// handshake and then close the connection (ser2net does, and TLS 1.3
// always lets the client finish first). So when a receive reports a closed
// connection or a failure, tls_failure says why, and a server that closes
// before sending any data after it asked for our certificate is a
// certificate refusal, not a mere close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/socket.h"

struct TlsSettings {
    // The host in the address, without brackets: the certificate must be
    // made for it (a name, or an address among its IP addresses). Sent as
    // the server name (SNI) when it is a name.
    std::string host;
    // PEM file with the CA certificate(s) the server's chain must lead to;
    // a self-signed server certificate may be its own CA. Empty: the
    // system's trust store.
    std::string ca_file;
    // Our certificate (PEM; on Windows also a .pfx, which holds the key as
    // well) and its private key (PEM). Empty: none.
    std::string cert_file;
    std::string key_file;
    // The .pfx's password (Windows), or an encrypted PEM key's pass phrase.
    // Nothing is ever asked on the terminal.
    std::string password;
    // A plain RFC 2217 server speaks first (its telnet negotiation); a TLS
    // server waits for us. The handshake starts only after the server has
    // been silent this long, so that a plain port given as rfc2217s:// is
    // refused without a byte of ours reaching its device. A server on the
    // same network greets within a millisecond or two.
    int silence_before_hello_ms = 300;
};

// TlsProblem, the facts of a refusal, is in port/port.h: a port's failure
// carries it up to the command line.


struct TlsFailure {
    TlsProblem problem = tls_other;
    std::string file;    // the file problems: which file
    std::string detail;  // the system's or the library's words, if any
    // tls_not_tls: the first bytes the server sent (at most 256), for the
    // backend to tell a plain RFC 2217 server, or its words, from others.
    std::vector<unsigned char> received;
};

struct TlsSession;

// The handshake on `socket` (connected, non-blocking), with every check,
// finished by `deadline_ms`. On success `session` is set; on failure it is
// null, `failure` says why, and nothing of the caller's has been sent. The
// socket stays the caller's either way.
bool tls_start(std::intptr_t socket, const TlsSettings& settings, long long deadline_ms, TlsSession*& session,
               TlsFailure& failure);

// net_send's conventions: the count taken (0 when none can be taken until
// the socket takes what is sealed; tls_wait with want_write waits for
// that), -3 when the server has closed or reset the connection, -1 on
// another failure (tls_failure says why).
long tls_send(TlsSession* session, const unsigned char* data, std::size_t size);

// Seals what tls_send has gathered into one record and sends it, with
// anything sealed before, as far as the socket takes it now; the rest goes
// at the next send, push or wait. False when the connection has failed.
bool tls_push(TlsSession* session);

// net_receive's conventions: the count of decrypted bytes, 0 when the
// server closed the connection (its close_notify, or a bare close), -3 when
// it reset it, -1 on any other failure, -2 when nothing is there yet:
// neither decrypted nor arrived. Only then -2, so that "nothing more" is
// true when it says so. Takes in at most a few records' worth per call.
long tls_receive(TlsSession* session, unsigned char* data, std::size_t size);

// net_wait's conventions. Readable at once when decrypted bytes wait; sends
// sealed records as the socket takes them while it waits, and leaves what
// is gathered for tls_push. With want_write: until tls_send can take bytes.
NetWait tls_wait(TlsSession* session, bool want_write, int timeout_ms, bool& readable);

// Why the last call failed, or why the server closed the connection: a
// close before any data from a server that asked for our certificate is
// tls_certificate_required or tls_certificate_refused.
const TlsFailure& tls_failure(const TlsSession* session);

// The protocol agreed, as "TLS 1.2" or "TLS 1.3".
std::string tls_version(const TlsSession* session);

// Sends what is gathered or still unsent, then our close_notify, as far as
// the deadline allows (one try without waiting once it has passed), and
// frees the session. The socket stays open for net_close.
void tls_close(TlsSession* session, long long deadline_ms);

// Frees the session and sends nothing more: after a time-out, what is on
// its way must not reach the device (the backend then resets the
// connection, see net_discard_unsent).
void tls_discard(TlsSession* session);

// Bytes of ours on the network and records sealed so far, for the bench.
struct TlsCounts {
    unsigned long long plain_bytes = 0;   // handed to tls_send
    unsigned long long cipher_bytes = 0;  // taken by the socket, the handshake included
    unsigned long long records = 0;       // sealed from tls_send's bytes
};
TlsCounts tls_counts(const TlsSession* session);

// Whether a key file is kept from other users: false when its group or
// others may read it (a fact for a warning). Windows keeps access in ACLs,
// which a home folder's files inherit: true there.
bool tls_key_file_is_private(const std::string& path);

// Whether the bytes a server sent begin a TLS record (an alert or a
// handshake, TLS 1.0 to 1.3): what a TLS server may answer a plain client's
// telnet negotiation with, where a plain RFC 2217 server sends telnet
// commands or words. Needs three bytes; fewer are no record.
bool looks_like_tls_record(const unsigned char* bytes, std::size_t size);

// What a failed handshake or an early close means when the server asked for
// a certificate of ours (`asked`): whether we gave one, whether it sent an
// alert (its description; -1 when it closed or reset without one), and
// whether any data had come from it. `otherwise` when it does not concern
// our certificate.
TlsProblem judge_refusal(bool asked, bool given, int alert, bool data_seen, TlsProblem otherwise);
