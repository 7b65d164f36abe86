// The sockets under the network backend, one file per platform. Sockets are
// non-blocking; every wait has a limit in ms (negative: none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/port.h"

enum NetWait { net_ready, net_quiet, net_failed };

// Why a connection could not be made.
struct NetConnectFailure {
    NetworkReason reason = network_no_reason;
    std::string system_words;  // network_system_error: the system's words
    int seconds = 0;           // the time limit that ran out
};

// Looks the host up and connects to host:service, both within timeout_ms: a
// name lookup that runs past it is abandoned. A numeric address is not
// looked up at all. On failure, `failure` says why.
bool net_connect(const std::string& host, const std::string& service, int timeout_ms, std::intptr_t& socket,
                 NetConnectFailure& failure);
// Waits until the socket can be read, or (want_write) written, or has failed.
// `readable` tells which of the two it was when both were asked for.
NetWait net_wait(std::intptr_t socket, bool want_write, int timeout_ms, bool& readable);
// Sends what the socket takes now: the count (0 when it is full), -3 when
// the other side has closed or reset the connection, or -1.
long net_send(std::intptr_t socket, const unsigned char* data, std::size_t size);
// Receives what has arrived: the count, 0 when the other side closed, -3
// when it reset the connection, -1 on any other failure, -2 when nothing is
// there yet.
long net_receive(std::intptr_t socket, unsigned char* data, std::size_t size);
// Sends at once what the socket holds back to gather small writes into one
// segment (Nagle's algorithm, left on for the data bytes).
bool net_push(std::intptr_t socket);
// Makes the close reset the connection: what is still queued for sending is
// thrown away rather than delivered.
void net_discard_unsent(std::intptr_t socket);
void net_close(std::intptr_t socket);
// For a fatal signal's handler or Ctrl-C's thread, as net_wait and
// net_receive are too (async-signal-safe: system calls only): sends `data`
// at once, with whatever Nagle's algorithm holds back before it, if the
// socket takes it all now; and closes the socket with a reset, throwing
// away whatever is still unsent.
bool net_send_now(std::intptr_t socket, const unsigned char* data, std::size_t size);
void net_reset(std::intptr_t socket);
std::string net_last_error();
