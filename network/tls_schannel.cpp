// The TLS engine on Windows: SChannel (secur32) and CryptoAPI (crypt32,
// advapi32), all part of every Windows from 7 SP1 on: no library of our own.
//
// SChannel reads and writes our buffers, never the socket: every byte to
// and from the server passes through network/tls_common.cpp's bounded
// sends and waits.
//
// The server's certificate is checked here, not by SChannel (manual
// validation): its chain with CertGetCertificateChain, against a chain
// engine that trusts the CA file alone when one is given (hExclusiveRoot),
// else the system's store; the chain's error status is judged by us
// (judge_windows_chain), since Wine's SSL policy passes a partial chain;
// the name by the SSL policy, an address by us (Wine's policy matches no
// IP address). docs/wine.md says what Wine cannot show.
#define SECURITY_WIN32
// SCH_CREDENTIALS, with UNICODE_STRING from subauth.h.
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "port/clock.h"
#include "common/wide_text_win32.h"
#include "network/key_files.h"
#include "network/tls_engine.h"

struct TlsSession {
    TlsIo io;
    CredHandle credentials{};
    bool have_credentials = false;
    CtxtHandle context{};
    bool have_context = false;
    SecPkgContext_StreamSizes sizes{};
    DWORD protocol = 0;
    HandshakeWatch watch;                 // the server's first flight, for a request of our certificate
    std::vector<unsigned char> incoming;  // from the server, not yet decrypted
    std::vector<unsigned char> decrypted;  // decrypted, not yet read
    std::size_t decrypted_from = 0;
    bool ended = false;  // closed or failed: further reads say so again
    long ended_with = 0;  // what tls_receive returned then
    PCCERT_CONTEXT certificate = nullptr;  // ours, with its key
    HCERTSTORE pfx_store = nullptr;
    // The key container made for our key, removed at the end: CryptoAPI
    // keeps keys in containers of the user's profile.
    std::wstring key_container, key_provider;
    DWORD key_provider_type = 0;
    unsigned char chunk[record_size_limit];  // one take-in from the socket
};

TlsIo& tls_io(TlsSession* session) { return session->io; }

namespace {

// CERT_CHAIN_ENGINE_CONFIG as Windows 7 knows it: up to and with
// hExclusiveTrustedPeople, as the headers declare it for Windows 7
// (_WIN32_WINNT). Windows 7 refuses the larger size of Windows 8's
// structure (E_INVALIDARG), as Wine does.
constexpr DWORD windows7_engine_config_size = sizeof(CERT_CHAIN_ENGINE_CONFIG);
static_assert(windows7_engine_config_size == (sizeof(void*) == 8 ? 80 : 48), "Windows 7's chain engine layout");

// What the SSL policy is told to leave alone (SSL_EXTRA_CERT_CHAIN_POLICY_PARA's
// fdwChecks, wininet.h's values): everything but the name, which the
// chain's own status has judged already.
constexpr DWORD ignore_unknown_ca = 0x100, ignore_revocation = 0x80, ignore_wrong_usage = 0x200,
                ignore_date_invalid = 0x2000;

// The handshake's requests: a stream of records, replay and order checked,
// our certificate only as given, the server's checked by us.
constexpr ULONG context_requests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                   ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                   ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

// What the incoming buffer may hold: a record and the start of the next.
constexpr std::size_t incoming_limit = 2 * record_size_limit;

std::string hex_code(unsigned long code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", code);
    return text;
}

std::string words_of(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length ? utf8_from_utf16(text, length) : "";
    if (text) LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                              words.back() == ' ')) {
        words.pop_back();
    }
    return words.empty() ? hex_code(code) : words + " (" + hex_code(code) + ")";
}

bool read_whole_file(TlsIo& io, const std::string& path, std::string& contents) {
    std::FILE* file = _wfopen(utf16_from_utf8(path).c_str(), L"rb");
    if (!file) return tls_fail(io, tls_file_unreadable, std::strerror(errno), path);
    char buffer[4096];
    std::size_t n = 0;
    // Certificates and keys are small; a file this large is none.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && contents.size() < (1 << 20)) {
        contents.append(buffer, n);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return tls_fail(io, tls_file_unreadable, std::strerror(EIO), path);
    return true;
}

// The CA file's certificates in a store of their own.
bool load_trusted(TlsIo& io, const std::string& path, HCERTSTORE& store) {
    std::string text;
    if (!read_whole_file(io, path, text)) return false;
    const auto certificates = pem_blocks(text, "CERTIFICATE");
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store) return tls_fail(io, tls_other, words_of(GetLastError()));
    int added = 0;
    for (const auto& der : certificates) {
        added += CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_ALWAYS, nullptr) != FALSE;
    }
    if (added == 0) return tls_fail(io, tls_no_certificate_in_file, "", path);
    return true;
}

// A key container of our own, with a name no other run uses.
std::wstring new_container_name() {
    return utf16_from_utf8("pelkron-tls-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(monotonic_ms()));
}

void remove_key_container(TlsSession& s) {
    if (s.key_container.empty()) return;
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, s.key_container.c_str(), s.key_provider.empty() ? nullptr : s.key_provider.c_str(),
                         s.key_provider_type, CRYPT_DELETEKEYSET | CRYPT_SILENT);
    s.key_container.clear();
}

// Our certificate and key from PEM files: the key (RSA; PKCS #8 as
// `openssl` writes it, or PKCS #1) goes into a new CryptoAPI container,
// which the certificate then names.
bool load_pem_identity(TlsSession& s, const TlsSettings& settings) {
    TlsIo& io = s.io;
    std::string certificate_text, key_text;
    const std::string& key_file = settings.key_file.empty() ? settings.cert_file : settings.key_file;
    if (!read_whole_file(io, settings.cert_file, certificate_text) || !read_whole_file(io, key_file, key_text)) {
        return false;
    }
    const auto certificates = pem_blocks(certificate_text, "CERTIFICATE");
    if (certificates.empty()) return tls_fail(io, tls_no_certificate_in_file, "", settings.cert_file);
    // X509_ASN_ENCODING alone: Wine takes no other for a context made so.
    s.certificate = CertCreateCertificateContext(X509_ASN_ENCODING, certificates[0].data(),
                                                 static_cast<DWORD>(certificates[0].size()));
    if (!s.certificate) return tls_fail(io, tls_no_certificate_in_file, words_of(GetLastError()), settings.cert_file);

    std::vector<unsigned char> rsa_key;
    const auto pkcs8 = pem_blocks(key_text, "PRIVATE KEY");
    const auto pkcs1 = pem_blocks(key_text, "RSA PRIVATE KEY");
    bool not_rsa = false;
    if (!pkcs8.empty()) {
        if (!rsa_key_of_pkcs8(pkcs8[0], rsa_key, not_rsa)) {
            return tls_fail(io, tls_no_key_in_file, not_rsa ? "not an RSA key, the only kind taken from PEM here" : "",
                            key_file);
        }
    } else if (!pkcs1.empty()) {
        rsa_key = pkcs1[0];
    } else if (key_text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
        return tls_fail(io, tls_no_key_in_file, "an encrypted key: give the certificate and key as a .pfx instead",
                        key_file);
    } else {
        return tls_fail(io, tls_no_key_in_file,
                        key_text.find("-----BEGIN EC PRIVATE KEY-----") != std::string::npos
                            ? "not an RSA key, the only kind taken from PEM here"
                            : "",
                        key_file);
    }
    BYTE* blob = nullptr;
    DWORD blob_size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa_key.data(),
                             static_cast<DWORD>(rsa_key.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_size)) {
        return tls_fail(io, tls_no_key_in_file, words_of(GetLastError()), key_file);
    }
    s.key_container = new_container_name();
    s.key_provider = MS_ENH_RSA_AES_PROV_W;
    s.key_provider_type = PROV_RSA_AES;
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    bool ok = CryptAcquireContextW(&provider, s.key_container.c_str(), s.key_provider.c_str(), s.key_provider_type,
                                   CRYPT_NEWKEYSET | CRYPT_SILENT) != FALSE;
    if (!ok) s.key_container.clear();  // none was made
    ok = ok && CryptImportKey(provider, blob, blob_size, 0, 0, &key) != FALSE;
    const DWORD error = GetLastError();
    LocalFree(blob);
    if (!ok) {
        if (provider) CryptReleaseContext(provider, 0);
        return tls_fail(io, tls_no_key_in_file, words_of(error), key_file);
    }
    // The key must be the certificate's: compare the public halves.
    DWORD info_size = 0;
    bool matches = false;
    if (CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &info_size)) {
        std::vector<unsigned char> info(info_size);
        auto* public_key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
        matches = CryptExportPublicKeyInfo(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, public_key, &info_size) &&
                  CertComparePublicKeyInfo(X509_ASN_ENCODING, &s.certificate->pCertInfo->SubjectPublicKeyInfo,
                                           public_key);
    }
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    if (!matches) return tls_fail(io, tls_key_mismatch, "", key_file);

    CRYPT_KEY_PROV_INFO where{};
    where.pwszContainerName = const_cast<wchar_t*>(s.key_container.c_str());
    where.pwszProvName = const_cast<wchar_t*>(s.key_provider.c_str());
    where.dwProvType = s.key_provider_type;
    where.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(s.certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &where)) {
        return tls_fail(io, tls_other, words_of(GetLastError()));
    }
    return true;
}

// Our certificate and key from a .pfx (PKCS #12), opened with the password.
bool load_pfx_identity(TlsSession& s, const TlsSettings& settings, const std::string& contents) {
    TlsIo& io = s.io;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(contents.size()),
                         reinterpret_cast<BYTE*>(const_cast<char*>(contents.data()))};
    if (!PFXIsPFXBlob(&blob)) return tls_fail(io, tls_no_certificate_in_file, "", settings.cert_file);
    const std::wstring password = utf16_from_utf8(settings.password);
    s.pfx_store = PFXImportCertStore(&blob, password.c_str(), CRYPT_USER_KEYSET);
    // A .pfx made without a password opens with none rather than an empty one.
    if (!s.pfx_store && settings.password.empty()) s.pfx_store = PFXImportCertStore(&blob, nullptr, CRYPT_USER_KEYSET);
    if (!s.pfx_store) {
        const DWORD error = GetLastError();
        // Wine sets no error for a wrong password; asked, it tells.
        if (error == ERROR_INVALID_PASSWORD || !PFXVerifyPassword(&blob, password.c_str(), 0)) {
            return tls_fail(io, tls_wrong_password, "", settings.cert_file);
        }
        return tls_fail(io, tls_no_certificate_in_file, words_of(error), settings.cert_file);
    }
    // The certificate that came with its key.
    PCCERT_CONTEXT candidate = nullptr;
    while ((candidate = CertEnumCertificatesInStore(s.pfx_store, candidate)) != nullptr) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(candidate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
        std::vector<unsigned char> info(size);
        auto* where = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
        if (!CertGetCertificateContextProperty(candidate, CERT_KEY_PROV_INFO_PROP_ID, where, &size)) continue;
        if (where->pwszContainerName) s.key_container = where->pwszContainerName;
        if (where->pwszProvName) s.key_provider = where->pwszProvName;
        s.key_provider_type = where->dwProvType;
        s.certificate = CertDuplicateCertificateContext(candidate);
        CertFreeCertificateContext(candidate);
        return true;
    }
    return tls_fail(io, tls_no_key_in_file, "", settings.cert_file);
}

bool load_identity(TlsSession& s, const TlsSettings& settings) {
    if (settings.cert_file.empty()) return true;
    std::string contents;
    if (!read_whole_file(s.io, settings.cert_file, contents)) return false;
    if (!(has_pem_block(contents) ? load_pem_identity(s, settings) : load_pfx_identity(s, settings, contents))) {
        return false;
    }
    s.io.certificate_given = true;
    return true;
}

// TLS 1.3 where the system offers it: SCH_CREDENTIALS (Windows 10 1809 and
// later; Windows 11 speaks TLS 1.3 as a client) with everything below 1.2
// turned off. Systems before it refuse that structure; they get
// SCHANNEL_CRED with TLS 1.2 alone, which Windows 7 SP1 needs asked for
// by name.
bool acquire_credentials(TlsSession& s) {
    PCCERT_CONTEXT certificates[1] = {s.certificate};
    const DWORD count = s.certificate ? 1 : 0;
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry{};

    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.cCreds = count;
    modern.paCred = certificates;
    modern.dwFlags = flags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &modern,
                                  nullptr, nullptr, &s.credentials, &expiry);
    if (status != SEC_E_OK) {
        SCHANNEL_CRED legacy{};
        legacy.dwVersion = SCHANNEL_CRED_VERSION;
        legacy.cCreds = count;
        legacy.paCred = certificates;
        legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        legacy.dwFlags = flags;
        status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           &legacy, nullptr, nullptr, &s.credentials, &expiry);
    }
    if (status != SEC_E_OK) return tls_fail(s.io, tls_other, words_of(static_cast<unsigned long>(status)));
    s.have_credentials = true;
    return true;
}

// Takes what SChannel made for the server into the unsent records.
void take_token(TlsSession& s, SecBuffer& token) {
    if (token.pvBuffer && token.cbBuffer) {
        const auto* bytes = static_cast<const unsigned char*>(token.pvBuffer);
        s.io.unsent.insert(s.io.unsent.end(), bytes, bytes + token.cbBuffer);
    }
    if (token.pvBuffer) FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
}

// Keeps what SChannel left unread (SECBUFFER_EXTRA) at the front of
// `incoming`, or nothing.
void keep_extra(TlsSession& s, const SecBuffer* buffers, int count) {
    for (int i = 0; i < count; ++i) {
        if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0 &&
            buffers[i].cbBuffer <= s.incoming.size()) {
            s.incoming.erase(s.incoming.begin(),
                             s.incoming.end() - static_cast<std::ptrdiff_t>(buffers[i].cbBuffer));
            return;
        }
    }
    s.incoming.clear();
}

// What a close, a reset, an alert or a failed handshake means: refusals of
// our certificate come that way.
void judge_failure(TlsSession& s, TlsProblem otherwise, const std::string& words) {
    TlsIo& io = s.io;
    if (io.failure.problem == tls_timed_out && otherwise == tls_timed_out) return;
    const TlsProblem problem =
        judge_refusal(io.asked_for_certificate, io.certificate_given, io.alert_received, io.data_seen, otherwise);
    std::string detail = words;
    if (io.alert_received >= 0) detail = "alert " + std::to_string(io.alert_received) + (words.empty() ? "" : ": " + words);
    tls_fail(io, problem, detail);
}

// Takes in what has arrived (waiting for it until the deadline), noting an
// alert in clear.
long take_in_by(TlsSession& s, long long deadline_ms) {
    if (s.incoming.size() >= incoming_limit) {
        tls_fail(s.io, tls_other, "the server sent a record longer than TLS allows");
        return -1;
    }
    const std::size_t room = std::min(sizeof s.chunk, incoming_limit - s.incoming.size());
    const long n = tls_receive_by(s.io, s.chunk, room, deadline_ms);
    if (n > 0) {
        s.incoming.insert(s.incoming.end(), s.chunk, s.chunk + n);
        const int alert = tls_plain_alert(s.incoming.data(), s.incoming.size());
        if (alert >= 0) s.io.alert_received = alert;
        watch_server_handshake(s.watch, s.chunk, static_cast<std::size_t>(n));
        if (s.watch.asked_for_certificate) s.io.asked_for_certificate = true;
    }
    return n;
}

bool handshake(TlsSession& s, const TlsSettings& settings, long long deadline_ms) {
    TlsIo& io = s.io;
    const std::wstring target = utf16_from_utf8(settings.host);
    bool need_input = false;
    bool asked_once = false;
    for (;;) {
        if (need_input) {
            const long n = take_in_by(s, deadline_ms);
            if (n <= 0) {
                if (io.failure.problem != tls_not_tls && io.failure.problem != tls_timed_out) {
                    judge_failure(s, io.failure.problem, io.failure.detail);
                }
                return false;
            }
        }
        SecBuffer in[2] = {{static_cast<unsigned long>(s.incoming.size()), SECBUFFER_TOKEN,
                            s.incoming.empty() ? nullptr : s.incoming.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_description{SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc out_description{SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &s.credentials, s.have_context ? &s.context : nullptr, const_cast<wchar_t*>(target.c_str()),
            context_requests, 0, 0, s.have_context ? &in_description : nullptr, 0,
            s.have_context ? nullptr : &s.context, &out_description, &attributes, nullptr);
        if (status >= 0) s.have_context = true;
        take_token(s, out[0]);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            need_input = true;
            continue;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asks for a certificate of ours. Given none, going
            // on without one lets the server say whether it needs one.
            io.asked_for_certificate = true;
            if (asked_once) {
                tls_fail(io, tls_other, words_of(static_cast<unsigned long>(status)));
                return false;
            }
            asked_once = true;
            need_input = false;
            continue;
        }
        // Our next message, or our alert: it goes out before anything else.
        if (!tls_send_unsent_by(io, deadline_ms)) {
            if (io.failure.problem != tls_timed_out) judge_failure(s, io.failure.problem, io.failure.detail);
            return false;
        }
        if (status == SEC_E_OK) {
            keep_extra(s, in, 2);
            return true;
        }
        if (status != SEC_I_CONTINUE_NEEDED) {
            judge_failure(s, tls_other, words_of(static_cast<unsigned long>(status)));
            return false;
        }
        keep_extra(s, in, 2);
        need_input = s.incoming.empty() || !tls_whole_record(s.incoming.data(), s.incoming.size());
    }
}

// Whether `host` is an address rather than a name, and its 4 or 16 bytes.
bool host_address(const std::string& host, std::vector<unsigned char>& bytes) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    const unsigned char* at = nullptr;
    std::size_t size = 0;
    if (found->ai_family == AF_INET) {
        at = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
        size = 4;
    } else if (found->ai_family == AF_INET6) {
        at = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
        size = 16;
    }
    if (at) bytes.assign(at, at + size);
    freeaddrinfo(found);
    return at != nullptr;
}

// Whether the certificate names the address among its IP addresses.
bool certificate_has_address(PCCERT_CONTEXT certificate, const std::vector<unsigned char>& address) {
    PCERT_EXTENSION extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension, certificate->pCertInfo->rgExtension);
    if (!extension) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
                std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    LocalFree(names);
    return found;
}

// The server's certificate: its chain, its dates, its name.
bool check_server(TlsSession& s, const TlsSettings& settings) {
    TlsIo& io = s.io;
    PCCERT_CONTEXT server = nullptr;
    SECURITY_STATUS status = QueryContextAttributesW(&s.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
    if (status != SEC_E_OK || !server) return tls_fail(io, tls_other, "the server sent no certificate");

    HCERTSTORE trusted = nullptr;
    HCERTCHAINENGINE engine = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = true;
    if (!settings.ca_file.empty()) {
        ok = load_trusted(io, settings.ca_file, trusted);
        if (ok) {
            CERT_CHAIN_ENGINE_CONFIG config{};
            config.cbSize = windows7_engine_config_size;
            config.hExclusiveRoot = trusted;
            ok = CertCreateCertificateChainEngine(&config, &engine) != FALSE;
            if (!ok) tls_fail(io, tls_other, words_of(GetLastError()));
        }
    }
    if (ok) {
        // The chain must allow a server's certificate where it says what it is for.
        LPSTR server_use[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = server_use;
        ok = CertGetCertificateChain(engine, server, nullptr, server->hCertStore, &para, 0, nullptr, &chain) != FALSE;
        if (!ok) tls_fail(io, tls_other, words_of(GetLastError()));
    }
    if (ok) {
        long name_status = 0;
        std::vector<unsigned char> address;
        if (host_address(settings.host, address)) {
            name_status = certificate_has_address(server, address) ? 0 : static_cast<long>(CERT_E_CN_NO_MATCH);
        } else {
            // The SSL policy for the name alone: everything else is judged
            // from the chain's status.
            std::wstring name = utf16_from_utf8(settings.host);
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
            extra.cbSize = sizeof extra;
            extra.dwAuthType = AUTHTYPE_SERVER;
            extra.fdwChecks = ignore_unknown_ca | ignore_revocation | ignore_wrong_usage | ignore_date_invalid;
            extra.pwszServerName = &name[0];
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &extra;
            CERT_CHAIN_POLICY_STATUS result{};
            result.cbSize = sizeof result;
            if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
                name_status = static_cast<long>(GetLastError());
            } else {
                name_status = static_cast<long>(result.dwError);
            }
        }
        TlsProblem problem = tls_other;
        ok = judge_windows_chain(chain->TrustStatus.dwErrorStatus, name_status, problem);
        if (!ok) {
            tls_fail(io, problem,
                     "chain status " + hex_code(chain->TrustStatus.dwErrorStatus) + ", name " +
                         hex_code(static_cast<unsigned long>(name_status)));
        }
    }
    if (chain) CertFreeCertificateChain(chain);
    if (engine) CertFreeCertificateChainEngine(engine);
    if (trusted) CertCloseStore(trusted, 0);
    CertFreeCertificateContext(server);
    return ok;
}

void free_session(TlsSession* s) {
    if (s->have_context) DeleteSecurityContext(&s->context);
    if (s->have_credentials) FreeCredentialsHandle(&s->credentials);
    if (s->certificate) CertFreeCertificateContext(s->certificate);
    if (s->pfx_store) CertCloseStore(s->pfx_store, 0);
    remove_key_container(*s);
    delete s;
}

}  // namespace

bool tls_start(std::intptr_t socket, const TlsSettings& settings, long long deadline_ms, TlsSession*& session,
               TlsFailure& failure) {
    session = nullptr;
    TlsSession* s = new TlsSession;
    s->io.socket = socket;
    const auto give_up = [&]() {
        failure = s->io.failure;
        free_session(s);
        return false;
    };
    if (!settings.ca_file.empty()) {
        // The CA file is read now, so that it fails before a byte is sent.
        HCERTSTORE trusted = nullptr;
        const bool ok = load_trusted(s->io, settings.ca_file, trusted);
        if (trusted) CertCloseStore(trusted, 0);
        if (!ok) return give_up();
    }
    if (!load_identity(*s, settings) || !acquire_credentials(*s)) return give_up();
    if (!tls_await_silence(s->io, settings.silence_before_hello_ms, deadline_ms)) return give_up();
    if (!handshake(*s, settings, deadline_ms)) return give_up();

    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(&s->context, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
        s->protocol = connection.dwProtocol;
    }
    // TLS 1.2 at least, whatever the system allows: Wine takes no list of
    // protocols with SCH_CREDENTIALS.
    if (!(s->protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT))) {
        tls_fail(s->io, tls_other, "the server speaks no TLS 1.2 or later (" + hex_code(s->protocol) + ")");
        return give_up();
    }
    if (QueryContextAttributesW(&s->context, SECPKG_ATTR_STREAM_SIZES, &s->sizes) != SEC_E_OK) {
        tls_fail(s->io, tls_other, "SChannel tells no record sizes");
        return give_up();
    }
    if (!check_server(*s, settings)) return give_up();
    s->io.failure = TlsFailure{};
    session = s;
    return true;
}

bool tls_seal(TlsSession* session, const unsigned char* data, std::size_t size) {
    TlsSession& s = *session;
    TlsIo& io = s.io;
    const std::size_t at = io.unsent.size();
    io.unsent.resize(at + s.sizes.cbHeader + size + s.sizes.cbTrailer);
    unsigned char* record = io.unsent.data() + at;
    std::memcpy(record + s.sizes.cbHeader, data, size);
    SecBuffer buffers[4] = {{s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                            {static_cast<unsigned long>(size), SECBUFFER_DATA, record + s.sizes.cbHeader},
                            {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + s.sizes.cbHeader + size},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&s.context, 0, &description, 0);
    if (status != SEC_E_OK) {
        io.unsent.resize(at);
        return tls_fail(io, tls_other, words_of(static_cast<unsigned long>(status)));
    }
    // The trailer may come out shorter than its room.
    io.unsent.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    return true;
}

bool tls_holds_decrypted(const TlsSession* session) {
    return !session->ended && (session->decrypted_from < session->decrypted.size() ||
                               tls_whole_record(session->incoming.data(), session->incoming.size()) > 0);
}

long tls_receive(TlsSession* session, unsigned char* data, std::size_t size) {
    TlsSession& s = *session;
    TlsIo& io = s.io;
    if (s.decrypted_from < s.decrypted.size()) {
        const std::size_t n = std::min(size, s.decrypted.size() - s.decrypted_from);
        std::memcpy(data, s.decrypted.data() + s.decrypted_from, n);
        s.decrypted_from += n;
        return static_cast<long>(n);
    }
    if (s.ended) return s.ended_with;
    if (io.unsent_from < io.unsent.size()) {
        long status = 0;
        if (!tls_flush(io, &status)) return status;
    }
    for (;;) {
        const std::size_t record = tls_whole_record(s.incoming.data(), s.incoming.size());
        if (record > 0) {
            const bool alert_record = s.incoming[0] == 21;
            SecBuffer buffers[4] = {{static_cast<unsigned long>(s.incoming.size()), SECBUFFER_DATA, s.incoming.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&s.context, &description, 0, nullptr);
            if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE &&
                status != SEC_E_INCOMPLETE_MESSAGE) {
                s.ended = true;
                judge_failure(s, tls_other, words_of(static_cast<unsigned long>(status)));
                return s.ended_with = -1;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                s.decrypted.clear();
                s.decrypted_from = 0;
                for (const SecBuffer& buffer : buffers) {
                    if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
                        const auto* bytes = static_cast<const unsigned char*>(buffer.pvBuffer);
                        s.decrypted.assign(bytes, bytes + buffer.cbBuffer);
                    }
                }
                keep_extra(s, buffers, 4);
                // The server's close_notify: Windows says the context has
                // expired; Wine decrypts the alert record to nothing.
                if (s.decrypted.empty() && (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert_record))) {
                    s.ended = true;
                    judge_failure(s, tls_closed, "the server ended TLS (close_notify)");
                    return s.ended_with = 0;
                }
                if (status == SEC_I_RENEGOTIATE && !(s.protocol & SP_PROT_TLS1_3_CLIENT)) {
                    // TLS 1.2's renegotiation: a second handshake in the
                    // middle of the data, refused as OpenSSL's engine does.
                    s.ended = true;
                    tls_fail(io, tls_other, "the server asked for a new handshake");
                    return s.ended_with = -1;
                }
                if (status == SEC_I_RENEGOTIATE) {
                    // A message of the handshake's after it (TLS 1.3's
                    // tickets and key updates): SChannel takes it through
                    // the handshake call, and may answer it.
                    SecBuffer in[2] = {{static_cast<unsigned long>(s.incoming.size()), SECBUFFER_TOKEN,
                                        s.incoming.empty() ? nullptr : s.incoming.data()},
                                       {0, SECBUFFER_EMPTY, nullptr}};
                    SecBufferDesc in_description{SECBUFFER_VERSION, 2, in};
                    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
                    SecBufferDesc out_description{SECBUFFER_VERSION, 1, out};
                    ULONG attributes = 0;
                    const SECURITY_STATUS again =
                        InitializeSecurityContextW(&s.credentials, &s.context, nullptr, context_requests, 0, 0,
                                                   &in_description, 0, nullptr, &out_description, &attributes, nullptr);
                    take_token(s, out[0]);
                    if (again != SEC_E_OK && again != SEC_I_CONTINUE_NEEDED) {
                        s.ended = true;
                        judge_failure(s, tls_other, words_of(static_cast<unsigned long>(again)));
                        return s.ended_with = -1;
                    }
                    keep_extra(s, in, 2);
                    if (io.unsent.size() - io.unsent_from > unsent_limit) {
                        s.ended = true;
                        tls_fail(io, tls_other, "the server takes none of our records while it makes us send more");
                        return s.ended_with = -1;
                    }
                }
                if (!s.decrypted.empty()) {
                    io.data_seen = true;
                    io.taken_in_without_data = 0;
                    return tls_receive(session, data, size);
                }
                continue;
            }
        }
        if (io.taken_in_without_data >= records_without_data_limit) {
            s.ended = true;
            tls_fail(io, tls_other, "the server sends records without data, and no end of them");
            return s.ended_with = -1;
        }
        if (s.incoming.size() >= 5 &&
            (static_cast<std::size_t>(s.incoming[3]) << 8 | s.incoming[4]) > record_size_limit - 5) {
            s.ended = true;
            tls_fail(io, tls_other, "the server sent a record longer than TLS allows");
            return s.ended_with = -1;
        }
        const std::size_t room = std::min(sizeof s.chunk, incoming_limit - s.incoming.size());
        const long got = net_receive(io.socket, s.chunk, room);
        if (got == -2) return -2;
        if (got <= 0) {
            s.ended = true;
            if (got == -1) {
                tls_fail(io, tls_other, net_last_error());
                return s.ended_with = -1;
            }
            judge_failure(s, got == 0 ? tls_closed : tls_reset,
                          got == 0 ? "the server closed the connection without ending TLS" : net_last_error());
            return s.ended_with = got;
        }
        io.taken_in_without_data += static_cast<std::size_t>(got);
        s.incoming.insert(s.incoming.end(), s.chunk, s.chunk + got);
    }
}

std::string tls_version(const TlsSession* session) {
    if (session->protocol & SP_PROT_TLS1_3_CLIENT) return "TLS 1.3";
    if (session->protocol & SP_PROT_TLS1_2_CLIENT) return "TLS 1.2";
    return "protocol " + hex_code(session->protocol);
}

void tls_close(TlsSession* session, long long deadline_ms) {
    TlsSession& s = *session;
    if (!s.ended) {
        tls_push(session);
        // Our close_notify: SChannel makes it as the last handshake message.
        DWORD shutdown = SCHANNEL_SHUTDOWN;
        SecBuffer control[1] = {{sizeof shutdown, SECBUFFER_TOKEN, &shutdown}};
        SecBufferDesc control_description{SECBUFFER_VERSION, 1, control};
        if (ApplyControlToken(&s.context, &control_description) == SEC_E_OK) {
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc out_description{SECBUFFER_VERSION, 1, out};
            ULONG attributes = 0;
            InitializeSecurityContextW(&s.credentials, &s.context, nullptr, context_requests, 0, 0, nullptr, 0, nullptr,
                                       &out_description, &attributes, nullptr);
            take_token(s, out[0]);
        }
        tls_send_unsent_by(s.io, deadline_ms);
    }
    free_session(session);
}

void tls_discard(TlsSession* session) { free_session(session); }

// Windows keeps who may read a file in its ACL, which a file in the user's
// folders inherits from them; nothing here to judge it by.
bool tls_key_file_is_private(const std::string&) { return true; }
