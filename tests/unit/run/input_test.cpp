// Whether the file being sent is still the file that was opened: the
// decision read_file_byte takes at each piece of the file and at its end.
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "run/input.h"
#include "tests/support/upload.h"

namespace {

FileFacts facts(long long size, unsigned long long modified) {
    FileFacts facts;
    facts.known = true;
    facts.size = size;
    facts.modified = modified;
    return facts;
}

struct ChangeRow {
    const char* what;
    FileFacts opened;
    FileFacts now;
    long long bytes_read;
    bool at_end;
    bool changed;
};

TEST(InputFile, ChangedWhenItsSizeItsModificationOrWhatItGivesDiffers) {
    const FileFacts none;  // standard input, a pipe, a device
    const ChangeRow rows[] = {
        {"as opened, mid-file", facts(10000, 7), facts(10000, 7), 4097, false, false},
        {"as opened, at its end", facts(10000, 7), facts(10000, 7), 10000, true, false},
        {"an empty file at its end", facts(0, 7), facts(0, 7), 0, true, false},
        {"rewritten at the same size", facts(10000, 7), facts(10000, 8), 4097, false, true},
        {"truncated and rewritten shorter", facts(10000, 7), facts(6000, 8), 4097, false, true},
        {"grown", facts(10000, 7), facts(13000, 8), 8193, false, true},
        // A modification time that a tool put back does not hide what the
        // reading shows.
        {"ends before its size", facts(10000, 7), facts(10000, 7), 6000, true, true},
        {"gives more than its size", facts(10000, 7), facts(10000, 7), 10001, false, true},
        {"its facts gone", facts(10000, 7), none, 4097, false, true},
        {"no facts to begin with", none, none, 4097, false, false},
        {"no facts to begin with, at its end", none, facts(5, 9), 12, true, false},
    };
    for (const ChangeRow& row : rows) {
        EXPECT_EQ(input_changed(row.opened, row.now, row.bytes_read, row.at_end), row.changed) << row.what;
    }
}

// The file's digest for --json and --log comes through the handle the run
// reads, from its start, and leaves the handle there: a file put in its
// place by name meanwhile is not the one described.
TEST(InputFile, ItsDigestIsOfTheFileOpenedAndLeavesItAtTheStart) {
    testing_support::ScratchDir scratch;
    const std::vector<std::uint8_t> opened = {'o', 'p', 'e', 'n', 'e', 'd'};
    const std::string path = scratch.write("firmware.bin", opened);
    std::FILE* file = open_input_file(path);
    ASSERT_NE(file, nullptr);
    RunInput input;
    read_named_file(input, file);
    const std::string other = scratch.write("other.bin", {'o', 't', 'h', 'e', 'r'});
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);

    EXPECT_EQ(opened_file_sha256(file), sha256_hex(opened));
    std::vector<std::uint8_t> read_after(opened.size() + 1);
    EXPECT_EQ(std::fread(read_after.data(), 1, read_after.size(), file), opened.size());
    read_after.resize(opened.size());
    EXPECT_EQ(read_after, opened);
    std::fclose(file);
}

}  // namespace
