// How long the port stays open for what a USB adapter may still hold.
#include <gtest/gtest.h>

#include "serial/adapter_tail.h"

namespace {

// ------------------------------------------------- the tail in an adapter

struct TailCase {
    const char* name;
    AdapterPlatform platform;
    bool usb;
    const char* vendor;
    const char* product;
    const char* driver;  // Linux: as sysfs names it, the port's description
    long long unconfirmed_bytes;
    long long linger_ms;
};

// How long the port stays open after the last drain: the line's time at
// 1200 baud for what the adapter can still hold (the smaller of what came
// since the device last confirmed and the adapter's buffer, and the two
// characters in its UART), where its driver does not wait for it. A
// pseudo-terminal and a UART never wait.
TEST(AdapterTail, LingersOnlyWhereTheDriverCannotWaitForTheAdapter) {
    const TailCase cases[] = {
        {"pseudo-terminal", platform_linux, false, "", "", "", 131073, 0},
        {"8250 UART", platform_linux, false, "", "", "serial8250", 131073, 0},
        {"Windows COM1 on a UART", platform_windows, false, "", "", "Communications Port (COM1)", 131073, 0},
        {"ftdi_sio waits for the chip's transmitter", platform_linux, true, "0403", "6001", "ftdi_sio", 131073, 0},
        {"cp210x waits for the chip's queue", platform_linux, true, "10c4", "ea60", "cp210x", 131073, 0},
        {"FT232R on Windows", platform_windows, true, "0403", "6001", "USB Serial Port (COM7)", 131073, 3217},
        {"FT2232H on Windows", platform_windows, true, "0403", "6010", "USB Serial Port (COM8)", 131073, 34150},
        {"FT-X on Windows", platform_windows, true, "0403", "6015", "USB Serial Port (COM9)", 131073, 4284},
        {"CP2102 on Windows", platform_windows, true, "10c4", "ea60", "Silicon Labs CP210x (COM3)", 131073, 5350},
        {"FT232R on macOS", platform_other_posix, true, "0403", "6001", "", 131073, 3217},
        {"CH340 on Linux: unknown buffer, bounded", platform_linux, true, "1a86", "7523", "ch341-uart", 131073, 8550},
        {"PL2303 on Linux, small file", platform_linux, true, "067b", "2303", "pl2303", 10, 100},
        {"pelkron2's terminator after the last acknowledgement", platform_windows, true, "0403", "6001", "", 1, 25},
        {"nothing unconfirmed", platform_windows, true, "0403", "6001", "", 0, 0},
    };
    for (const TailCase& c : cases) {
        SerialPortInfo port;
        port.usb = c.usb;
        port.identity = UsbIdentity{c.vendor, c.product, ""};
        port.description = c.driver;
        EXPECT_EQ(adapter_linger_ms(c.platform, port, c.unconfirmed_bytes), c.linger_ms) << c.name;
    }
}

}  // namespace
