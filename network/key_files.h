// Certificates and keys as `openssl` writes them (PEM), read without a
// library: SChannel takes DER and CryptoAPI's own key blobs, and Wine lacks
// CryptoAPI's PKCS #8 decoder. Portable, so that the tests check them on
// every build against files `openssl` made.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The DER contents of every "-----BEGIN <label>-----" block in `text`, in
// order. Blocks whose Base64 is malformed are left out.
std::vector<std::vector<unsigned char>> pem_blocks(const std::string& text, const std::string& label);

// Whether `text` holds any PEM block at all (otherwise a file may be DER
// or PKCS #12).
bool has_pem_block(const std::string& text);

// The PKCS #1 RSAPrivateKey inside a PKCS #8 PrivateKeyInfo ("BEGIN PRIVATE
// KEY"). False when the DER is malformed or the key is not RSA (`not_rsa`
// then says so).
bool rsa_key_of_pkcs8(const std::vector<unsigned char>& der, std::vector<unsigned char>& rsa_key, bool& not_rsa);
