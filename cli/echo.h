// The echo on standard output: one line per nibble pair, and pelkron2's read
// lines. The upload is the programs' job and the echo is its report, so
// the echo never holds the upload up: what its reader has not taken yet
// waits in a bounded backlog (cli/backlog.h), and an echo that cannot be
// written (a closed pipe, a full disk) or whose reader fell too far behind
// stops there; the upload goes on, and one line at the end says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/nibble.h"

// Writes one line (with its line end) as far as the reader takes it now,
// so that the echo keeps up with the wire in a pipe or a log too.
void echo_line(const char* text, std::size_t length);

// "hh ll": the pair that went out.
void echo_pair(NibblePair pair);

// "c - bb": a read's byte count and the transfer buffer.
void echo_read(std::uint32_t count, unsigned char buffer);

// The end of the transfer: the reader gets its bounded while to take the
// rest (cli/backlog.h).
void echo_finish();

// Whether every line so far has been written; if not, why (an errno, 0 when
// the reader did not keep up) and how many of how many lines are missing.
bool echo_complete();
int echo_error();
long long echo_lines();
long long echo_missing_lines();
