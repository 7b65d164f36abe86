// The network backend's sockets on Windows: Winsock, non-blocking, select().
//
// select() is the one wait here, for the connection as for the data:
// WSAPoll before Windows 10 2004 never reports a connection that was
// refused, so a server that refuses would look like one that does not
// answer. (Wine's WSAPoll reports it: the Wine tests cannot show this.)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "network/socket.h"

#include <utility>

#include "common/system_words_win32.h"
#include "port/clock.h"

namespace {

int last_error = 0;

bool failed(NetConnectFailure& failure, NetworkReason reason, std::string words = "", int seconds = 0) {
    failure = NetConnectFailure{reason, std::move(words), seconds};
    return false;
}

bool started() {
    static bool ready = false;
    if (!ready) {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    return ready;
}

// Waits until the socket can be read (or has failed), or with want_write
// until it can be written (a connection in progress: is made or has
// failed), for at most timeout_ms (negative: no limit). Returns >0 ready,
// 0 time out, <0 failure.
int wait_for(SOCKET s, bool want_write, int timeout_ms, bool& readable) {
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    FD_SET(s, &read_set);
    FD_SET(s, &error_set);
    if (want_write) FD_SET(s, &write_set);
    timeval limit{};
    if (timeout_ms >= 0) {
        limit.tv_sec = timeout_ms / 1000;
        limit.tv_usec = (timeout_ms % 1000) * 1000;
    }
    const int ready = select(0, &read_set, &write_set, &error_set, timeout_ms >= 0 ? &limit : nullptr);
    if (ready == SOCKET_ERROR) {
        last_error = WSAGetLastError();
        return -1;
    }
    // A failed connection shows in the error set; the receive, or SO_ERROR
    // for a connection in progress, says how.
    readable = FD_ISSET(s, &read_set) || FD_ISSET(s, &error_set);
    return ready;
}

// A name lookup on a thread of its own, so that it can be waited for with
// a limit on every Windows from 7 on (GetAddrInfoEx takes a time-out only
// from Windows 8). A lookup that runs past the limit is left to finish;
// whichever side lets go last frees the request.
struct Lookup {
    std::string host, service;
    addrinfo* found = nullptr;
    int result = 0;
    volatile LONG holders = 2;
};

void let_go(Lookup* lookup) {
    if (InterlockedDecrement(&lookup->holders) == 0) {
        if (lookup->found) freeaddrinfo(lookup->found);
        delete lookup;
    }
}

DWORD WINAPI look_up_on_its_own(LPVOID parameter) {
    Lookup* lookup = static_cast<Lookup*>(parameter);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    lookup->result = getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &lookup->found);
    let_go(lookup);
    return 0;
}

// A numeric address needs no lookup and gets none.
bool look_up(const std::string& host, const std::string& service, long long deadline, int timeout_ms,
             addrinfo*& found, NetConnectFailure& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) return true;

    Lookup* lookup = new Lookup;
    lookup->host = host;
    lookup->service = service;
    const HANDLE thread = CreateThread(nullptr, 0, look_up_on_its_own, lookup, 0, nullptr);
    if (!thread) {
        delete lookup;
        return failed(failure, network_system_error, system_words(GetLastError()));
    }
    const long long left = deadline - monotonic_ms();
    const DWORD waited = WaitForSingleObject(thread, left > 0 ? static_cast<DWORD>(left) : 0);
    CloseHandle(thread);
    if (waited != WAIT_OBJECT_0) {
        let_go(lookup);
        return failed(failure, network_lookup_too_slow, "", timeout_ms / 1000);
    }
    const bool ok = lookup->result == 0;
    if (ok) {
        found = lookup->found;
        lookup->found = nullptr;
    } else {
        failed(failure, network_system_error, system_words(static_cast<unsigned long>(lookup->result)));
    }
    let_go(lookup);
    return ok;
}

}  // namespace

bool net_connect(const std::string& host, const std::string& service, int timeout_ms, std::intptr_t& socket_out,
                 NetConnectFailure& failure) {
    if (!started()) return failed(failure, network_no_sockets);
    // The lookup and the connection, all within the one limit.
    const long long deadline = monotonic_ms() + timeout_ms;
    addrinfo* found = nullptr;
    if (!look_up(host, service, deadline, timeout_ms, found, failure)) return false;
    failed(failure, network_no_address);
    for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        const SOCKET s = socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
        if (s == INVALID_SOCKET) {
            failed(failure, network_system_error, system_words(static_cast<unsigned long>(WSAGetLastError())));
            continue;
        }
        u_long non_blocking = 1;
        ioctlsocket(s, FIONBIO, &non_blocking);
        int result = connect(s, candidate->ai_addr, static_cast<int>(candidate->ai_addrlen));
        int socket_error = result == 0 ? 0 : WSAGetLastError();
        if (socket_error == WSAEWOULDBLOCK) {
            bool failed = false;
            const long long left = deadline - monotonic_ms();
            const int ready = wait_for(s, true, left > 0 ? static_cast<int>(left) : 0, failed);
            socket_error = WSAETIMEDOUT;
            if (ready > 0) {
                int length = sizeof socket_error;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socket_error), &length) != 0) {
                    socket_error = WSAGetLastError();
                }
            }
        }
        if (socket_error == 0) {
            // Nagle's algorithm stays on, as on POSIX: it gathers the bytes
            // written one at a time while a segment is unacknowledged.
            freeaddrinfo(found);
            socket_out = static_cast<std::intptr_t>(s);
            return true;
        }
        if (socket_error == WSAETIMEDOUT) {
            failed(failure, network_no_answer, "", timeout_ms / 1000);
        } else {
            failed(failure, network_system_error, system_words(static_cast<unsigned long>(socket_error)));
        }
        closesocket(s);
    }
    freeaddrinfo(found);
    return false;
}

NetWait net_wait(std::intptr_t socket, bool want_write, int timeout_ms, bool& readable) {
    const int ready = wait_for(static_cast<SOCKET>(socket), want_write, timeout_ms, readable);
    if (ready < 0) return net_failed;
    if (ready == 0) return net_quiet;
    return net_ready;
}

long net_send(std::intptr_t socket, const unsigned char* data, std::size_t size) {
    const int n = send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return 0;
    last_error = error;
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ? -3 : -1;
}

long net_receive(std::intptr_t socket, unsigned char* data, std::size_t size) {
    const int n = recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(data), static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return -2;
    last_error = error;
    return error == WSAECONNRESET ? -3 : -1;
}

bool net_push(std::intptr_t socket) {
    // Under Wine this is the POSIX push. Should a Windows stack not send on
    // the switch, what Nagle holds goes out with the server's acknowledgement.
    const BOOL on = TRUE, off = FALSE;
    const SOCKET s = static_cast<SOCKET>(socket);
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
        last_error = WSAGetLastError();
        return false;
    }
    return true;
}

void net_discard_unsent(std::intptr_t socket) {
    const LINGER reset{1, 0};
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
               sizeof reset);
}

void net_close(std::intptr_t socket) { closesocket(static_cast<SOCKET>(socket)); }

bool net_send_now(std::intptr_t socket, const unsigned char* data, std::size_t size) {
    const SOCKET s = static_cast<SOCKET>(socket);
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0) == static_cast<int>(size);
}

void net_reset(std::intptr_t socket) {
    net_discard_unsent(socket);
    closesocket(static_cast<SOCKET>(socket));
}

std::string net_last_error() { return system_words(static_cast<unsigned long>(last_error)); }
