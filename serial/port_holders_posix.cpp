#include "serial/port_holders.h"

#include "port/clock.h"

#include <cctype>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A process id from a directory name: digits only, else -1.
long process_id(const char* name) {
    if (!*name) return -1;
    for (const char* c = name; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return -1;
    }
    return std::strtol(name, nullptr, 10);
}

// The process's name from its comm file, without the newline; empty when it
// has gone meanwhile or cannot be read. comm holds at most 16 bytes.
std::string program_name(int process_dir) {
    const int fd = openat(process_dir, "comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char text[64];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) return "";
    std::string name(text, static_cast<std::size_t>(n));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    return name;
}

}  // namespace

HolderScan find_port_holders(const std::string& proc_root, dev_t device, long own_pid,
                             const HolderScanBounds& bounds) {
    HolderScan scan;
    DIR* processes = opendir(proc_root.c_str());
    if (!processes) return scan;  // no /proc: nothing to be seen
    const long long deadline = monotonic_ms() + bounds.most_ms;
    long descriptors_seen = 0;
    while (const dirent* entry = readdir(processes)) {
        const long pid = process_id(entry->d_name);
        if (pid < 0 || pid == own_pid) continue;
        if (descriptors_seen >= bounds.most_descriptors || monotonic_ms() >= deadline) {
            scan.complete = false;
            break;
        }
        const int process_dir = openat(dirfd(processes), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (process_dir < 0) continue;  // gone meanwhile
        const int fd_dir = openat(process_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* descriptors = fd_dir >= 0 ? fdopendir(fd_dir) : nullptr;
        if (!descriptors) {
            // Another user's process (or gone): not ours to see.
            if (fd_dir >= 0) close(fd_dir);
            close(process_dir);
            continue;
        }
        bool holds = false;
        while (const dirent* descriptor = readdir(descriptors)) {
            if (descriptor->d_name[0] == '.') continue;
            ++descriptors_seen;
            // The link leads to the open file itself, whatever its name now.
            struct stat target {};
            if (fstatat(dirfd(descriptors), descriptor->d_name, &target, 0) != 0) continue;
            if (S_ISCHR(target.st_mode) && target.st_rdev == device) {
                holds = true;
                break;
            }
            if (descriptors_seen >= bounds.most_descriptors) {
                scan.complete = false;
                break;
            }
        }
        closedir(descriptors);
        if (holds) scan.holders.push_back({pid, program_name(process_dir)});
        close(process_dir);
        if (!scan.complete) break;
    }
    closedir(processes);
    return scan;
}
