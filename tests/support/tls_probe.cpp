// The TLS engine (network/tls.h) on its own, for the tests: connects with the
// network backend's net_connect, starts TLS, sends bytes as the backend
// will (one at a time, pushed every so many), reads what comes back and
// ends with close_notify. Built natively and for Windows, where it runs
// under Wine. It prints facts, one per line, for the tests to check:
//
//   started: TLS 1.3
//   refused: expired            (the problem's name; then file:, detail:, received: lines)
//   received: 48656c6c6f        (the data bytes, in hexadecimal)
//   closed: certificate_required
//   sent: 300 bytes in 3 records, 412 bytes on the network
//
// Exit status: 0 done, 2 no connection, 3 refused at the start, 4 a read or
// a send failed, 1 a wrong command line.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/socket.h"
#include "port/clock.h"
#include "network/tls.h"

namespace {

// A line of output, out at once: a test may end the probe at any time.
void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

const char* problem_name(TlsProblem problem) {
    switch (problem) {
    case tls_untrusted: return "untrusted";
    case tls_wrong_name: return "wrong_name";
    case tls_expired: return "expired";
    case tls_certificate_required: return "certificate_required";
    case tls_certificate_refused: return "certificate_refused";
    case tls_not_tls: return "not_tls";
    case tls_file_unreadable: return "file_unreadable";
    case tls_no_certificate_in_file: return "no_certificate_in_file";
    case tls_no_key_in_file: return "no_key_in_file";
    case tls_wrong_password: return "wrong_password";
    case tls_key_mismatch: return "key_mismatch";
    case tls_timed_out: return "timed_out";
    case tls_closed: return "closed";
    case tls_reset: return "reset";
    case tls_other: return "other";
    }
    return "?";
}

std::string hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool from_hex(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 2) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

void print_failure(const char* label, const TlsFailure& failure) {
    say("%s: %s\n", label, problem_name(failure.problem));
    if (!failure.file.empty()) say("file: %s\n", failure.file.c_str());
    if (!failure.detail.empty()) say("detail: %s\n", failure.detail.c_str());
    if (!failure.received.empty()) say("received: %s\n", hex(failure.received).c_str());
}

struct Options {
    std::string host, port;
    TlsSettings settings;
    std::vector<unsigned char> data;
    unsigned long long zeros = 0;  // then this many zero bytes, made as they go
    std::size_t push_every = 0;    // 0: once, after the last byte
    int wait_ms = 5000;            // the limit of each wait for the socket while sending
    std::vector<unsigned char> read_until;  // read until these bytes have come
    long read_ms = 0;                       // read at most this long (ms)
    bool read_until_close = false;
    bool plain = false;  // no TLS: the clear path, for comparison
    bool discard = false;  // end without close_notify
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--plain") {
            options.plain = true;
            continue;
        }
        if (option == "--read-until-close") {
            options.read_until_close = true;
            continue;
        }
        if (option == "--discard") {
            options.discard = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (option == "--host") {
            options.host = value;
        } else if (option == "--port") {
            options.port = value;
        } else if (option == "--ca") {
            options.settings.ca_file = value;
        } else if (option == "--cert") {
            options.settings.cert_file = value;
        } else if (option == "--key") {
            options.settings.key_file = value;
        } else if (option == "--password-from") {
            const char* password = std::getenv(value.c_str());
            options.settings.password = password ? password : "";
        } else if (option == "--silence-ms") {
            options.settings.silence_before_hello_ms = std::atoi(value.c_str());
        } else if (option == "--send") {
            options.data.insert(options.data.end(), value.begin(), value.end());
        } else if (option == "--send-hex") {
            if (!from_hex(value, options.data)) return false;
        } else if (option == "--send-file") {
            std::FILE* in = std::fopen(value.c_str(), "rb");
            if (!in) return false;
            unsigned char chunk[4096];
            std::size_t n = 0;
            while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) options.data.insert(options.data.end(), chunk, chunk + n);
            std::fclose(in);
        } else if (option == "--send-zeros") {
            options.zeros = static_cast<unsigned long long>(std::strtol(value.c_str(), nullptr, 10));
        } else if (option == "--wait-ms") {
            options.wait_ms = std::atoi(value.c_str());
        } else if (option == "--push-every") {
            options.push_every = static_cast<std::size_t>(std::strtol(value.c_str(), nullptr, 10));
        } else if (option == "--read-until") {
            if (!from_hex(value, options.read_until)) return false;
        } else if (option == "--read-ms") {
            options.read_ms = std::strtol(value.c_str(), nullptr, 10);
        } else {
            return false;
        }
    }
    options.settings.host = options.host;
    return !options.host.empty() && !options.port.empty();
}

bool contains(const std::vector<unsigned char>& haystack, const std::vector<unsigned char>& needle) {
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The two paths the probe compares, behind the same calls.
struct Channel {
    std::intptr_t socket = -1;
    TlsSession* tls = nullptr;

    long send(const unsigned char* data, std::size_t size) {
        return tls ? tls_send(tls, data, size) : net_send(socket, data, size);
    }
    bool push() { return tls ? tls_push(tls) : net_push(socket); }
    NetWait wait(bool want_write, int ms, bool& readable) {
        return tls ? tls_wait(tls, want_write, ms, readable) : net_wait(socket, want_write, ms, readable);
    }
    long receive(unsigned char* data, std::size_t size) {
        return tls ? tls_receive(tls, data, size) : net_receive(socket, data, size);
    }
};

// Reports a failed send or receive.
int failed(Channel& channel, const char* label, long status) {
    if (channel.tls) {
        print_failure(label, tls_failure(channel.tls));
    } else {
        say("%s: %s\n", label, status == 0 ? "closed" : status == -3 ? "reset" : "other");
        say("detail: %s\n", net_last_error().c_str());
    }
    return 4;
}

// Sends the data and the zeros one byte a call, pushed every so many,
// taking in what arrives while the socket is full. The exit status.
int send_everything(Channel& channel, const Options& options, std::vector<unsigned char>& received) {
    unsigned char buffer[4096];
    const unsigned long long total = options.data.size() + options.zeros;
    for (unsigned long long i = 0; i < total; ++i) {
        const unsigned char zero = 0;
        const unsigned char* byte = i < options.data.size() ? &options.data[i] : &zero;
        for (;;) {
            const long n = channel.send(byte, 1);
            if (n < 0) return failed(channel, "send failed", n);
            if (n == 1) break;
            bool readable = false;
            const NetWait wait = channel.wait(true, options.wait_ms, readable);
            if (wait == net_quiet) {
                say("send failed: quiet after %llu bytes\n", i);
                return 4;
            }
            if (wait != net_ready) return failed(channel, "send failed", -1);
            if (readable) {
                // Taken in as the backend does, so that the server never waits on us.
                const long got = channel.receive(buffer, sizeof buffer);
                if (got > 0) received.insert(received.end(), buffer, buffer + got);
                if (got == 0 || got == -1 || got == -3) return failed(channel, "closed", got);
            }
        }
        if (options.push_every && (i + 1) % options.push_every == 0 && !channel.push()) {
            return failed(channel, "send failed", -1);
        }
    }
    if (total > 0 && !channel.push()) return failed(channel, "send failed", -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: tls_probe --host HOST --port PORT [--ca FILE] [--cert FILE] [--key FILE]\n"
                     "  [--password-from VARIABLE] [--silence-ms MS] [--send TEXT | --send-hex HEX | --send-file FILE]\n"
                     "  [--send-zeros N] [--push-every N] [--wait-ms MS] [--read-until HEX] [--read-until-close] [--read-ms MS]\n"
                     "  [--plain] [--discard]\n");
        return 1;
    }
    Channel channel;
    NetConnectFailure error;
    if (!net_connect(options.host, options.port, 5000, channel.socket, error)) {
        say("no connection: reason %d %s\n", static_cast<int>(error.reason), error.system_words.c_str());
        return 2;
    }
    if (!options.plain) {
        TlsFailure failure;
        if (!tls_start(channel.socket, options.settings, monotonic_ms() + 5000, channel.tls, failure)) {
            print_failure("refused", failure);
            net_close(channel.socket);
            return 3;
        }
        say("started: %s\n", tls_version(channel.tls).c_str());
    }

    // One byte a call, as the programs write, pushed every so many.
    std::vector<unsigned char> received;
    unsigned char buffer[4096];
    const int status = send_everything(channel, options, received);
    const long long until = monotonic_ms() + options.read_ms;
    int read_status = 0;
    while (status == 0 && (options.read_until_close || !options.read_until.empty()) && !contains(received, options.read_until) &&
           monotonic_ms() < until) {
        bool readable = false;
        const NetWait wait = channel.wait(false, static_cast<int>(until - monotonic_ms()), readable);
        if (wait == net_failed) {
            read_status = failed(channel, "closed", -1);
            break;
        }
        if (wait == net_quiet) break;
        const long got = channel.receive(buffer, sizeof buffer);
        if (got > 0) {
            received.insert(received.end(), buffer, buffer + got);
            continue;
        }
        if (got != -2) {
            read_status = failed(channel, "closed", got);
            break;
        }
    }
    if (!received.empty()) say("received: %s\n", hex(received).c_str());
    if (channel.tls) {
        const TlsCounts counts = tls_counts(channel.tls);
        // After a failure nothing more goes out, as the backend will do.
        if (options.discard || status != 0) {
            tls_discard(channel.tls);
        } else {
            tls_close(channel.tls, monotonic_ms() + 2000);
        }
        say("sent: %llu bytes in %llu records, %llu bytes on the network\n", counts.plain_bytes,
                    counts.records, counts.cipher_bytes);
    }
    net_close(channel.socket);
    return status != 0 ? status : read_status;
}
