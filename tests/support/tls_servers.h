// TLS peers for the engine's tests where ser2net cannot show a case:
// Debian's `openssl s_server` and a relay that sees the records on the way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// `openssl s_server -rev` on 127.0.0.1: answers every line with the line
// reversed, and prints each TLS message it sends or receives (-msg), its
// alerts among them. `arguments` come after those (-cert, -key, -Verify,
// -tls1_2, ...). Records a test failure when it does not listen.
class OpensslServer {
public:
    OpensslServer(const std::string& folder, const std::vector<std::string>& arguments);
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    int port() const { return port_; }
    // What it has printed so far.
    std::string log() const;
    void stop();

private:
    int port_;
    std::string log_;
    pid_t pid_ = -1;
};

// A relay on 127.0.0.1 in front of `target_port`: takes one connection,
// passes everything on both ways and keeps what the client sent, until
// either side closes.
class Relay {
public:
    explicit Relay(int target_port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }
    // Waits (at most five seconds) for the connection to end; false if it
    // has not.
    bool wait_for_end();
    std::vector<std::uint8_t> from_client() const;

private:
    void run(int target_port);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> from_client_;
    std::thread thread_;
};

// A TLS server of our own for what neither ser2net nor s_server does: one
// thing once the handshake is done, mostly misbehaving (OpenSSL,
// 127.0.0.1, one connection, the certificate and key given).
class ScriptedTlsServer {
public:
    enum Behaviour {
        reads_nothing,      // takes nothing more off the connection
        oversized_record,   // a record header longer than TLS allows
        garbage_record,     // a record whose bytes no key made
        key_update_flood,   // TLS 1.3 key updates, without end and without data
        greets_early,       // TLS 1.3: "hello\n" right behind its Finished, before ours (0.5-RTT)
    };
    ScriptedTlsServer(Behaviour behaviour, const std::string& certificate, const std::string& key);
    ~ScriptedTlsServer();
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    int port() const { return port_; }
    // Whether the handshake was done before it misbehaved.
    bool handshake_done() const { return handshake_done_; }

private:
    void run(Behaviour behaviour, std::string certificate, std::string key);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> handshake_done_{false};
    std::thread thread_;
};

// A stream of TLS records as (content type, length) pairs, as far as whole.
std::vector<std::pair<int, std::size_t>> tls_records(const std::vector<std::uint8_t>& stream);

}  // namespace testing_support
