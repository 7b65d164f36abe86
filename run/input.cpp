#include "run/input.h"

#include "common/sha256.h"

namespace {

// The named file's buffer: static, since the C library may still look at
// it while the process ends.
char input_buffer[input_piece];

}  // namespace

void read_named_file(RunInput& input, std::FILE* file) {
    input = RunInput{};
    input.file = file;
    input.opened = file_facts(file);
    // Pieces of our size, so that each is checked as it comes in. Pipes
    // stay as they are: a piece would wait for a slow writer.
    if (input.opened.known) std::setvbuf(file, input_buffer, _IOFBF, sizeof input_buffer);
}

std::string opened_file_sha256(std::FILE* file) {
    Sha256 digest;
    sha256_start(digest);
    if (std::fseek(file, 0, SEEK_SET) != 0) return "";
    unsigned char piece[input_piece];
    std::size_t count = 0;
    while ((count = std::fread(piece, 1, sizeof piece, file)) > 0) sha256_add(digest, piece, count);
    const bool failed = std::ferror(file) != 0;
    std::clearerr(file);
    if (std::fseek(file, 0, SEEK_SET) != 0 || failed) return "";
    return sha256_finish_hex(digest);
}

void read_standard_input(RunInput& input) {
    input = RunInput{};
    input.file = stdin;
    make_binary(stdin);
}

bool input_changed(const FileFacts& opened, const FileFacts& now, long long bytes_read, bool at_end) {
    if (!opened.known) return false;
    if (!now.known || now.size != opened.size || now.modified != opened.modified) return true;
    // Cheap and sure as well: a file that gives more bytes than it had, or
    // ends before its size.
    return bytes_read > opened.size || (at_end && bytes_read != opened.size);
}

FileRead read_file_byte(RunInput& input, unsigned char& byte) {
    const int c = std::getc(input.file);
    const bool checked = input.opened.known;
    if (c == EOF) {
        if (std::ferror(input.file)) return file_failed;
        if (checked && input_changed(input.opened, file_facts(input.file), input.read, true)) {
            input.changed = true;
            return file_failed;
        }
        return file_ended;
    }
    // The first byte of a piece has just been read with the rest of it:
    // had the file changed before that read, it shows now, and none of the
    // piece goes out.
    if (checked && (input.read % input_piece == 0 || input.read >= input.opened.size) &&
        input_changed(input.opened, file_facts(input.file), input.read + 1, false)) {
        input.changed = true;
        return file_failed;
    }
    ++input.read;
    byte = static_cast<unsigned char>(c);
    return file_byte_read;
}
