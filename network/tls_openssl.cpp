// The TLS engine on POSIX systems: OpenSSL 3 (Debian's libssl3).
//
// The library reads and writes memory buffers, never the socket: every byte
// to and from the server passes through network/tls_common.cpp's bounded
// sends and waits, so the library can neither block nor hold more of the
// server's bytes than one take-in.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "port/clock.h"
#include "network/tls_engine.h"

struct TlsSession {
    TlsIo io;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* from_server = nullptr;  // ciphertext for the library to read (owned by ssl)
    BIO* to_server = nullptr;    // ciphertext the library wrote (owned by ssl)
    // The library may hold more decrypted bytes or whole records: the last
    // read returned data and nothing has said otherwise since.
    bool more_may_wait = false;
    bool ended = false;  // closed or failed: further reads say so again
    long ended_with = 0;  // what tls_receive returned then
    unsigned char chunk[record_size_limit];  // one take-in from the socket
};

TlsIo& tls_io(TlsSession* session) { return session->io; }

namespace {

// The library's words for what failed last, or `fallback`.
std::string library_words(const std::string& fallback = "") {
    unsigned long code = 0, last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return fallback;
    const char* reason = ERR_reason_error_string(last);
    return reason ? reason : fallback;
}

// Why a key did not load, from every error the library queued: the last
// one only says "PEM lib".
TlsProblem problem_of_key_errors() {
    TlsProblem problem = tls_no_key_in_file;
    unsigned long code = 0;
    while ((code = ERR_peek_error()) != 0) {
        const int library = ERR_GET_LIB(code), reason = ERR_GET_REASON(code);
        if (library == ERR_LIB_X509 && (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH)) {
            return tls_key_mismatch;
        }
        // An encrypted key that does not open with the password given.
        if ((library == ERR_LIB_PEM && (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_BAD_DECRYPT ||
                                        reason == PEM_R_PROBLEMS_GETTING_PASSWORD)) ||
            (library == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
            (library == ERR_LIB_PROV && (reason == PROV_R_BAD_DECRYPT || reason == PROV_R_UNABLE_TO_GET_PASSPHRASE))) {
            problem = tls_wrong_password;
        }
        if (ERR_peek_error() == ERR_peek_last_error()) break;  // the last: library_words takes it
        ERR_get_error();
    }
    return problem;
}

// Moves what the library has written for the server to the unsent records.
bool take_library_output(TlsSession& s) {
    const int pending = BIO_ctrl_pending(s.to_server) > 0 ? static_cast<int>(BIO_ctrl_pending(s.to_server)) : 0;
    if (pending == 0) return true;
    const std::size_t at = s.io.unsent.size();
    s.io.unsent.resize(at + static_cast<std::size_t>(pending));
    const int read = BIO_read(s.to_server, s.io.unsent.data() + at, pending);
    s.io.unsent.resize(at + static_cast<std::size_t>(read > 0 ? read : 0));
    if (s.io.unsent.size() - s.io.unsent_from > unsent_limit) {
        return tls_fail(s.io, tls_other, "the server takes none of our records while it makes us send more");
    }
    return true;
}

// Whether the file can be read, for a failure that names it with the
// system's words rather than the library's.
bool readable(TlsIo& io, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return tls_fail(io, tls_file_unreadable, std::strerror(errno), path);
    std::fclose(file);
    return true;
}

// An encrypted PEM key is opened with the password given, never by asking
// on the terminal (the library's default).
int give_password(char* buffer, int size, int, void* settings) {
    const std::string& password = static_cast<const TlsSettings*>(settings)->password;
    if (password.empty() || static_cast<int>(password.size()) > size) return -1;
    std::memcpy(buffer, password.data(), password.size());
    return static_cast<int>(password.size());
}

// Watches the handshake for what the results alone do not tell: whether
// the server asked for our certificate, and which alert it sent.
void watch_messages(int write_p, int, int content_type, const void* buffer, std::size_t length, SSL*, void* arg) {
    TlsIo& io = static_cast<TlsSession*>(arg)->io;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    if (write_p || length < 1) return;
    if (content_type == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) io.asked_for_certificate = true;
    if (content_type == SSL3_RT_ALERT && length >= 2) io.alert_received = bytes[1];
}

bool load_files(TlsSession& s, const TlsSettings& settings) {
    TlsIo& io = s.io;
    SSL_CTX_set_default_passwd_cb(s.context, give_password);
    SSL_CTX_set_default_passwd_cb_userdata(s.context, const_cast<TlsSettings*>(&settings));
    if (!settings.ca_file.empty()) {
        if (!readable(io, settings.ca_file)) return false;
        if (SSL_CTX_load_verify_locations(s.context, settings.ca_file.c_str(), nullptr) != 1) {
            return tls_fail(io, tls_no_certificate_in_file, library_words(), settings.ca_file);
        }
    } else if (SSL_CTX_set_default_verify_paths(s.context) != 1) {
        return tls_fail(io, tls_other, library_words("the system's trust store cannot be read"));
    }
    if (settings.cert_file.empty()) return true;
    const std::string& key_file = settings.key_file.empty() ? settings.cert_file : settings.key_file;
    if (!readable(io, settings.cert_file) || !readable(io, key_file)) return false;
    if (SSL_CTX_use_certificate_chain_file(s.context, settings.cert_file.c_str()) != 1) {
        return tls_fail(io, tls_no_certificate_in_file, library_words(), settings.cert_file);
    }
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(s.context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        const TlsProblem problem = problem_of_key_errors();
        return tls_fail(io, problem, library_words(), key_file);
    }
    if (SSL_CTX_check_private_key(s.context) != 1) {
        return tls_fail(io, tls_key_mismatch, library_words(), key_file);
    }
    io.certificate_given = true;
    return true;
}

// The server's certificate, judged by the library's verification.
TlsProblem problem_of_verification(long result) {
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return tls_expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return tls_wrong_name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_PURPOSE:
        return tls_untrusted;
    default:
        return tls_other;
    }
}

// Why the handshake or a later read failed, from what the library and the
// watch saw.
void judge_failure(TlsSession& s, TlsProblem otherwise, const std::string& words) {
    TlsIo& io = s.io;
    const long verification = SSL_get_verify_result(s.ssl);
    if (verification != X509_V_OK) {
        tls_fail(io, problem_of_verification(verification), X509_verify_cert_error_string(verification));
        return;
    }
    const TlsProblem problem = judge_refusal(io.asked_for_certificate, io.certificate_given, io.alert_received,
                                             io.data_seen, otherwise);
    std::string detail = words;
    if (io.alert_received >= 0) {
        // OpenSSL 3.0 has no name for TLS 1.3's certificate_required.
        const std::string name = io.alert_received == 116 ? "certificate required"
                                                           : SSL_alert_desc_string_long(io.alert_received);
        detail = "alert " + std::to_string(io.alert_received) + " (" + name + ")";
    }
    tls_fail(io, problem, detail);
}

// What a close, a reset or a failed send during or right after the
// handshake means: refusals of our certificate come that way.
void judge_io_failure(TlsSession& s) {
    const TlsFailure seen = s.io.failure;
    if (seen.problem == tls_timed_out || seen.problem == tls_not_tls) return;
    judge_failure(s, seen.problem, seen.detail);
}

bool handshake(TlsSession& s, long long deadline_ms) {
    TlsIo& io = s.io;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(s.ssl);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, result);
        const std::string words = library_words();
        // What the library wrote goes out first: our next message, or the
        // alert that tells the server why we give up.
        const bool sent = take_library_output(s) && tls_send_unsent_by(io, deadline_ms);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
            judge_failure(s, tls_other, words.empty() ? "the handshake failed" : words);
            return false;
        }
        if (!sent) {
            judge_io_failure(s);
            return false;
        }
        if (error == SSL_ERROR_NONE) return true;
        const long n = tls_receive_by(io, s.chunk, sizeof s.chunk, deadline_ms);
        if (n <= 0) {
            judge_io_failure(s);
            return false;
        }
        BIO_write(s.from_server, s.chunk, static_cast<int>(n));
    }
}

void free_session(TlsSession* s) {
    if (s->ssl) SSL_free(s->ssl);  // frees the two buffers with it
    if (s->context) SSL_CTX_free(s->context);
    delete s;
}

}  // namespace

bool tls_start(std::intptr_t socket, const TlsSettings& settings, long long deadline_ms, TlsSession*& session,
               TlsFailure& failure) {
    session = nullptr;
    TlsSession* s = new TlsSession;
    s->io.socket = socket;
    const auto give_up = [&]() {
        failure = s->io.failure;
        free_session(s);
        return false;
    };
    ERR_clear_error();
    s->context = SSL_CTX_new(TLS_client_method());
    if (!s->context) {
        tls_fail(s->io, tls_other, library_words("the TLS library cannot start"));
        return give_up();
    }
    SSL_CTX_set_min_proto_version(s->context, TLS1_2_VERSION);
    SSL_CTX_set_verify(s->context, SSL_VERIFY_PEER, nullptr);
    // No renegotiation: a server cannot make us go through a handshake again.
    SSL_CTX_set_options(s->context, SSL_OP_NO_RENEGOTIATION);
    if (!load_files(*s, settings)) return give_up();

    s->ssl = SSL_new(s->context);
    s->from_server = BIO_new(BIO_s_mem());
    s->to_server = BIO_new(BIO_s_mem());
    if (!s->ssl || !s->from_server || !s->to_server) {
        if (s->from_server) BIO_free(s->from_server);
        if (s->to_server) BIO_free(s->to_server);
        tls_fail(s->io, tls_other, library_words("out of memory"));
        return give_up();
    }
    // An empty buffer means "nothing yet", never the end.
    BIO_set_mem_eof_return(s->from_server, -1);
    SSL_set_bio(s->ssl, s->from_server, s->to_server);
    SSL_set_connect_state(s->ssl);
    SSL_set_msg_callback(s->ssl, watch_messages);
    SSL_set_msg_callback_arg(s->ssl, s);

    // The name or address the certificate must be made for.
    X509_VERIFY_PARAM* checks = SSL_get0_param(s->ssl);
    X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(checks, settings.host.c_str()) != 1) {
        ERR_clear_error();
        if (SSL_set1_host(s->ssl, settings.host.c_str()) != 1 ||
            SSL_set_tlsext_host_name(s->ssl, settings.host.c_str()) != 1) {
            tls_fail(s->io, tls_other, library_words("the host name is not one a certificate can hold"));
            return give_up();
        }
    }

    if (!tls_await_silence(s->io, settings.silence_before_hello_ms, deadline_ms)) return give_up();
    if (!handshake(*s, deadline_ms)) return give_up();
    // What came with the handshake's last records (tickets, the server's
    // first data) waits in the buffer, read at the next receive.
    s->more_may_wait = true;
    s->io.failure = TlsFailure{};
    session = s;
    return true;
}

bool tls_seal(TlsSession* session, const unsigned char* data, std::size_t size) {
    TlsSession& s = *session;
    ERR_clear_error();
    // One write is one record: it holds no more than a record carries.
    if (SSL_write(s.ssl, data, static_cast<int>(size)) != static_cast<int>(size)) {
        return tls_fail(s.io, tls_other, library_words("the record cannot be sealed"));
    }
    return take_library_output(s);
}

bool tls_holds_decrypted(const TlsSession* session) {
    return !session->ended && (session->more_may_wait || SSL_pending(session->ssl) > 0);
}

long tls_receive(TlsSession* session, unsigned char* data, std::size_t size) {
    TlsSession& s = *session;
    TlsIo& io = s.io;
    if (s.ended) return s.ended_with;
    if (io.unsent_from < io.unsent.size()) {
        long status = 0;
        if (!tls_flush(io, &status)) return status;
    }
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(s.ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, n);
        const std::string words = library_words();
        // Answers of the library's own (to a key update, say) go out with
        // our next records.
        if (!take_library_output(s)) {
            s.ended = true;
            return s.ended_with = -1;
        }
        if (n > 0) {
            io.data_seen = true;
            io.taken_in_without_data = 0;
            s.more_may_wait = true;
            return n;
        }
        s.more_may_wait = false;
        if (error == SSL_ERROR_ZERO_RETURN) {
            s.ended = true;
            judge_failure(s, tls_closed, "the server ended TLS (close_notify)");
            return s.ended_with = 0;
        }
        if (error != SSL_ERROR_WANT_READ) {
            s.ended = true;
            judge_failure(s, tls_other, words.empty() ? "the connection failed" : words);
            return s.ended_with = -1;
        }
        if (io.taken_in_without_data >= records_without_data_limit) {
            s.ended = true;
            tls_fail(io, tls_other, "the server sends records without data, and no end of them");
            return s.ended_with = -1;
        }
        const long got = net_receive(io.socket, s.chunk, sizeof s.chunk);
        if (got == -2) return -2;
        if (got <= 0) {
            s.ended = true;
            if (got == -1) {
                tls_fail(io, tls_other, net_last_error());
                return s.ended_with = -1;
            }
            judge_failure(s, got == 0 ? tls_closed : tls_reset,
                          got == 0 ? "the server closed the connection without ending TLS" : net_last_error());
            return s.ended_with = got;
        }
        io.taken_in_without_data += static_cast<std::size_t>(got);
        BIO_write(s.from_server, s.chunk, static_cast<int>(got));
    }
}

std::string tls_version(const TlsSession* session) {
    switch (SSL_version(session->ssl)) {
    case TLS1_2_VERSION:
        return "TLS 1.2";
    case TLS1_3_VERSION:
        return "TLS 1.3";
    default:
        return SSL_get_version(session->ssl);
    }
}

void tls_close(TlsSession* session, long long deadline_ms) {
    TlsSession& s = *session;
    if (!s.ended) {
        tls_push(session);
        // Our close_notify: the server knows the data ended here and was
        // not cut off. Its own is not waited for.
        ERR_clear_error();
        SSL_shutdown(s.ssl);
        ERR_clear_error();
        if (take_library_output(s)) tls_send_unsent_by(s.io, deadline_ms);
    }
    free_session(session);
}

void tls_discard(TlsSession* session) { free_session(session); }

bool tls_key_file_is_private(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return true;  // unreadable: tls_start says so
    return (info.st_mode & (S_IRGRP | S_IROTH)) == 0;
}
