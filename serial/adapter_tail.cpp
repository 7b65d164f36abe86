#include "serial/adapter_tail.h"

#include <algorithm>

#include "port/line.h"

namespace {

// The transmit buffer of the chips behind the common USB identities (host
// to line, in bytes), from their makers' data sheets. Where one identity
// stands for several chips, the largest.
struct KnownChip {
    const char* vendor;
    const char* product;
    long long buffer;
};

const KnownChip known_chips[] = {
    {"0403", "6001", 384},   // FT232R 256, FT232BM 384
    {"0403", "6010", 4096},  // FT2232C/D 384, FT2232H 4 KiB a channel
    {"0403", "6011", 2048},  // FT4232H, 2 KiB a channel
    {"0403", "6014", 1024},  // FT232H
    {"0403", "6015", 512},   // FT230X, FT231X, FT234XD
    {"10c4", "ea60", 640},   // CP2102, CP2104
};

// An adapter we do not know: more than any of the single-port chips above
// holds, 8.5 s of the line at most.
constexpr long long unknown_adapter_buffer = 1024;

// Linux drivers whose tcdrain() waits until the adapter's own transmitter
// is empty (their tx_empty callback, polled by usb-serial's
// wait_until_sent), by the name sysfs gives the port's driver.
const char* const draining_linux_drivers[] = {
    "ftdi_sio", "cp210x", "f81232", "f81534", "mxuport", "ti_usb_3410_5052_1", "ti_usb_3410_5052_2",
};

constexpr long long characters_in_the_uart = 2;  // its holding and shift registers, behind the buffer

}  // namespace

long long adapter_tail_bytes(AdapterPlatform platform, const SerialPortInfo& port) {
    if (!port.usb) return 0;
    if (platform == platform_linux &&
        std::any_of(std::begin(draining_linux_drivers), std::end(draining_linux_drivers),
                    [&](const char* driver) { return port.description == driver; })) {
        return 0;
    }
    for (const KnownChip& chip : known_chips) {
        if (port.identity.vendor == chip.vendor && port.identity.product == chip.product) return chip.buffer;
    }
    return unknown_adapter_buffer;
}

long long adapter_linger_ms(AdapterPlatform platform, const SerialPortInfo& port, long long unconfirmed_bytes) {
    const long long held = std::min(unconfirmed_bytes, adapter_tail_bytes(platform, port));
    if (held <= 0) return 0;
    const long long characters = held + characters_in_the_uart;
    // Rounded up: a linger a little long costs nothing, one too short the tail.
    return (characters * line_bits_per_character * 1000 + line_baud - 1) / line_baud;
}
