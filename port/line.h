// The line every backend sets up and the programs count with, decided
// here once: 1200 baud, 8 data bits, no parity, one stop bit; in pelkron's
// profile paced by the device's XOFF/XON; reads that give up after a
// second. The simulated device (device/) keeps its own numbers on purpose:
// it checks the senders against what it knows, not against this file.
#pragma once

constexpr long line_baud = 1200;
constexpr long line_bits_per_character = 10;  // 8N1: a start bit, 8 data bits, a stop bit
constexpr long line_bytes_per_second = line_baud / line_bits_per_character;  // 120 wire bytes

constexpr unsigned char xon_byte = 0x11;   // the device releases pelkron's output
constexpr unsigned char xoff_byte = 0x13;  // the device holds it

// A read that receives nothing gives up after this long: pelkron2 prints a
// "0 - xx" line about once a second while it waits.
constexpr int read_timeout_ms = 1000;
