#include "tests/support/certificates.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace testing_support {

namespace {

const char* const openssl_program = "/usr/bin/openssl";
const char* const stamp_name = "made";

TestCertificates in_folder(const std::string& folder) {
    TestCertificates c;
    c.folder = folder;
    c.ca = folder + "/ca.crt";
    c.other_ca = folder + "/other_ca.crt";
    c.server_key = folder + "/server.key";
    c.localhost = folder + "/localhost.crt";
    c.other_name = folder + "/other_name.crt";
    c.expired = folder + "/expired.crt";
    c.self_signed = folder + "/self_signed.crt";
    c.client_key = folder + "/client.key";
    c.client_encrypted_key = folder + "/client_encrypted.key";
    c.client = folder + "/client.crt";
    c.client_pfx = folder + "/client.pfx";
    c.pfx_password = "lab secret";
    c.stranger = folder + "/stranger.crt";
    c.outsider = folder + "/outsider.crt";
    c.authdir = folder + "/authdir";
    return c;
}

bool openssl(const std::vector<std::string>& arguments, const std::string& folder, std::string& error) {
    std::vector<std::string> command = {openssl_program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.working_directory = folder;
    options.time_limit = std::chrono::seconds(30);
    const ProcessResult result = run_process(command, options);
    if (result.exit_code == 0) return true;
    error = "openssl";
    for (const std::string& argument : arguments) error += " " + argument;
    error += (result.timed_out ? " did not end within 30 s: " : " failed: ") + result.err;
    return false;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

bool make_test_certificates(const std::string& folder, std::string& error) {
    mkdir(folder.c_str(), 0755);
    const TestCertificates c = in_folder(folder);
    unlink((folder + "/" + stamp_name).c_str());
    // The extensions of each kind, and a minimal CA for `openssl ca`, which
    // alone sets a start date (OpenSSL 3.0's x509 has no -not_before).
    if (!write_text(folder + "/extensions.cnf",
                    "[ca]\n"
                    "basicConstraints = critical, CA:true\n"
                    "keyUsage = critical, keyCertSign, cRLSign\n"
                    "subjectKeyIdentifier = hash\n"
                    "[localhost]\n"
                    "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                    "extendedKeyUsage = serverAuth\n"
                    "[other_name]\n"
                    "subjectAltName = DNS:elsewhere.example\n"
                    "extendedKeyUsage = serverAuth\n"
                    "[self_signed]\n"
                    "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                    "basicConstraints = critical, CA:true\n"
                    "[client]\n"
                    "extendedKeyUsage = clientAuth\n") ||
        !write_text(folder + "/ca.cnf",
                    "[ca]\n"
                    "default_ca = test_ca\n"
                    "[test_ca]\n"
                    "database = index.txt\n"
                    "new_certs_dir = .\n"
                    "serial = serial\n"
                    "default_md = sha256\n"
                    "policy = any_name\n"
                    "unique_subject = no\n"
                    "[any_name]\n"
                    "commonName = supplied\n") ||
        !write_text(folder + "/index.txt", "") || !write_text(folder + "/serial", "1000\n")) {
        error = "cannot write in " + folder;
        return false;
    }
    const std::vector<std::string> rsa = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
    const auto key = [&](const std::string& path) {
        std::vector<std::string> arguments = {"genpkey", "-out", path};
        arguments.insert(arguments.end(), rsa.begin(), rsa.end());
        return openssl(arguments, folder, error);
    };
    const auto self_signed = [&](const std::string& key_path, const std::string& subject, const std::string& section,
                                 const std::string& out) {
        return openssl({"req", "-x509", "-new", "-key", key_path, "-subj", subject, "-days", "30", "-sha256",
                        "-extensions", section, "-config", "extensions.cnf", "-out", out},
                       folder, error);
    };
    long serial = static_cast<long>(std::time(nullptr) % 1000000) * 100;
    const auto signed_by = [&](const std::string& ca, const std::string& key_path, const std::string& subject,
                               const std::string& section, const std::string& out) {
        return openssl({"req", "-new", "-key", key_path, "-subj", subject, "-out", out + ".csr"}, folder, error) &&
               openssl({"x509", "-req", "-in", out + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                        "-set_serial", std::to_string(++serial), "-days", "30",
                        "-sha256", "-extfile", "extensions.cnf", "-extensions", section, "-out", out},
                       folder, error);
    };
    // Keys readable by their owner alone, as a lab keeps them.
    const mode_t old_mask = umask(077);
    const bool made =
        key("ca.key") && self_signed("ca.key", "/CN=pelkron test CA", "ca", "ca.crt") && key("other_ca.key") &&
        self_signed("other_ca.key", "/CN=another test CA", "ca", "other_ca.crt") && key("server.key") &&
        key("client.key") && signed_by("ca", "server.key", "/CN=localhost", "localhost", "localhost.crt") &&
        signed_by("ca", "server.key", "/CN=elsewhere.example", "other_name", "other_name.crt") &&
        self_signed("server.key", "/CN=localhost", "self_signed", "self_signed.crt") &&
        signed_by("ca", "client.key", "/CN=lab-client", "client", "client.crt") &&
        signed_by("ca", "client.key", "/CN=stranger", "client", "stranger.crt") &&
        signed_by("other_ca", "client.key", "/CN=lab-client", "client", "outsider.crt") &&
        openssl({"req", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-out", "expired.csr"}, folder,
                error) &&
        openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in", "expired.csr",
                 "-startdate", "20200101000000Z", "-enddate", "20201231000000Z", "-extfile", "extensions.cnf",
                 "-extensions", "localhost", "-notext", "-out", "expired.crt"},
                folder, error) &&
        openssl({"pkey", "-in", "client.key", "-aes-256-cbc", "-passout", "pass:" + c.pfx_password, "-out",
                 "client_encrypted.key"},
                folder, error) &&
        // The .pfx as Windows takes it: AES and SHA-256, OpenSSL 3's default.
        openssl({"pkcs12", "-export", "-in", "client.crt", "-inkey", "client.key", "-name", "lab-client", "-passout",
                 "pass:" + c.pfx_password, "-out", "client.pfx"},
                folder, error);
    umask(old_mask);
    if (!made) return false;
    // ser2net's authdir: the client's common name, its certificate and the
    // CA, hashed as OpenSSL looks them up.
    const std::string allowed = c.authdir + "/lab-client/allowed_certs";
    if (std::system(("rm -rf '" + c.authdir + "' && mkdir -p '" + allowed + "' && cp '" + c.client + "' '" + c.ca +
                     "' '" + allowed + "/'")
                        .c_str()) != 0) {
        error = "cannot make " + allowed;
        return false;
    }
    if (!openssl({"rehash", allowed}, folder, error)) return false;
    return write_text(folder + "/" + stamp_name, "");
}

bool remake_test_certificates(std::string& error) { return make_test_certificates(TLS_CERTIFICATES_DIR, error); }

const TestCertificates& test_certificates() {
    static const TestCertificates certificates = [] {
        const std::string folder = TLS_CERTIFICATES_DIR;
        const auto fresh = [&] {
            struct stat stamp {};
            return stat((folder + "/" + stamp_name).c_str(), &stamp) == 0 &&
                   std::time(nullptr) - stamp.st_mtime < 24 * 60 * 60;
        };
        if (!fresh()) {
            // Cases run side by side by hand make them once.
            const int lock = open((folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
            if (lock >= 0) flock(lock, LOCK_EX);
            std::string error;
            if (!fresh() && !make_test_certificates(folder, error)) {
                ADD_FAILURE() << "the test certificates cannot be made: " << error;
            }
            if (lock >= 0) close(lock);
        }
        return in_folder(folder);
    }();
    return certificates;
}

}  // namespace testing_support
