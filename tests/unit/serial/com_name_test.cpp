// Windows' port names: which are COM ports, the device namespace, and the
// command that resets the handshake a COM port keeps.
#include <gtest/gtest.h>

#include "serial/com_name.h"

namespace {

struct NameRow {
    const char* name;
    bool com;
    const char* opened_as;  // as CreateFile is given it
    const char* bare;       // without the device namespace
    const char* reset;      // what resets its handshake
};

TEST(ComNames, AreOpenedThroughTheDeviceNamespaceAndResetByName) {
    const NameRow rows[] = {
        {"COM1", true, "\\\\.\\COM1", "COM1", "mode COM1: odsr=off idsr=off octs=off"},
        {"com12", true, "\\\\.\\com12", "com12", "mode com12: odsr=off idsr=off octs=off"},
        {"\\\\.\\COM7", false, "\\\\.\\COM7", "COM7", "mode COM7: odsr=off idsr=off octs=off"},
        {"\\\\.\\CNCA0", false, "\\\\.\\CNCA0", "CNCA0", ""},
        {"CNCA0", false, "\\\\.\\CNCA0", "CNCA0", ""},
        {"COM", false, "\\\\.\\COM", "COM", ""},
        {"COM1a", false, "\\\\.\\COM1a", "COM1a", ""},
        {"/dev/ttyS5", false, "\\\\.\\/dev/ttyS5", "/dev/ttyS5", ""},
    };
    for (const NameRow& row : rows) {
        EXPECT_EQ(is_com_port_name(row.name), row.com) << row.name;
        EXPECT_EQ(in_device_namespace_form(row.name), row.opened_as) << row.name;
        EXPECT_EQ(without_device_namespace(row.name), row.bare) << row.name;
        EXPECT_EQ(com_settings_reset_command(row.name), row.reset) << row.name;
    }
}

// Windows says "access denied" of a port in use, of a folder and of what
// the user may not open: the name and the file system tell which.
TEST(ComNames, AccessDeniedMeansInUseNoPortOrNoAccess) {
    struct Row {
        const char* name;
        bool names_file_or_folder;
        PortProblem problem;
    };
    const Row rows[] = {
        {"COM7", false, port_in_use},
        {"com12", true, port_in_use},  // a device answers the file system too
        {"\\\\.\\CNCA0", false, port_in_use},
        {"C:\\Windows", true, port_not_serial},
        {"C:\\fw.bin", true, port_not_serial},
        {"\\\\server\\share", false, port_no_access},
        {"C:\\System Volume Information\\x", false, port_no_access},
    };
    for (const Row& row : rows) EXPECT_EQ(access_denied_problem(row.name, row.names_file_or_folder), row.problem) << row.name;
}

TEST(ComNames, AreComAndANumberInAnyLetterCase) {
    for (const char* name : {"COM1", "com12", "Com7"}) EXPECT_TRUE(is_com_port_name(name)) << name;
    for (const char* name : {"COM", "COMx", "COM1a", "\\\\.\\COM1", "LPT1", "CNCA0"}) {
        EXPECT_FALSE(is_com_port_name(name)) << name;
    }
}

}  // namespace
