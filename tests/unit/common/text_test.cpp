// Names compared in any letter case: ASCII letters fold, nothing else does.
#include <gtest/gtest.h>

#include "common/text.h"

namespace {

struct CompareRow {
    const char* text;
    const char* other;
    bool equal;
    bool starts_with;
    bool contains;
};

TEST(TextIgnoringCase, FoldsAsciiLettersOnly) {
    const CompareRow rows[] = {
        {"RFC2217://lab:7001", "rfc2217://", false, true, true},
        {"explorer.exe", "EXPLORER.EXE", true, true, true},
        {"myexplorer.exe", "explorer.exe", false, false, true},
        {"USB\\VID_0403&PID_6001&MI_00", "&mi_", false, false, true},
        {"usb", "usb:", false, false, false},
        {"", "", true, true, true},
        {"COM7", "", false, true, true},
        // '@' and '`' sit 0x20 apart as letters do, and are no letters.
        {"@", "`", false, false, false},
        {"caf\xc3\xa9", "CAF\xc3\x89", false, false, false},
    };
    for (const CompareRow& row : rows) {
        EXPECT_EQ(equal_ignoring_case(row.text, row.other), row.equal) << row.text << " / " << row.other;
        EXPECT_EQ(starts_with_ignoring_case(row.text, row.other), row.starts_with) << row.text << " / " << row.other;
        EXPECT_EQ(contains_ignoring_case(row.text, row.other), row.contains) << row.text << " / " << row.other;
    }
}

}  // namespace
