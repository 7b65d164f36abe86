// The RFC 2217 server of Debian's python3-serial (serial.rfc2217.PortManager,
// on which many lab servers are built) serving one device on 127.0.0.1,
// through tests/support/pyserial_rfc2217_server.py.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

// Records a test failure when it cannot run or does not listen.
class PyserialServer {
public:
    PyserialServer(const std::string& folder, const std::string& device, int port);
    ~PyserialServer();
    PyserialServer(const PyserialServer&) = delete;
    PyserialServer& operator=(const PyserialServer&) = delete;

    std::string address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    pid_t pid_ = -1;
};

}  // namespace testing_support
