// What a USB serial adapter may still hold for the line once its driver
// says that everything has left, and how long to keep the port open for
// it. Some drivers stop sending what the adapter holds when the port is
// closed, and the close drops DTR, on which many devices reset: a file
// whose tail is lost there would still have ended with status 0. Nothing
// here touches the system; the evidence behind each choice is in
// docs/usb-adapters.md.
#pragma once

#include "port/port.h"

enum AdapterPlatform { platform_linux, platform_windows, platform_other_posix };

// The most the adapter can hold beyond what the end of a drain waits for,
// in bytes. 0 for a port that is no USB adapter (a UART, whose driver waits
// for its transmitter; a pseudo-terminal), and on Linux for the drivers
// whose drain waits for the adapter's own transmitter. Otherwise the
// adapter's transmit buffer, known by its USB identity, or a bound for an
// adapter we do not know.
long long adapter_tail_bytes(AdapterPlatform platform, const SerialPortInfo& port);

// How long, in ms, the line at 1200 baud 8N1 needs for what the adapter can
// still hold: the smaller of `unconfirmed_bytes` (what was written since the
// device last showed that it had everything) and adapter_tail_bytes, and
// the two characters in the adapter's UART behind its buffer. 0 when
// nothing can be left.
long long adapter_linger_ms(AdapterPlatform platform, const SerialPortInfo& port, long long unconfirmed_bytes);
