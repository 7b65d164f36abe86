// The telnet and COM-PORT-OPTION (RFC 2217) pieces of the network backend
// that need no socket: what we send, and how what arrives is taken apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rfc2217 {

constexpr unsigned char iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr unsigned char option_binary = 0, option_com_port = 44;

// Client commands; the server answers each with the command plus 100.
constexpr unsigned char set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4, set_control = 5,
                        purge_data = 12;
constexpr unsigned char server_offset = 100;
constexpr unsigned char parity_none = 1, stopsize_one = 1;
// SET-CONTROL values: outbound flow control, and inbound (what the remote
// driver itself sends to the device when its input fills).
constexpr unsigned char control_no_flow = 1, control_xon_xoff = 2, control_no_inbound_flow = 14;
constexpr unsigned char purge_receive = 1;   // the access server's receive buffer
constexpr unsigned char purge_transmit = 2;  // its transmit buffer: what it holds for the device

// The longest subnegotiation kept, option byte included, after unescaping.
// A COM port answer is a command byte and at most four value bytes; a
// server's signature is a line of text.
constexpr std::size_t longest_subnegotiation = 128;

// A data byte as it goes on the connection: 0xFF doubled.
void append_data(std::vector<unsigned char>& out, unsigned char byte);
// IAC verb option.
void append_negotiation(std::vector<unsigned char>& out, unsigned char verb, unsigned char option);
// IAC SB COM-PORT-OPTION command value... IAC SE, 0xFF in the value doubled.
void append_com_port(std::vector<unsigned char>& out, unsigned char command, const std::vector<unsigned char>& value);
// A 32-bit value, most significant byte first, as SET-BAUDRATE takes it.
std::vector<unsigned char> big_endian(std::uint32_t value);

// Which setting a COM port command or answer is about. SET-CONTROL carries
// several (outbound and inbound flow control, BREAK, DTR, RTS) told apart
// by the value, PURGE-DATA two buffers (the answer repeats the value);
// every other command carries one.
unsigned char subject_of(unsigned char command, const std::vector<unsigned char>& value);

// Watches a raw byte stream for one answer without taking it apart, for a
// signal's handler, which may not allocate: true once the bytes taken so
// far end with `answer` (at most 16 bytes), also when reads split it.
struct AnswerWatch {
    std::size_t matched = 0;
    bool take(const unsigned char* answer, std::size_t size, unsigned char byte);
};

// What the parser set aside besides data.
struct Event {
    unsigned char verb;                  // will, wont, do_, dont, or sb for a subnegotiation
    unsigned char option;
    std::vector<unsigned char> payload;  // a subnegotiation's bytes after the option, unescaped
    std::size_t data_before;             // data bytes of the same parse() call that came before it
};

// Takes the received byte stream apart across any number of pieces. What
// it keeps between pieces is bounded: one command in progress, at most
// longest_subnegotiation bytes.
struct Parser {
    enum State { data, after_iac, after_verb, in_sub, in_sub_after_iac } state = data;
    unsigned char verb = 0;
    std::vector<unsigned char> sub;  // option then payload
    bool broken = false;             // a subnegotiation outgrew longest_subnegotiation
};

// Appends the data bytes of `bytes` to `data` and every command to `events`;
// other telnet commands (NOP, GA, ...) are dropped. Returns false, and takes
// nothing more from then on, once the server has sent a subnegotiation
// longer than longest_subnegotiation.
bool parse(Parser& parser, const unsigned char* bytes, std::size_t size, std::vector<unsigned char>& data,
           std::vector<Event>& events);

// When the data goes out inside TLS, each push seals a record: 22 to 29
// bytes of overhead and a cipher call. A marker every 128 data bytes,
// pushed each time the window fills, would cost more than a fifth on top
// of the data with TLS 1.2. So inside TLS a record carries at least
// tls_batch_bytes data bytes while the line is busy: the backend seals one
// at a marker once that many are held back, and a wait for the window
// seals what is held back only when no marker already on its way can
// answer it. The server then always holds at least window - tls_batch_bytes
// data bytes ahead of the line (768: six seconds at 1200 baud), so the
// line never waits for a record.
constexpr unsigned long long tls_batch_bytes = 256;

// Whether a wait until the server has read `position` data bytes must first
// push what is held back (`held` data bytes since the last push, whose last
// marker stood at `pushed_marker`). In the clear always: TCP's gathering
// costs nothing and the push lets the answer come sooner.
bool push_before_confirmation(bool tls, unsigned long long position, unsigned long long pushed_marker,
                              unsigned long long held);

}  // namespace rfc2217
