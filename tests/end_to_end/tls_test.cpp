// The TLS engine under rfc2217s:// (network/tls.h), end to end through its
// probe (tests/support/tls_probe.cpp): natively with OpenSSL, and in the
// Wine suites the Windows build with SChannel under Wine. The peers are
// Debian's ser2net with its ssl accepter in front of the simulated device,
// and `openssl s_server` where ser2net cannot show a case; the certificates
// are made by `openssl` (tests/support/certificates.h).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include "network/key_files.h"
#include "network/tls.h"
#include "tests/support/certificates.h"
#include "tests/support/ser2net.h"
#include "tests/support/tls_servers.h"
#include "tests/support/upload.h"

using namespace testing_support;

namespace {

#ifdef TLS_PROBE_WINE_EXE
constexpr bool on_windows = true;
std::vector<std::string> probe_command() { return {WINE_PROGRAM, TLS_PROBE_WINE_EXE}; }
std::string probe_path(const std::string& path) { return windows_path(path); }
#else
constexpr bool on_windows = false;
std::vector<std::string> probe_command() { return {TLS_PROBE}; }
std::string probe_path(const std::string& path) { return path; }
#endif

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct ProbeRun {
    ProcessResult process;
    std::map<std::string, std::string> facts;  // the first "name: value" line of each name

    std::string fact(const std::string& name) const {
        const auto found = facts.find(name);
        return found == facts.end() ? "" : found->second;
    }
    // The problem, whether the handshake was refused or the server closed after it.
    std::string problem() const { return fact("refused").empty() ? fact("closed") : fact("refused"); }
    std::string said() const { return "the probe said:\n" + process.out + process.err; }
};

// Runs the probe against 127.0.0.1:port as `host`, with `arguments` after
// the address; file options are given as the probe takes paths.
ProbeRun run_probe(int port, std::vector<std::string> arguments, const std::string& host = "localhost",
                   std::vector<std::string> environment = {}) {
    std::vector<std::string> command = probe_command();
    command.insert(command.end(), {"--host", host, "--port", std::to_string(port)});
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool names_a_file = option == "--ca" || option == "--cert" || option == "--key" || option == "--send-file";
        command.push_back(option);
        if (names_a_file && i + 1 < arguments.size()) command.push_back(probe_path(arguments[++i]));
    }
    ProcessOptions options;
    options.environment = std::move(environment);
    options.time_limit = std::chrono::seconds(30);
    ProbeRun run;
    run.process = run_process(command, options);
    for (const std::string& line : run.process.lines()) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) run.facts.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return run;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the device took, once the bytes have had time to pass through ser2net.
simdev::Session device_session(simdev::SimDevice& device, std::size_t expected_wire_bytes) {
    if (expected_wire_bytes) {
        wait_until([&] { return device.progress().wire_bytes >= expected_wire_bytes; }, std::chrono::seconds(5));
    }
    return device.stop();
}

// The certificates as the probe is given them, by name.
std::string certificate(const std::string& name) {
    const TestCertificates& c = test_certificates();
    const std::map<std::string, std::string> files = {
        {"ca", c.ca},           {"other_ca", c.other_ca},     {"localhost", c.localhost},
        {"other_name", c.other_name}, {"expired", c.expired}, {"self_signed", c.self_signed},
        {"client", c.client},   {"client_key", c.client_key}, {"client_pfx", c.client_pfx},
        {"client_encrypted_key", c.client_encrypted_key},
        {"stranger", c.stranger}, {"outsider", c.outsider},   {"server_key", c.server_key},
        {"missing", c.folder + "/missing.crt"}};
    const auto found = files.find(name);
    return found == files.end() ? name : found->second;
}

// Whether s_server's log shows a close_notify it received ("<<<" lines).
bool received_close_notify(const std::string& log) {
    std::size_t at = 0;
    while ((at = log.find("<<< ", at)) != std::string::npos) {
        const std::size_t end = log.find('\n', at);
        if (contains(log.substr(at, end - at), "close_notify")) return true;
        at = end;
    }
    return false;
}

// Rows for this platform: `platforms` 1 Windows only, 2 native only.
template <typename Row, std::size_t n>
std::vector<Row> for_this_platform(const Row (&rows)[n]) {
    std::vector<Row> taken;
    for (const Row& row : rows) {
        if (row.platforms == 0 || row.platforms == (on_windows ? 1 : 2)) taken.push_back(row);
    }
    return taken;
}

// ----------------------------------------------- a good server, both ways

TEST(TlsEngine, HandshakeCarriesBytesBothWaysAndEndsWithCloseNotify) {
    const TestCertificates& c = test_certificates();
    ScratchDir scratch;
    OpensslServer server(scratch.path(), {"-cert", c.localhost, "-key", c.server_key});
    const ProbeRun run = run_probe(server.port(), {"--ca", c.ca, "--send", "hello pelkron\n", "--read-until",
                                                   hex("norklep olleh"), "--read-ms", "5000"});

    ASSERT_EQ(run.process.exit_code, 0) << run.said();
    // Wine's SChannel offers no TLS 1.3; OpenSSL takes it where the server does.
    EXPECT_EQ(run.fact("started"), on_windows ? "TLS 1.2" : "TLS 1.3") << run.said();
    EXPECT_TRUE(contains(run.fact("received"), hex("norklep olleh\n"))) << run.said();
    // s_server prints each message it receives: our close_notify came.
    EXPECT_TRUE(wait_until([&] { return received_close_notify(server.log()); }, std::chrono::seconds(5)))
        << "the server saw no close_notify from us:\n" << server.log();
}

// ------------------------------------------------ the server is checked

struct ServerCase {
    const char* name;
    const char* server_certificate;
    const char* ca;  // "": the system's trust store
    const char* host;
    const char* expected;  // "started" or the problem
};

class ServerCheck : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerCheck, OnlyTheRightServerIsTaken) {
    const ServerCase& row = GetParam();
    ScratchDir scratch;
    OpensslServer server(scratch.path(), {"-cert", certificate(row.server_certificate), "-key",
                                          certificate("server_key")});
    std::vector<std::string> arguments;
    if (*row.ca) arguments = {"--ca", certificate(row.ca)};
    const ProbeRun run = run_probe(server.port(), arguments, row.host);

    if (std::string(row.expected) == "started") {
        EXPECT_EQ(run.process.exit_code, 0) << run.said();
        EXPECT_NE(run.fact("started"), "") << run.said();
    } else {
        EXPECT_EQ(run.process.exit_code, 3) << run.said();
        EXPECT_EQ(run.fact("refused"), row.expected) << run.said();
        EXPECT_EQ(run.fact("started"), "") << run.said();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ServerCheck,
    ::testing::Values(ServerCase{"signed_by_the_ca_given", "localhost", "ca", "localhost", "started"},
                      ServerCase{"an_address_of_the_certificate", "localhost", "ca", "127.0.0.1", "started"},
                      ServerCase{"self_signed_given_as_its_own_ca", "self_signed", "self_signed", "localhost", "started"},
                      ServerCase{"signed_by_another_ca", "localhost", "other_ca", "localhost", "untrusted"},
                      ServerCase{"not_in_the_system_store", "localhost", "", "localhost", "untrusted"},
                      ServerCase{"made_for_another_name", "other_name", "ca", "localhost", "wrong_name"},
                      ServerCase{"made_for_another_address", "other_name", "ca", "127.0.0.1", "wrong_name"},
                      ServerCase{"expired", "expired", "ca", "localhost", "expired"}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

// ------------------------------------------------- our certificate, asked for

struct ClientCase {
    const char* name;
    const char* certificate;  // "": none
    const char* key;
    const char* password;
    const char* expected;  // "taken", or the problem
    int platforms;         // 0 both, 1 Windows only, 2 native only
};

class ClientCertificate : public ::testing::TestWithParam<ClientCase> {};

// s_server requires a certificate signed by the CA (-Verify): TLS 1.3 tells
// a refusal after the client's handshake has ended, TLS 1.2 within it.
TEST_P(ClientCertificate, IsGivenAsAskedOrItsRefusalTold) {
    const ClientCase& row = GetParam();
    const TestCertificates& c = test_certificates();
    ScratchDir scratch;
    OpensslServer server(scratch.path(), {"-cert", c.localhost, "-key", c.server_key, "-Verify", "1", "-CAfile",
                                          c.ca, "-verify_return_error"});
    std::vector<std::string> arguments = {"--ca", c.ca, "--send", "hello\n", "--read-until", hex("olleh"),
                                          "--read-ms", "5000"};
    if (*row.certificate) arguments.insert(arguments.end(), {"--cert", certificate(row.certificate)});
    if (*row.key) arguments.insert(arguments.end(), {"--key", certificate(row.key)});
    std::vector<std::string> environment;
    if (*row.password) {
        arguments.insert(arguments.end(), {"--password-from", "PROBE_PASSWORD"});
        environment.push_back(std::string("PROBE_PASSWORD=") + row.password);
    }
    const ProbeRun run = run_probe(server.port(), arguments, "localhost", environment);

    if (std::string(row.expected) == "taken") {
        EXPECT_EQ(run.process.exit_code, 0) << run.said();
        EXPECT_TRUE(contains(run.fact("received"), hex("olleh"))) << run.said();
        return;
    }
    EXPECT_NE(run.process.exit_code, 0) << run.said();
    EXPECT_EQ(run.problem(), row.expected) << run.said();
    EXPECT_FALSE(contains(run.fact("received"), hex("olleh"))) << "the server took our data:\n" << run.said();
    if (std::string(row.certificate) == "missing") {
        EXPECT_EQ(run.fact("file"), probe_path(certificate("missing"))) << run.said();
        EXPECT_EQ(run.fact("detail"), "No such file or directory") << run.said();
    }
}

const ClientCase client_cases[] = {
    {"none_given", "", "", "", "certificate_required", 0},
    {"pem_signed_by_the_servers_ca", "client", "client_key", "", "taken", 0},
    {"pfx_with_its_password", "client_pfx", "", "lab secret", "taken", 1},
    {"pfx_with_a_wrong_password", "client_pfx", "", "guess", "wrong_password", 1},
    // OpenSSL's engine takes PEM alone, an encrypted key with its pass phrase;
    // SChannel's takes a .pfx, and a PEM key only unencrypted.
    {"pfx_where_pem_is_taken", "client_pfx", "", "lab secret", "no_certificate_in_file", 2},
    {"encrypted_key_with_its_password", "client", "client_encrypted_key", "lab secret", "taken", 2},
    {"encrypted_key_without_a_password", "client", "client_encrypted_key", "", "wrong_password", 2},
    {"encrypted_key_with_a_wrong_password", "client", "client_encrypted_key", "guess", "wrong_password", 2},
    {"encrypted_key_where_a_pfx_is_taken", "client", "client_encrypted_key", "lab secret", "no_key_in_file", 1},
    {"signed_by_another_ca", "outsider", "client_key", "", "certificate_refused", 0},
    {"a_key_that_is_not_the_certificates", "client", "server_key", "", "key_mismatch", 0},
    {"a_file_that_is_not_there", "missing", "client_key", "", "file_unreadable", 0},
    {"a_key_given_as_the_certificate", "client_key", "client_key", "", "no_certificate_in_file", 0},
};
INSTANTIATE_TEST_SUITE_P(Certificates, ClientCertificate, ::testing::ValuesIn(for_this_platform(client_cases)),
                         [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// ------------------------------------------------------ records per batch

// What the probe sent, as the relay saw it: application data records only
// (TLS 1.2, where nothing else is sent as type 23).
std::vector<std::size_t> data_records(const std::vector<std::uint8_t>& stream) {
    std::vector<std::size_t> lengths;
    for (const auto& record : tls_records(stream)) {
        if (record.first == 23) lengths.push_back(record.second);
    }
    return lengths;
}

TEST(TlsEngine, BytesSentOneAtATimeGoAsOneRecordPerPushAndAWholeRecordAtMost) {
    const TestCertificates& c = test_certificates();
    ScratchDir scratch;
    std::string lines;
    for (int i = 0; i < 800; ++i) lines += "line " + std::to_string(i % 10) + " of fifty bytes, give or take..\n";
    lines.resize(40000);
    const std::string batches = scratch.path() + "/batches.txt";
    const std::string bulk = scratch.path() + "/bulk.txt";
    scratch.write("batches.txt", std::vector<std::uint8_t>(lines.begin(), lines.begin() + 300));
    scratch.write("bulk.txt", std::vector<std::uint8_t>(lines.begin(), lines.end()));
    const struct {
        std::string file;
        std::string push_every;
    } runs[] = {{batches, "100"}, {bulk, "0"}};
    std::vector<std::vector<std::size_t>> seen;
    for (const auto& each : runs) {
        OpensslServer server(scratch.path(), {"-cert", c.localhost, "-key", c.server_key, "-tls1_2"});
        Relay relay(server.port());
        const ProbeRun run =
            run_probe(relay.port(), {"--ca", c.ca, "--send-file", each.file, "--push-every", each.push_every});
        ASSERT_EQ(run.process.exit_code, 0) << run.said();
        ASSERT_TRUE(relay.wait_for_end()) << "the connection did not end";
        seen.push_back(data_records(relay.from_client()));
    }
    // Three pushes of 100 bytes: three records of the same size, each the
    // 100 bytes and the cipher's overhead.
    ASSERT_EQ(seen[0].size(), 3u);
    EXPECT_EQ(seen[0][0], seen[0][1]);
    EXPECT_EQ(seen[0][1], seen[0][2]);
    const std::size_t overhead = seen[0][0] - 100;
    EXPECT_LE(overhead, 40u);
    // 40000 bytes pushed once: two whole records sealed by themselves, and
    // the rest at the push.
    EXPECT_EQ(seen[1], (std::vector<std::size_t>{16384 + overhead, 16384 + overhead, 40000 - 2 * 16384 + overhead}));
}

// --------------------------------------------------- ser2net's accepters

std::vector<std::uint8_t> upload_wire(std::size_t file_bytes) { return expected_wire(pattern_file(file_bytes, 27)); }

// The device's word that it has taken every byte: the probe reads until it
// comes, so that it does not close before (ser2net closing the port throws
// away what a pseudo-terminal still holds).
constexpr std::uint8_t all_taken = 0x77;

// Whether the received bytes (in hexadecimal) hold this byte.
bool has_byte(const std::string& received, const std::string& byte) {
    for (std::size_t at = 0; at + 2 <= received.size(); at += 2) {
        if (received.compare(at, 2, byte) == 0) return true;
    }
    return false;
}

// A block of the upload reaches the device bit-exact through ser2net's ssl
// accepter, and the device's acknowledgement comes back through it.
TEST(TlsEngine, Ser2netPassesAnUploadToTheDeviceAndItsAcknowledgementBack) {
    const TestCertificates& c = test_certificates();
    ScratchDir scratch;
    simdev::SimDevice device(scratch.path() + "/tty");
    Ser2net server(scratch.path(), device.slave_path(), free_port(), {}, {c.server_key, c.localhost, ""});
    const std::vector<std::uint8_t> wire = upload_wire(1024);
    simdev::Script script;
    script.acknowledge_blocks = true;
    script.at_wire_byte[wire.size()] = {simdev::send({all_taken})};
    device.start(script);
    const ProbeRun run = run_probe(server.port(), {"--ca", c.ca, "--send-file", scratch.write("wire.bin", wire),
                                                   "--push-every", "128", "--read-until", "77", "--read-ms", "10000"});
    const simdev::Session session = device_session(device, wire.size());

    EXPECT_EQ(run.process.exit_code, 0) << run.said();
    EXPECT_TRUE(has_byte(run.fact("received"), "90")) << "no acknowledgement came back:\n" << run.said();
    EXPECT_EQ(session.wire, wire);
}

class Ser2netClientAuth : public ::testing::TestWithParam<ClientCase> {};

// ser2net's clientauth finishes the handshake whatever we give and then
// closes at once on a client it does not let in: not a byte reaches the
// device then.
TEST_P(Ser2netClientAuth, LetsInOnlyTheCertificatesOfItsAuthdir) {
    const ClientCase& row = GetParam();
    const TestCertificates& c = test_certificates();
    ScratchDir scratch;
    simdev::SimDevice device(scratch.path() + "/tty");
    Ser2net server(scratch.path(), device.slave_path(), free_port(), {}, {c.server_key, c.localhost, c.authdir});
    const std::vector<std::uint8_t> wire = upload_wire(100);
    simdev::Script script;
    script.at_wire_byte[wire.size()] = {simdev::send({all_taken})};
    device.start(script);
    std::vector<std::string> arguments = {"--ca", c.ca, "--send-file", scratch.write("wire.bin", wire), "--read-until",
                                          "77", "--read-ms", "5000"};
    if (*row.certificate) arguments.insert(arguments.end(), {"--cert", certificate(row.certificate)});
    if (*row.key) arguments.insert(arguments.end(), {"--key", certificate(row.key)});
    std::vector<std::string> environment;
    if (*row.password) {
        arguments.insert(arguments.end(), {"--password-from", "PROBE_PASSWORD"});
        environment.push_back(std::string("PROBE_PASSWORD=") + row.password);
    }
    const bool taken = std::string(row.expected) == "taken";
    const ProbeRun run = run_probe(server.port(), arguments, "localhost", environment);
    const simdev::Session session = device_session(device, taken ? wire.size() : 0);

    if (taken) {
        EXPECT_EQ(run.process.exit_code, 0) << run.said();
        EXPECT_TRUE(has_byte(run.fact("received"), "77")) << run.said();
        EXPECT_EQ(session.wire, wire);
        return;
    }
    EXPECT_NE(run.process.exit_code, 0) << run.said();
    EXPECT_EQ(run.problem(), row.expected) << run.said();
    EXPECT_EQ(session.wire, std::vector<std::uint8_t>{}) << "bytes reached the device";
}

const ClientCase auth_cases[] = {
    {"none_given", "", "", "", "certificate_required", 0},
    {"listed_pem", "client", "client_key", "", "taken", 0},
    {"listed_pfx", "client_pfx", "", "lab secret", "taken", 1},
    {"signed_by_the_ca_but_not_listed", "stranger", "client_key", "", "certificate_refused", 0},
};
INSTANTIATE_TEST_SUITE_P(Certificates, Ser2netClientAuth, ::testing::ValuesIn(for_this_platform(auth_cases)),
                         [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// A plain RFC 2217 port speaks first; the engine hears it before its hello,
// so that not a byte of ours reaches the device.
TEST(TlsEngine, APlainPortIsNoTlsAndHearsNothingFromUs) {
    const TestCertificates& c = test_certificates();
    ScratchDir scratch;
    simdev::SimDevice device(scratch.path() + "/tty");
    Ser2net server(scratch.path(), device.slave_path(), free_port());
    device.start({});
    const ProbeRun run = run_probe(server.port(), {"--ca", c.ca, "--send", "hello"});
    const simdev::Session session = device_session(device, 0);

    EXPECT_EQ(run.process.exit_code, 3) << run.said();
    EXPECT_EQ(run.fact("refused"), "not_tls") << run.said();
    // Telnet's IAC: ser2net's negotiation, kept for the backend to tell.
    EXPECT_EQ(run.fact("received").substr(0, 2), "ff") << run.said();
    EXPECT_EQ(session.wire, std::vector<std::uint8_t>{}) << "bytes reached the device";
}

// --------------------------------------------------- a server that misbehaves

struct HostileCase {
    const char* name;
    ScriptedTlsServer::Behaviour behaviour;
    const char* expected;  // the start of the probe's last word on it
    int platforms;         // 0 both, 1 Windows only, 2 native only
};

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

// Whatever the server does after the handshake costs the probe no more
// time than its own limits and no more memory than a few records.
TEST_P(HostileServer, CostsNoMoreThanItsLimits) {
    const HostileCase& row = GetParam();
    const TestCertificates& c = test_certificates();
    ScriptedTlsServer server(row.behaviour, c.localhost, c.server_key);
    std::vector<std::string> arguments = {"--ca", c.ca};
    if (row.behaviour == ScriptedTlsServer::reads_nothing) {
        // 64 MiB pushed every 128 bytes, into a server that takes none:
        // sending stops when the socket is full, not when memory is.
        arguments.insert(arguments.end(), {"--send-zeros", "67108864", "--push-every", "128", "--wait-ms", "1000"});
    } else {
        arguments.insert(arguments.end(), {"--read-until-close", "--read-ms", "5000"});
    }
    std::vector<std::string> command = probe_command();
    command.insert(command.end(), {"--host", "localhost", "--port", std::to_string(server.port())});
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        command.push_back(arguments[i] == "--ca" ? "--ca" : arguments[i]);
        if (arguments[i] == "--ca") command.push_back(probe_path(arguments[++i]));
    }
    ProcessOptions options;
    options.time_limit = std::chrono::seconds(20);
    options.sample_peak_rss = !on_windows;
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps what is freed (up to 256 MiB) to catch late
    // uses: the library's many small records would count as the probe's.
    options.environment.push_back("ASAN_OPTIONS=quarantine_size_mb=1");
#endif
    const ProcessResult result = run_process(command, options);

    EXPECT_TRUE(server.handshake_done()) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    const std::vector<std::string> lines = result.lines();
    const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(row.expected, 0) == 0;
    });
    EXPECT_TRUE(told) << "no line starts with '" << row.expected << "':\n" << result.out << result.err;
    EXPECT_LT(result.elapsed, std::chrono::seconds(10)) << result.out;
    if (!on_windows) {
        EXPECT_LT(result.peak_rss_kib, 32 * 1024) << "the probe kept what the server did not take";
    }
}

const HostileCase hostile_cases[] = {
    {"reads_nothing", ScriptedTlsServer::reads_nothing, "send failed: quiet", 0},
    {"oversized_record", ScriptedTlsServer::oversized_record, "closed: other", 0},
    {"garbage_record", ScriptedTlsServer::garbage_record, "closed: other", 0},
    // TLS 1.3, which Wine's SChannel does not speak.
    {"key_update_flood", ScriptedTlsServer::key_update_flood,
     "detail: the server sends records without data, and no end of them", 2},
};
INSTANTIATE_TEST_SUITE_P(AfterTheHandshake, HostileServer, ::testing::ValuesIn(for_this_platform(hostile_cases)),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

#ifndef TLS_PROBE_WINE_EXE
// Data that came in the same take-in as the handshake's last records (TLS
// 1.3 lets a server write right behind its Finished) is readable at once,
// not only once more arrives.
TEST(TlsEngine, DataThatCameWithTheHandshakesEndIsReadAtOnce) {
    const TestCertificates& c = test_certificates();
    ScriptedTlsServer server(ScriptedTlsServer::greets_early, c.localhost, c.server_key);
    const ProbeRun run = run_probe(server.port(), {"--ca", c.ca, "--read-until", hex("hello"), "--read-ms", "3000"});

    EXPECT_EQ(run.process.exit_code, 0) << run.said();
    EXPECT_EQ(run.fact("received"), hex("hello\n")) << run.said();
    EXPECT_LT(run.process.elapsed, std::chrono::milliseconds(2500)) << "read only when the wait ended";
}
#endif

#ifndef TLS_PROBE_WINE_EXE
// ------------------------------------------- files, as the engines read them

std::vector<std::uint8_t> openssl_output(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/openssl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run_process(command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return std::vector<std::uint8_t>(result.out.begin(), result.out.end());
}

std::string text_of(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The Windows engine reads PEM and PKCS #8 itself: what it reads must be
// what `openssl` wrote.
TEST(TlsKeyFiles, PemAndPkcs8AreReadAsOpensslWroteThem) {
    const TestCertificates& c = test_certificates();
    const auto certificates = pem_blocks(text_of(c.ca), "CERTIFICATE");
    ASSERT_EQ(certificates.size(), 1u);
    const std::vector<std::uint8_t> ca_der = openssl_output({"x509", "-in", c.ca, "-outform", "DER"});
    EXPECT_EQ(std::vector<std::uint8_t>(certificates[0].begin(), certificates[0].end()), ca_der);

    // A bundle: both certificates, in order.
    const std::string bundle = text_of(c.ca) + "\n" + text_of(c.other_ca);
    EXPECT_EQ(pem_blocks(bundle, "CERTIFICATE").size(), 2u);
    EXPECT_EQ(pem_blocks(text_of(c.client_key), "CERTIFICATE").size(), 0u);

    const auto keys = pem_blocks(text_of(c.client_key), "PRIVATE KEY");
    ASSERT_EQ(keys.size(), 1u) << "openssl 3 writes PKCS #8";
    std::vector<unsigned char> rsa_key;
    bool not_rsa = true;
    ASSERT_TRUE(rsa_key_of_pkcs8(keys[0], rsa_key, not_rsa));
    EXPECT_FALSE(not_rsa);
    const std::vector<std::uint8_t> pkcs1 =
        openssl_output({"rsa", "-in", c.client_key, "-traditional", "-outform", "DER"});
    EXPECT_EQ(std::vector<std::uint8_t>(rsa_key.begin(), rsa_key.end()), pkcs1);

    // Cut short anywhere, it is no key.
    for (std::size_t length = 0; length < keys[0].size(); length += 97) {
        const std::vector<unsigned char> cut(keys[0].begin(), keys[0].begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(rsa_key_of_pkcs8(cut, rsa_key, not_rsa)) << "cut at " << length;
    }
    // An elliptic-curve key is not RSA, and says so.
    ScratchDir scratch;
    const std::vector<std::uint8_t> ec = openssl_output({"genpkey", "-algorithm", "EC", "-pkeyopt",
                                                         "ec_paramgen_curve:P-256"});
    const auto ec_keys = pem_blocks(std::string(ec.begin(), ec.end()), "PRIVATE KEY");
    ASSERT_EQ(ec_keys.size(), 1u);
    EXPECT_FALSE(rsa_key_of_pkcs8(ec_keys[0], rsa_key, not_rsa));
    EXPECT_TRUE(not_rsa);
}

TEST(TlsKeyFiles, AKeyOthersMayReadIsToldApart) {
    ScratchDir scratch;
    const std::string key = scratch.write("client.key", read_file(test_certificates().client_key));
    for (const mode_t mode : {0600, 0400}) {
        chmod(key.c_str(), mode);
        EXPECT_TRUE(tls_key_file_is_private(key)) << std::oct << mode;
    }
    for (const mode_t mode : {0640, 0604, 0644}) {
        chmod(key.c_str(), mode);
        EXPECT_FALSE(tls_key_file_is_private(key)) << std::oct << mode;
    }
}
#endif

// ------------------------------------------- the programs through rfc2217s://

struct SecureRun {
    ProcessResult process;
    simdev::Session session;
    // What ser2net wrote to the device's port, from its trace: when it
    // closes a pseudo-terminal it throws away what the device has not read
    // yet (docs/remote-delivery.md), so on a busy machine the device's own
    // record can fall short of this.
    std::vector<std::uint8_t> written_to_port;
};

bool begins_with(const std::vector<std::uint8_t>& whole, const std::vector<std::uint8_t>& start) {
    return start.size() <= whole.size() && std::equal(start.begin(), start.end(), whole.begin());
}

// Runs the program with -p PORT and `options` (file options as the program
// takes paths) against a fresh device behind ser2net (`tls`: its ssl
// accepter; none: in the clear), and takes what the device got once the
// run has ended (and, for a run that went well, once the terminator is in).
SecureRun run_secure(const Program& program, const Ser2netTls& tls, const std::string& scheme,
                     std::vector<std::string> options, const std::vector<std::uint8_t>& file,
                     std::vector<std::string> environment = {}) {
    ScratchDir scratch;
    simdev::SimDevice device(scratch.path() + "/tty");
    const std::string trace = scratch.path() + "/written_to_port";
    Ser2net server(scratch.path(), device.slave_path(), free_port(), {"trace-write: " + trace}, tls);
    simdev::Script script;
    script.acknowledge_blocks = program.block;
    device.start(script);
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"-p", scheme + "localhost:" + std::to_string(server.port())});
    for (std::size_t i = 0; i < options.size(); ++i) {
        command.push_back(options[i]);
        if (options[i].rfind("--tls-", 0) == 0 && i + 1 < options.size()) {
            command.push_back(probe_path(options[++i]));
        }
    }
    command.push_back(file_argument(program, scratch.write("input.bin", file)));
    ProcessOptions process_options;
    process_options.environment = program.environment;
    process_options.environment.insert(process_options.environment.end(), environment.begin(), environment.end());
    process_options.time_limit = std::chrono::seconds(30);
    SecureRun run;
    run.process = run_process(command, process_options);
    if (run.process.exit_code == 0) {
        wait_until([&] { return device.progress().terminated; }, std::chrono::seconds(5));
    }
    run.session = run.process.exit_code == 0 ? device.stop() : device.abandon();
    server.stop();
    run.written_to_port = read_file(trace);
    return run;
}

class SecurePort : public ::testing::TestWithParam<Program> {};

// Both programs upload bit-exact through ser2net's ssl accepter, the
// server checked against the test CA and by its name, and say nothing more
// than through rfc2217://.
TEST_P(SecurePort, UploadsBitExactThroughSer2netsSslAccepter) {
    const Program& program = GetParam();
    const TestCertificates& c = test_certificates();
    const std::vector<std::uint8_t> file = pattern_file(1500, 41);
    const SecureRun run = run_secure(program, {c.server_key, c.localhost, ""}, "rfc2217s://", {"--tls-ca", c.ca}, file);

    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(run.written_to_port, expected_wire(file));
    EXPECT_TRUE(begins_with(expected_wire(file), run.session.wire));
}

// The clientauth port takes the upload of a certificate its authdir lists:
// from the options, from the environment (PELKRON_TLS_*), and on Windows
// from a .pfx whose password is in PELKRON_TLS_PASSWORD.
TEST_P(SecurePort, AClientCertificateItsAuthdirListsIsLetIn) {
    const Program& program = GetParam();
    const TestCertificates& c = test_certificates();
    const Ser2netTls clientauth = {c.server_key, c.localhost, c.authdir};
    const std::vector<std::uint8_t> file = pattern_file(300, 42);
    struct Way {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        bool windows_only;
    };
    const std::vector<Way> ways = {
        {"options", {"--tls-ca", c.ca, "--tls-cert", c.client, "--tls-key", c.client_key}, {}, false},
        {"environment",
         {},
         {"PELKRON_TLS_CA=" + probe_path(c.ca), "PELKRON_TLS_CERT=" + probe_path(c.client),
          "PELKRON_TLS_KEY=" + probe_path(c.client_key)},
         false},
        {"pfx", {"--tls-ca", c.ca, "--tls-cert", c.client_pfx}, {"PELKRON_TLS_PASSWORD=" + c.pfx_password}, true},
    };
    for (const Way& way : ways) {
        if (way.windows_only && !on_windows) continue;
        const SecureRun run = run_secure(program, clientauth, "rfc2217s://", way.options, file, way.environment);
        EXPECT_EQ(run.process.exit_code, 0) << way.name << ": " << run.process.err;
        EXPECT_EQ(run.written_to_port, expected_wire(file)) << way.name;
        EXPECT_TRUE(begins_with(expected_wire(file), run.session.wire)) << way.name;
    }
}

#ifndef TLS_PROBE_WINE_EXE
// A key that other users may read is still used, with one warning line.
// (Windows keeps access in ACLs, which a home folder's files inherit.)
TEST_P(SecurePort, AKeyOthersMayReadIsUsedWithAWarning) {
    const Program& program = GetParam();
    const TestCertificates& c = test_certificates();
    ScratchDir keys;
    const std::string key = keys.write("client.key", read_file(c.client_key));
    chmod(key.c_str(), 0644);
    const std::vector<std::uint8_t> file = pattern_file(100, 44);
    const SecureRun run = run_secure(program, {c.server_key, c.localhost, c.authdir}, "rfc2217s://",
                                     {"--tls-ca", c.ca, "--tls-cert", c.client, "--tls-key", key}, file);

    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_EQ(run.process.err, program.invocation + ": warning: other users of this machine can read the key " + key +
                                   " (chmod 600 " + key + ")\n");
    EXPECT_EQ(run.written_to_port, expected_wire(file));
}
#endif

INSTANTIATE_TEST_SUITE_P(BothSenders, SecurePort, ::testing::ValuesIn(programs_under_test()),
                         [](const auto& info) { return info.param.label; });

struct RefusalCase {
    const char* name;
    const char* server_certificate;  // "": ser2net in the clear
    bool clientauth;
    const char* scheme;
    std::vector<const char*> options;  // certificates by name (see certificate())
    const char* words;                 // what the line after "Open Error!" says
};

class SecureRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal is "Open Error!" (status 1) with its own words, and not a
// byte reaches the device.
TEST_P(SecureRefusal, IsAnOpenErrorWithItsWordsBeforeAnyData) {
    const RefusalCase& row = GetParam();
    const Program program = programs_under_test().front();
    const TestCertificates& c = test_certificates();
    Ser2netTls tls;
    if (*row.server_certificate) {
        tls = {c.server_key, certificate(row.server_certificate), row.clientauth ? c.authdir : ""};
    }
    std::vector<std::string> options;
    for (const char* option : row.options) options.push_back(certificate(option));
    const SecureRun run = run_secure(program, tls, row.scheme, options, pattern_file(50, 43));

    EXPECT_EQ(run.process.exit_code, 1) << run.process.err;
    EXPECT_EQ(run.process.err.rfind("Open Error!", 0), 0u) << run.process.err;
    EXPECT_TRUE(contains(run.process.err, row.words)) << run.process.err;
    EXPECT_EQ(run.written_to_port, std::vector<std::uint8_t>{}) << "bytes reached the device's port";
    EXPECT_EQ(run.session.wire, std::vector<std::uint8_t>{}) << "bytes reached the device";
}

const RefusalCase refusal_cases[] = {
    {"signed_by_another_ca", "localhost", false, "rfc2217s://", {"--tls-ca", "other_ca"},
     "is not signed by the CA given with --tls-ca"},
    {"made_for_another_name", "other_name", false, "rfc2217s://", {"--tls-ca", "ca"}, "is made for another name"},
    {"expired", "expired", false, "rfc2217s://", {"--tls-ca", "ca"}, "has expired or is not valid yet"},
    {"no_client_certificate", "localhost", true, "rfc2217s://", {"--tls-ca", "ca"},
     "requires a client certificate: give --tls-cert FILE and --tls-key FILE"},
    {"client_certificate_not_listed", "localhost", true, "rfc2217s://",
     {"--tls-ca", "ca", "--tls-cert", "stranger", "--tls-key", "client_key"}, "refused our certificate"},
    {"plain_port_as_rfc2217s", "", false, "rfc2217s://", {"--tls-ca", "ca"},
     "does not speak TLS: it serves the port in the clear (rfc2217://)"},
    {"tls_port_as_rfc2217", "localhost", false, "rfc2217://", {}, "as a port served inside TLS does: if it is one, use rfc2217s://localhost:"},
};
INSTANTIATE_TEST_SUITE_P(Table, SecureRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

#ifndef TLS_PROBE_WINE_EXE
// A TLS server that misbehaves once the handshake is done costs the
// programs no more than a plain one that does: an open error within the
// set-up's 5 s, never status 0, and a few MiB at most (measured natively;
// Wine's own memory is not the program's).
TEST(SecureHostileServer, IsAnOpenErrorWithinTheSetUpsTimeAndBoundedMemory) {
    const TestCertificates& c = test_certificates();
    const Program program = programs_under_test().front();
    const ScriptedTlsServer::Behaviour behaviours[] = {ScriptedTlsServer::reads_nothing,
                                                      ScriptedTlsServer::oversized_record,
                                                      ScriptedTlsServer::garbage_record,
                                                      ScriptedTlsServer::key_update_flood};
    ScratchDir scratch;
    const std::string file = scratch.write("input.bin", pattern_file(4000, 45));
    for (const ScriptedTlsServer::Behaviour behaviour : behaviours) {
        ScriptedTlsServer server(behaviour, c.localhost, c.server_key);
        std::vector<std::string> command = program.command;
        command.insert(command.end(), {"-p", "rfc2217s://localhost:" + std::to_string(server.port()), "--tls-ca",
                                       c.ca, "--timeout", "1", file});
        ProcessOptions options;
        options.time_limit = std::chrono::seconds(20);
        options.sample_peak_rss = true;
#ifdef __SANITIZE_ADDRESS__
        options.environment.push_back("ASAN_OPTIONS=quarantine_size_mb=1");
#endif
        const ProcessResult result = run_process(command, options);

        EXPECT_TRUE(server.handshake_done()) << behaviour << ": " << result.err;
        EXPECT_EQ(result.exit_code, 1) << behaviour << ": " << result.err;
        EXPECT_EQ(result.err.rfind("Open Error!", 0), 0u) << behaviour << ": " << result.err;
        EXPECT_LT(result.elapsed, std::chrono::seconds(8)) << behaviour;
        EXPECT_LT(result.peak_rss_kib, 32 * 1024) << behaviour;
    }
}
#endif

#ifndef TLS_PROBE_WINE_EXE
// Ctrl-C on a TLS connection: the handler cannot seal the purge (the TLS
// library is not safe there), and a purge in clear text would break the
// session, so it only resets the connection. Everything that went over
// the network is whole TLS records; the program dies of the signal at once
// with its notice.
TEST(SecureSignal, OnlyResetsTheConnectionAndSendsNothingInClearText) {
    const TestCertificates& c = test_certificates();
    const Program program = block_programs().at(0);
    ScratchDir scratch;
    simdev::SimDevice device(scratch.path() + "/tty");
    Ser2net server(scratch.path(), device.slave_path(), free_port(), {}, {c.server_key, c.localhost, ""});
    device.start({});  // never acknowledges: pelkron2 waits after its first block
    Relay relay(server.port());
    const std::string port = "rfc2217s://localhost:" + std::to_string(relay.port());
    std::vector<std::string> command = program.command;
    command.insert(command.end(), {"-q", "-p", port, "--tls-ca", c.ca, scratch.write("in.bin", pattern_file(1500, 46))});
    ProcessOptions options;
    std::atomic<int> pid{0};
    options.child_pid = &pid;
    auto interrupted = std::async(std::launch::async, [&] { return run_process(command, options); });
    const bool waiting = wait_until([&] { return device.progress().wire_bytes >= 2048; }, std::chrono::seconds(10));
    if (pid > 0) kill(pid, SIGINT);
    const ProcessResult result = interrupted.get();
    device.abandon();
    ASSERT_TRUE(waiting) << "the device did not get the first block within 10 s: " << result.err;
    ASSERT_TRUE(relay.wait_for_end()) << "the connection stayed open";

    EXPECT_EQ(result.signal, SIGINT) << result.err;
    EXPECT_EQ(result.err, interruption_notice(program, port));
    const std::vector<std::uint8_t> sent = relay.from_client();
    std::size_t whole = 0;
    for (const auto& record : tls_records(sent)) {
        EXPECT_TRUE(record.first >= 20 && record.first <= 23) << "a record of type " << record.first;
        whole += 5 + record.second;
    }
    EXPECT_EQ(whole, sent.size()) << "bytes after the last whole record: clear text inside the session";
}
#endif

}  // namespace
