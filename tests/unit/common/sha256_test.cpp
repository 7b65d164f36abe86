// The digest of a file sent and of a file received.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"

namespace {

TEST(Sha256, MatchesPublishedDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits in the first padding chunk.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>(c.first.begin(), c.first.end())), c.second) << c.first;
    }
}

// The uploaders add one byte at a time; the device has the whole file.
TEST(Sha256, ByteByByteGivesTheSameDigestAsAllAtOnce) {
    for (std::size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        Sha256 digest;
        sha256_start(digest);
        for (std::uint8_t byte : data) sha256_add(digest, &byte, 1);
        EXPECT_EQ(sha256_finish_hex(digest), sha256_hex(data)) << size << " bytes";
    }
}

}  // namespace
