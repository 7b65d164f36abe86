// PEM and PKCS #8, as far as the Windows engine needs them (network/key_files.h).
#include "network/key_files.h"

#include <algorithm>

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool base64_decode(const std::string& text, std::vector<unsigned char>& bytes) {
    unsigned long bits = 0;
    int count = 0, padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padding > 0) return false;  // nothing may follow the padding
        bits = (bits << 6) | static_cast<unsigned long>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
        }
    }
    return padding <= 2 && !bytes.empty();
}

// One DER element at `at`: its tag, and where its contents start and end.
// False when it runs past `end` or its length is not DER's.
bool element(const std::vector<unsigned char>& der, std::size_t at, std::size_t end, unsigned char& tag,
             std::size_t& contents, std::size_t& after) {
    if (at + 2 > end) return false;
    tag = der[at];
    std::size_t length = der[at + 1];
    std::size_t position = at + 2;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || position + octets > end) return false;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[position++];
    }
    if (length > end - position) return false;
    contents = position;
    after = position + length;
    return true;
}

}  // namespace

std::vector<std::vector<unsigned char>> pem_blocks(const std::string& text, const std::string& label) {
    std::vector<std::vector<unsigned char>> blocks;
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    std::size_t at = 0;
    while ((at = text.find(begin, at)) != std::string::npos) {
        const std::size_t from = at + begin.size();
        const std::size_t to = text.find(end, from);
        if (to == std::string::npos) break;
        std::vector<unsigned char> der;
        if (base64_decode(text.substr(from, to - from), der)) blocks.push_back(std::move(der));
        at = to + end.size();
    }
    return blocks;
}

bool has_pem_block(const std::string& text) { return text.find("-----BEGIN ") != std::string::npos; }

bool rsa_key_of_pkcs8(const std::vector<unsigned char>& der, std::vector<unsigned char>& rsa_key, bool& not_rsa) {
    // PrivateKeyInfo ::= SEQUENCE { version INTEGER, algorithm SEQUENCE {
    //   OBJECT IDENTIFIER, parameters }, privateKey OCTET STRING, ... }
    static const unsigned char rsa_encryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    not_rsa = false;
    unsigned char tag = 0;
    std::size_t contents = 0, after = 0;
    if (!element(der, 0, der.size(), tag, contents, after) || tag != 0x30) return false;
    const std::size_t end = after;
    if (!element(der, contents, end, tag, contents, after) || tag != 0x02) return false;  // version
    std::size_t algorithm = 0, algorithm_end = 0;
    if (!element(der, after, end, tag, algorithm, algorithm_end) || tag != 0x30) return false;
    const std::size_t key_at = algorithm_end;
    std::size_t oid = 0, oid_end = 0;
    if (!element(der, algorithm, algorithm_end, tag, oid, oid_end) || tag != 0x06) return false;
    if (oid_end - oid != sizeof rsa_encryption ||
        !std::equal(der.begin() + static_cast<std::ptrdiff_t>(oid), der.begin() + static_cast<std::ptrdiff_t>(oid_end),
                    rsa_encryption)) {
        not_rsa = true;
        return false;
    }
    if (!element(der, key_at, end, tag, contents, after) || tag != 0x04 || after == contents) return false;
    rsa_key.assign(der.begin() + static_cast<std::ptrdiff_t>(contents), der.begin() + static_cast<std::ptrdiff_t>(after));
    return true;
}
