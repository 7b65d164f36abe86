#include "tests/support/tls_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/ser2net.h"

namespace testing_support {

namespace {

const char* const openssl_program = "/usr/bin/openssl";

// A peer that has gone is an error here, never a signal to the test.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

OpensslServer::OpensslServer(const std::string& folder, const std::vector<std::string>& arguments)
    : port_(free_port()), log_(folder + "/s_server.log") {
    std::vector<std::string> command = {openssl_program, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                        "-rev", "-msg"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork.
    pid_ = fork();
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(openssl_program, argv.data());
        _exit(127);
    }
    if (!wait_until([&] { return listening(port_); }, std::chrono::seconds(5))) {
        ADD_FAILURE() << "openssl s_server does not listen on port " << port_ << ": " << log();
    }
}

OpensslServer::~OpensslServer() { stop(); }

void OpensslServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string OpensslServer::log() const {
    std::ifstream text(log_);
    return std::string(std::istreambuf_iterator<char>(text), {});
}

Relay::Relay(int target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_to_loopback(listener_);
    listen(listener_, 1);
    thread_ = std::thread([this, target_port] { run(target_port); });
}

Relay::~Relay() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

bool Relay::wait_for_end() { return wait_until([&] { return ended_.load(); }, std::chrono::seconds(5)); }

std::vector<std::uint8_t> Relay::from_client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_client_;
}

void Relay::run(int target_port) {
    int client = -1;
    while (!stopping_ && client < 0) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) > 0) client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_port));
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        close(server);
        ended_ = true;
        return;
    }
    std::uint8_t buffer[65536];
    while (!stopping_) {
        pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(entries, 2, 50) <= 0) continue;
        if (entries[0].revents) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                from_client_.insert(from_client_.end(), buffer, buffer + n);
            }
            if (!write_all(server, buffer, static_cast<std::size_t>(n))) break;
        }
        if (entries[1].revents) {
            const ssize_t n = read(server, buffer, sizeof buffer);
            if (n <= 0) break;
            if (!write_all(client, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    close(client);
    close(server);
    ended_ = true;
}

ScriptedTlsServer::ScriptedTlsServer(Behaviour behaviour, const std::string& certificate, const std::string& key) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_to_loopback(listener_);
    listen(listener_, 1);
    thread_ = std::thread([this, behaviour, certificate, key] { run(behaviour, certificate, key); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

void ScriptedTlsServer::run(Behaviour behaviour, std::string certificate, std::string key) {
    // OpenSSL writes with write(): a client that has gone must not end the
    // test with SIGPIPE. Blocked in this thread alone, it is dropped with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int client = -1;
    while (!stopping_ && client < 0) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) > 0) client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    // Blocking, but never for long: the test ends it with stopping_.
    const timeval limit{0, 100000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1) {
        if (behaviour == greets_early) {
            // No tickets after the handshake: nothing else arrives to wake
            // a client that left the greeting unread.
            SSL_CTX_set_max_early_data(context, 1024);
            SSL_CTX_set_num_tickets(context, 0);
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, client);
        if (behaviour == greets_early) {
            // Reading the (absent) early data answers the client's hello;
            // what is written then follows the server's Finished at once.
            unsigned char early[64];
            std::size_t read = 0, written = 0;
            int result = SSL_READ_EARLY_DATA_ERROR;
            for (int tries = 0; tries < 100 && !stopping_; ++tries) {
                result = SSL_read_early_data(ssl, early, sizeof early, &read);
                if (result != SSL_READ_EARLY_DATA_ERROR) break;
                const int error = SSL_get_error(ssl, 0);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
            }
            if (result == SSL_READ_EARLY_DATA_FINISH) SSL_write_early_data(ssl, "hello\n", 6, &written);
        }
        int accepted = 0;
        for (int tries = 0; tries < 100 && !stopping_ && (accepted = SSL_accept(ssl)) != 1; ++tries) {
            const int error = SSL_get_error(ssl, accepted);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
        }
        handshake_done_ = accepted == 1;
    }
    const std::uint8_t oversized[] = {0x17, 0x03, 0x03, 0xFF, 0xFF};
    std::uint8_t garbage[5 + 64] = {0x17, 0x03, 0x03, 0x00, 0x40};
    for (std::size_t i = 5; i < sizeof garbage; ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);
    bool sent_once = false;
    while (handshake_done_ && !stopping_) {
        switch (behaviour) {
        case reads_nothing:
        case greets_early:
            usleep(20000);
            break;
        case oversized_record:
        case garbage_record:
            if (!sent_once) {
                const bool big = behaviour == oversized_record;
                write_all(client, big ? oversized : garbage, big ? sizeof oversized : sizeof garbage);
                // What follows the oversized header, so that its length is all that is wrong.
                if (big) write_all(client, garbage, sizeof garbage);
                sent_once = true;
            }
            usleep(20000);
            break;
        case key_update_flood:
            SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
            if (SSL_do_handshake(ssl) != 1) usleep(1000);
            ERR_clear_error();
            break;
        }
    }
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(context);
    close(client);
}

std::vector<std::pair<int, std::size_t>> tls_records(const std::vector<std::uint8_t>& stream) {
    std::vector<std::pair<int, std::size_t>> records;
    std::size_t at = 0;
    while (stream.size() - at >= 5) {
        const std::size_t length = static_cast<std::size_t>(stream[at + 3]) << 8 | stream[at + 4];
        if (stream.size() - at - 5 < length) break;
        records.emplace_back(stream[at], length);
        at += 5 + length;
    }
    return records;
}

}  // namespace testing_support
