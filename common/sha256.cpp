/*
 * Computes SHA-256 as a stream. sha256_start sets the state, sha256_add gathers bytes into the
 * digest's chunk and compresses each full one, and sha256_finish_hex pads the message, compresses
 * the last chunk and spells the eight state words in hex. Calls go start, any number of adds, then
 * finish once; finish adds its padding to the digest itself. sha256_hex runs all three steps over
 * one buffer.
 */
#include "common/sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::array<std::uint32_t, 64> round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n is between 2 and 25 at every call here and never 0, where x << 32 would be undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte chunk into the state. The first 16 schedule words are the chunk itself, the
// other 48 mix earlier words, and then 64 rounds run on the working copies a to h; all sums wrap
// modulo 2^32 as uint32_t arithmetic does.
void compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* chunk) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Reads each word big-endian: the bytes 01 02 03 04 give 0x01020304.
        w[i] = std::uint32_t(chunk[4 * i]) << 24 | std::uint32_t(chunk[4 * i + 1]) << 16 |
               std::uint32_t(chunk[4 * i + 2]) << 8 | std::uint32_t(chunk[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                 round_constants[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the state rather than replacing it is what chains each chunk to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha256_start(Sha256& digest) {
    digest.state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    digest.chunk_used = 0;
    digest.length = 0;
}

void sha256_add(Sha256& digest, const std::uint8_t* bytes, std::size_t size) {
    // Counts bytes; finish turns the count into bits.
    digest.length += size;
    while (size > 0) {
        // Takes at most the room left in the chunk. With 60 bytes used and 10 arriving, 4 fill the
        // chunk, it is compressed, and the other 6 begin the next chunk.
        const std::size_t take = std::min(size, sizeof digest.chunk - digest.chunk_used);
        std::memcpy(digest.chunk + digest.chunk_used, bytes, take);
        digest.chunk_used += take;
        bytes += take;
        size -= take;
        // A partial chunk stays in the buffer until later adds or finish fill it.
        if (digest.chunk_used == sizeof digest.chunk) {
            compress(digest.state, digest.chunk);
            digest.chunk_used = 0;
        }
    }
}

std::string sha256_finish_hex(Sha256& digest) {
    // The 0x80 marker and the length in bits, in one or two chunks.
    const std::uint64_t bits = digest.length * 8;
    const std::uint8_t marker = 0x80;
    sha256_add(digest, &marker, 1);
    const std::uint8_t zero = 0;
    while (digest.chunk_used != 56) sha256_add(digest, &zero, 1);
    std::uint8_t length[8];
    // Most significant byte first: 24 bits give seven zero bytes and then 0x18.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    // These 8 bytes bring the chunk from 56 to 64, so the last compress runs inside this call.
    sha256_add(digest, length, sizeof length);

    std::string hex;
    for (std::uint32_t word : digest.state) {
        char part[9];
        // Eight lowercase digits per word, zero-padded, so the result always has 64 characters.
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(word));
        hex += part;
    }
    return hex;
}

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
    Sha256 digest;
    sha256_start(digest);
    sha256_add(digest, data.data(), data.size());
    return sha256_finish_hex(digest);
}
