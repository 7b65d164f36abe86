// The certificates of the TLS tests, made with Debian's `openssl` as a lab
// would make them: a test CA and another, the server's for localhost (and
// 127.0.0.1), one for another name, an expired one, a self-signed one, the
// client's (PEM and .pfx), a stranger's that the CA signed but ser2net's
// authdir does not list, an outsider's from the other CA, and the authdir.
//
// Made once per test run by the tls_certificates fixture into the build
// folder (RSA keys take a while to make); a case run by hand makes them
// when they are missing or older than a day.
#pragma once

#include <string>

namespace testing_support {

struct TestCertificates {
    std::string folder;
    std::string ca, other_ca;  // PEM certificates
    std::string server_key;    // every server certificate's key
    std::string localhost;     // CN and DNS localhost, IP 127.0.0.1, signed by `ca`
    std::string other_name;    // DNS elsewhere.example, signed by `ca`
    std::string expired;       // as `localhost`, valid only in 2020
    std::string self_signed;   // as `localhost`, its own CA
    std::string client_key;    // the key of every client certificate
    std::string client_encrypted_key;  // the same, encrypted with `pfx_password` (PKCS #8)
    std::string client;        // CN lab-client, signed by `ca`, listed in `authdir`
    std::string client_pfx;    // `client` and its key, with `pfx_password`
    std::string pfx_password;
    std::string stranger;      // CN stranger, signed by `ca`, not listed
    std::string outsider;      // CN lab-client, signed by `other_ca`
    std::string authdir;       // ser2net's: lab-client/allowed_certs/ with `client` and `ca`
};

// Makes every certificate in `folder` (created if missing). False, with
// `error` saying which command failed and how, when openssl fails.
bool make_test_certificates(const std::string& folder, std::string& error);

// Makes them anew in the build folder's folder for them: the fixture.
bool remake_test_certificates(std::string& error);

// The certificates in the build folder's folder for them, made first when
// missing or stale. Records a test failure when they cannot be made.
const TestCertificates& test_certificates();

}  // namespace testing_support
