// The look for other processes that hold the port, on a made-up /proc:
// each process a folder with its name in comm and its descriptors as links
// in fd/, as Linux shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "serial/port_holders.h"
#include "tests/support/upload.h"

using testing_support::ScratchDir;

namespace {

struct FakeProcess {
    std::string pid;
    const char* comm;  // null: no comm file
    std::vector<std::pair<std::string, std::string>> descriptors;  // number, link target
    bool readable = true;  // false: no fd folder to read, as another user's process
};

void make_process(const std::string& root, const FakeProcess& process) {
    const std::string folder = root + "/" + process.pid;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    if (process.comm) {
        std::string text = std::string(process.comm) + "\n";
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        FILE* comm = std::fopen((folder + "/comm").c_str(), "wb");
        ASSERT_NE(comm, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), comm);
        std::fclose(comm);
    }
    if (!process.readable) return;
    ASSERT_EQ(mkdir((folder + "/fd").c_str(), 0755), 0);
    for (const auto& [number, target] : process.descriptors) {
        ASSERT_EQ(symlink(target.c_str(), (folder + "/fd/" + number).c_str()), 0) << target;
    }
}

dev_t device_of(const char* path) {
    struct stat info {};
    EXPECT_EQ(stat(path, &info), 0) << path;
    return info.st_rdev;
}

std::vector<std::string> named(std::vector<PortHolder> holders) {
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    std::vector<std::string> names;
    for (const PortHolder& holder : holders) names.push_back(holder.program + " " + std::to_string(holder.pid));
    return names;
}

// /dev/null plays the port: a character device every machine has.
TEST(PortHolders, AreTheOtherProcessesWithTheDeviceOpen) {
    ScratchDir proc;
    const std::string regular = proc.write("regular-file", {1});
    const std::vector<FakeProcess> processes = {
        {"100", "monitor", {{"0", "/dev/zero"}, {"3", "/dev/null"}}},
        {"200", "sleep", {{"0", "/dev/zero"}, {"1", regular}}},                 // other files only
        {"300", "pelkron2", {{"5", "/dev/null"}}},                             // ourselves
        {"400", "root-daemon", {}, false},                                     // not ours to see
        {"500", nullptr, {{"7", "/dev/null"}}},                                // gone before its name was read
        {"600", "dangling", {{"2", proc.path() + "/gone"}, {"9", "/dev/null"}}},  // a link that leads nowhere first
        {"self", "not-a-process", {{"1", "/dev/null"}}},
    };
    for (const FakeProcess& process : processes) make_process(proc.path(), process);

    const HolderScan scan = find_port_holders(proc.path(), device_of("/dev/null"), 300);
    EXPECT_TRUE(scan.complete);
    EXPECT_EQ(named(scan.holders), (std::vector<std::string>{"monitor 100", " 500", "dangling 600"}));

    // Another device: /dev/zero is held by two, /dev/null's holders are not.
    EXPECT_EQ(named(find_port_holders(proc.path(), device_of("/dev/zero"), 300).holders),
              (std::vector<std::string>{"monitor 100", "sleep 200"}));
}

TEST(PortHolders, NoProcFolderMeansNoneSeen) {
    const HolderScan scan = find_port_holders("/nonexistent-proc", device_of("/dev/null"), 1);
    EXPECT_TRUE(scan.complete);
    EXPECT_TRUE(scan.holders.empty());
}

// A look stops at its bound and says that it did.
TEST(PortHolders, StopAtTheBoundOfDescriptors) {
    ScratchDir proc;
    for (int pid = 10; pid < 20; ++pid) {
        make_process(proc.path(), {std::to_string(pid), "holder", {{"1", "/dev/null"}}});
    }
    HolderScanBounds bounds;
    bounds.most_descriptors = 5;
    const HolderScan scan = find_port_holders(proc.path(), device_of("/dev/null"), 1, bounds);
    EXPECT_FALSE(scan.complete);
    EXPECT_EQ(scan.holders.size(), 5u);

    bounds.most_descriptors = 100;
    const HolderScan whole = find_port_holders(proc.path(), device_of("/dev/null"), 1, bounds);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.holders.size(), 10u);
}

}  // namespace
