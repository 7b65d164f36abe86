#include "tests/support/pyserial_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/ser2net.h"

namespace testing_support {

namespace {

// Debian's own Python, which has Debian's python3-serial: not whatever
// python3 comes first in the PATH.
const char* const python_program = "/usr/bin/python3";

}  // namespace

PyserialServer::PyserialServer(const std::string& folder, const std::string& device, int port) : port_(port) {
    if (access(python_program, X_OK) != 0 ||
        system((std::string(python_program) + " -c 'import serial.rfc2217' 2>/dev/null").c_str()) != 0) {
        ADD_FAILURE() << python_program << " with pyserial is missing: make installs Debian's python3-serial";
        return;
    }
    // Everything the child needs is made before the fork: the simulated
    // device's thread may be running.
    const std::string log = folder + "/pyserial-server.log";
    const std::string port_text = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(python_program, python_program, PYSERIAL_RFC2217_SERVER, device.c_str(), port_text.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!wait_until([&] { return listening(port); }, std::chrono::seconds(10))) {
        std::ifstream text(log);
        ADD_FAILURE() << "pyserial's server does not listen on port " << port << ": "
                      << std::string(std::istreambuf_iterator<char>(text), {});
    }
}

PyserialServer::~PyserialServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace testing_support
