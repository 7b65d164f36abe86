// The tls_certificates fixture: makes the TLS tests' certificates anew once
// per test run (tests/support/certificates.h).
#include <cstdio>
#include <string>

#include "tests/support/certificates.h"

int main() {
    std::string error;
    if (!testing_support::remake_test_certificates(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
