// The file being sent. The command line opens it (by its UTF-8 name, or
// standard input); the run reads it a byte at a time and notices when it
// is no longer the file that was opened: the device would get the start of
// one file and the rest of another. The platform's part (opening, the
// file's facts) is one file per platform.
#pragma once

#include <cstdio>
#include <string>

// What tells whether an open file is still the file that was opened, read
// from its open handle: its size and its last modification at the
// system's full resolution. Writing into the file (truncating and
// rewriting it, appending) changes them; a file put in its place by a
// rename (an editor's save) leaves the open one as it was, and so do a
// change of permissions or a new link.
struct FileFacts {
    bool known = false;               // a regular file: pipes, devices and terminals have none
    long long size = 0;
    unsigned long long modified = 0;  // only ever compared
};
FileFacts file_facts(std::FILE* input);

// Opens the named file (UTF-8) for reading in binary mode; null with errno
// set when it cannot. Windows opens it by its UTF-16 name.
std::FILE* open_input_file(const std::string& name);
// Standard input as a file of bytes (Windows would translate line ends).
void make_binary(std::FILE* stream);
// The input is a directory: POSIX opens one for reading and only fails on
// the first read, Windows refuses the open itself.
bool is_directory(std::FILE* input);
// The file's size in bytes, or -1 when it has none (a pipe, a terminal).
long long file_size(std::FILE* input);

// The SHA-256 of a named file the run holds open, read through that same
// handle from its start, which is where the handle is left: a file put in
// its place by name since it was opened cannot be described instead.
// Empty when it cannot be read through or set back to its start (the run's
// own reading then finds a file that does not give its size, and stops).
std::string opened_file_sha256(std::FILE* file);

// The file is read in pieces of this size; each piece is checked against
// the file as it was opened before a byte of it goes out.
constexpr long long input_piece = 4096;

struct RunInput {
    std::FILE* file = nullptr;
    FileFacts opened;       // the file as it was opened (none for standard input)
    long long read = 0;     // file bytes read so far
    bool changed = false;   // the file changed while it was being sent
};

// Takes an opened named file: its facts now, and pieces of our size, so
// that each is checked as it comes in (see read_file_byte).
void read_named_file(RunInput& input, std::FILE* file);
// Takes standard input as it is: a pipe ending early cannot be told from a
// complete file, and a piece would wait for a slow writer.
void read_standard_input(RunInput& input);

// Whether a named file is no longer the file that was opened, from its
// facts at opening and now and the bytes read of it so far; `at_end`: the
// last read found the end of the file. A file whose facts cannot be had
// (a pipe, standard input) is never found changed; a file that had them
// and has them no more is.
bool input_changed(const FileFacts& opened, const FileFacts& now, long long bytes_read, bool at_end);

enum FileRead { file_byte_read, file_ended, file_failed };

// Reads the next byte. A read error is reported apart from the end of the
// file: a damaged file must never look complete to the device. So is a
// file that changes while it is sent (input.changed then says so).
FileRead read_file_byte(RunInput& input, unsigned char& byte);
