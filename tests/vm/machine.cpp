/*
 * Starts QEMU as a child process whose stdin and stdout are one end of a socket pair (the guest's
 * console) and whose stderr goes to a log file. A reader thread appends everything the console
 * says to console_text_ and queues each "PK " line, stamped with its arrival time, in reports_
 * under mutex_, waking arrived_. wait_ready, go and finish_run each take those reports in order
 * through next_report against their own deadline, skipping lines they do not look for, so a run
 * goes through them in that order. monitor talks to QEMU's human monitor over a Unix socket,
 * connecting on first use. The destructor quits QEMU, reaps or kills it, then ends the reader
 * thread before closing the descriptors.
 */
#include "tests/vm/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vm {

namespace {

// Reads errno, so it is called straight after the failing system call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// rfind from position 0 can match only at the start, so this tests the prefix without searching
// the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Expects text to start with prefix (callers check with starts_with first): "PK ready" less "PK "
// gives "ready".
std::string after(const std::string& text, const std::string& prefix) { return text.substr(prefix.size()); }

}  // namespace

// The same string serves -device at start and device_add on a replug, so each adapter lands in the
// same socket: with ftdi_hub_port 1 and ftdi_port_on_hub 3 the port field reads 1.3.
std::string ftdi_device(const std::string& id) {
    return "usb-serial,id=" + id + ",bus=xhci.0,port=" + std::to_string(ftdi_hub_port) + "." +
           std::to_string(ftdi_port_on_hub) + ",chardev=port,serial=" + ftdi_serial;
}

std::string kernel_command_line(const std::vector<std::string>& runs) {
    // loglevel=1: the kernel's own messages (a USB disconnect, say) must not
    // break into the middle of the init's report lines on the shared console.
    std::string line = "console=ttyS0 loglevel=1 panic=-1";
    // Each run becomes its own pk.run= word, in the order given.
    for (const std::string& run : runs) line += " pk.run=" + run;
    return line;
}

Machine::Machine(MachineConfig config) : config_(std::move(config)) {
    monitor_path_ = config_.work_dir + "/monitor.sock";
    log_path_ = config_.work_dir + "/qemu.log";
    // QEMU's listening monitor socket cannot bind over a socket file left by an earlier machine in
    // the same directory, so any old one is removed first.
    unlink(monitor_path_.c_str());

    // With -nodefaults the -serial options alone name the guest's ports: the console chardev is
    // the first (ttyS0, as console=ttyS0 expects). -no-reboot turns the reboot that panic=-1 asks
    // for into QEMU ending.
    std::vector<std::string> argv = {
        "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-machine", "pc", "-accel", config_.accel, "-m", "256", "-smp", "1",
        "-kernel", config_.kernel, "-initrd", config_.initrd, "-append", kernel_command_line(config_.runs),
        "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
        "-chardev", "serial,id=port,path=" + config_.port_tty,
        "-monitor", "unix:" + monitor_path_ + ",server=on,wait=off",
    };
    if (config_.adapter == Adapter::uart_16550) {
        // A second -serial makes the port chardev the guest's ttyS1.
        argv.insert(argv.end(), {"-serial", "chardev:port"});
    } else {
        // Otherwise the port chardev goes to an FTDI adapter on a hub on an xHCI controller, at
        // the place ftdi_device gives.
        argv.insert(argv.end(), {"-device", "qemu-xhci,id=xhci", "-device",
                                 "usb-hub,id=hub,bus=xhci.0,port=" + std::to_string(ftdi_hub_port), "-device",
                                 ftdi_device("ftdi")});
    }

    // SOCK_CLOEXEC keeps these ends out of QEMU after exec; dup2's copies onto 0 and 1 do not
    // carry the flag, so only they reach QEMU.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) fail("open " + log_path_);

    std::vector<char*> args;
    // args points into argv's strings, which stay alive and unchanged until execvp; execvp needs
    // the closing nullptr.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        dup2(log, 2);
        execvp(args[0], args.data());
        // Reached only when execvp failed; the message lands in the log that qemu_log reads, and
        // _exit skips the exit handlers and stream flushing the forked copy shares with the
        // parent.
        dprintf(2, "cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // Without closing the parent's copy of the child's end, console_ would never see end of file
    // after QEMU exits, and the reader thread would not stop.
    close(pair[1]);
    close(log);
    console_ = pair[0];
    // Started only once console_ is set, since read_console reads it.
    reader_ = std::thread([this] { read_console(); });
}

Machine::~Machine() {
    if (pid_ > 0) {
        // quit ends QEMU at once; the guest has nothing left to write back.
        try {
            // monitor can throw (no socket, no answer); the wait below runs either way.
            monitor("quit");
        } catch (const std::exception&) {
        }
        // Up to 5 s for QEMU to exit, checked every 20 ms, then SIGKILL and a blocking waitpid, so
        // no zombie is left.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // shutdown wakes the reader blocked in read with end of file; close comes only after the join,
    // so the thread never reads a closed or reused descriptor.
    if (console_ >= 0) shutdown(console_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (console_ >= 0) close(console_);
    if (monitor_ >= 0) close(monitor_);
    unlink(monitor_path_.c_str());
}

// Lines can be split across reads, so pending keeps the unfinished tail: a read of "PK re" then
// one of "ady\r\n" yields one report, "ready". All lines of one read share the time that read
// returned.
void Machine::read_console() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(console_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const Clock::time_point now = Clock::now();
        // The lock covers console_text_, reports_ and the wake-up; pending belongs to this thread
        // alone.
        std::lock_guard<std::mutex> lock(mutex_);
        console_text_.append(buffer, static_cast<std::size_t>(n));
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (starts_with(line, "PK ")) reports_.push_back({now, after(line, "PK ")});
        }
        arrived_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets next_report return at once after the console has ended, instead of sleeping until its
    // deadline.
    console_closed_ = true;
    arrived_.notify_all();
}

// Returns nullopt on timeout, and once the console has closed with nothing left; reports queued
// before the close are still handed out.
std::optional<ConsoleLine> Machine::next_report(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_until(lock, deadline, [this] { return !reports_.empty() || console_closed_; });
    if (reports_.empty()) return std::nullopt;
    ConsoleLine line = reports_.front();
    reports_.pop_front();
    return line;
}

void Machine::send_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, so the loop sends the rest; MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(console_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("writing to the guest's console");
        done += static_cast<std::size_t>(n);
    }
}

bool Machine::qemu_running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // Reaps QEMU once it has exited and clears pid_, so the destructor then skips quit and the
    // wait; a waitpid error counts as still running.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Machine::wait_ready(std::string& failure, std::chrono::milliseconds time_limit) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    for (;;) {
        std::optional<ConsoleLine> line = next_report(deadline);
        if (!line) {
            // Tells a slow guest from a QEMU that has already exited.
            failure = qemu_running() ? "the guest did not become ready in time"
                                     : "QEMU ended before the guest was ready: this machine cannot run the "
                                       "test machine (QEMU's messages below say why)";
            return false;
        }
        if (line->text == "ready") return true;
        if (starts_with(line->text, "insmod-failed")) {
            failure = "the guest could not load a module: " + line->text;
            return false;
        }
    }
}

bool Machine::go(std::size_t number, std::string& failure, std::chrono::milliseconds time_limit) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    // Reset first, so a run with no stty report keeps stty_status -1.
    current_ = GuestRun{};
    send_line("go " + std::to_string(number));
    for (;;) {
        std::optional<ConsoleLine> line = next_report(deadline);
        if (!line) {
            failure = "the guest did not start run " + std::to_string(number);
            return false;
        }
        if (starts_with(line->text, "stty ")) {
            std::istringstream fields(after(line->text, "stty "));
            fields >> current_.stty_status >> current_.stty_settings;
        } else if (starts_with(line->text, "start ")) {
            current_.started_at = line->at;
            return true;
        } else if (starts_with(line->text, "unknown")) {
            failure = "the guest says: " + line->text;
            return false;
        }
    }
}

// Starts from current_, so the stty fields and started_at of go carry over; finished is set only
// by "done", and any other ending returns what came so far.
GuestRun Machine::finish_run(std::chrono::milliseconds time_limit) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    GuestRun run = current_;
    for (;;) {
        std::optional<ConsoleLine> line = next_report(deadline);
        if (!line) {
            run.failure = qemu_running() ? "the run did not end in time" : "QEMU ended";
            return run;
        }
        const std::string& text = line->text;
        if (starts_with(text, "status ")) {
            // atoi gives 0 for text it cannot read.
            run.exit_status = std::atoi(after(text, "status ").c_str());
            run.ended_at = line->at;
        } else if (starts_with(text, "time ")) {
            std::istringstream fields(after(text, "time "));
            double user = 0, system = 0;
            // cpu_seconds stays -1 unless all three numbers were read.
            if (fields >> run.elapsed_seconds >> user >> system) run.cpu_seconds = user + system;
        } else if (starts_with(text, "stdout ")) {
            std::istringstream fields(after(text, "stdout "));
            fields >> run.stdout_sha256 >> run.stdout_lines;
        } else if (starts_with(text, "other ")) {
            run.other_lines.push_back(after(text, "other "));
        } else if (starts_with(text, "stderr ")) {
            run.stderr_text += after(text, "stderr ") + "\n";
        } else if (starts_with(text, "done")) {
            run.finished = true;
            return run;
        }
    }
}

std::string Machine::monitor(const std::string& command) {
    // Collects until a prompt is seen, for at most 10 s in all; end of file returns what came.
    const auto read_to_prompt = [this]() {
        std::string answer;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (answer.find("(qemu) ") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) throw std::runtime_error("QEMU's monitor did not answer");
            pollfd pfd{monitor_, POLLIN, 0};
            // A poll that timed out, was interrupted or failed goes back to the deadline check.
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[1024];
            const ssize_t n = read(monitor_, buffer, sizeof buffer);
            if (n <= 0) break;  // QEMU closed it (after quit)
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer;
    };
    if (monitor_ < 0) {
        monitor_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (monitor_ < 0) fail("socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path needs room for the closing null, hence >=.
        if (monitor_path_.size() >= sizeof address.sun_path) throw std::runtime_error("monitor path too long");
        std::strcpy(address.sun_path, monitor_path_.c_str());
        if (connect(monitor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(monitor_);
            monitor_ = -1;
            fail("connect " + monitor_path_);
        }
        // The first read on a new connection takes the banner and its prompt, so each later read
        // holds only one command's answer.
        read_to_prompt();  // the banner
    }
    const std::string line = command + "\n";
    // A short send counts as failure here; nothing sends the rest.
    if (send(monitor_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        fail("writing to QEMU's monitor");
    }
    std::string answer = read_to_prompt();
    // The monitor echoes the command line; what follows up to the prompt is
    // its answer.
    const std::size_t echo_end = answer.find('\n');
    if (echo_end != std::string::npos) answer.erase(0, echo_end + 1);
    // The last prompt is cut, so "cmd\nerror text\n(qemu) " gives "error text\n" and a command
    // that prints nothing gives an empty answer.
    const std::size_t prompt = answer.rfind("(qemu) ");
    if (prompt != std::string::npos) answer.erase(prompt);
    return answer;
}

std::string Machine::console_log() const {
    // A copy under the lock, since the reader thread may be appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return console_text_;
}

std::string Machine::qemu_log() const {
    // Read again on each call, so it holds what QEMU has written so far; a log that cannot be
    // opened gives an empty string.
    std::ifstream log(log_path_);
    std::ostringstream text;
    text << log.rdbuf();
    return text.str();
}

}  // namespace vm
