/*
 * Runs TLS over an already connected TcpSocket on Windows with Schannel through SSPI. Records are
 * kept in the Engine's own strings, so every byte still passes through the socket with its
 * deadline. start_tls builds or shares a Credentials object, drives the handshake loop and then
 * fetches the server's certificate. It records the certificate's details and checks it against
 * either the pinned SHA-256 fingerprint, or the system chain policy plus the stricter
 * subjectAltName rules of certificate_name_matches. Only a certificate that passes makes the
 * Engine this socket's engine_, so send_all, send_all_idle and receive stay plain until then.
 * Sending encrypts chunks into batched records, receiving decrypts incoming into plain, and
 * close(deadline) sends the closing alert and drains the server's last bytes.
 */
#include "backup_app/platform/tls_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include "backup_app/platform/windows_api.h"
// The order matters: the security headers need windows.h first.
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "backup_app/platform/crypto.h"
#include "backup_app/platform/tls_names.h"

// Schannel through SSPI. Records go through plain buffers and the TcpSocket, as on POSIX, so every
// wait keeps the socket's deadlines. The certificate check is made here (the credentials ask for
// manual validation) against the Windows certificate store, after the handshake.
namespace tavorel::platform {

namespace {

// Converts UTF-8 to UTF-16 in two calls, the first asking only the length. An empty text or a
// failed conversion (size 0) gives an empty string, which handshake and close then pass as no
// target name.
std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              size);
    return out;
}

// Takes a null-terminated text. With a length of -1 the size counts the terminator, so a size of 1
// or less means an empty result.
std::string narrow(const wchar_t* text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    // Cuts off the terminator the conversion wrote, so "abc" with size 4 becomes three characters.
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// The status is printed as eight hexadecimal digits after the failed call's name, so a status of 1
// shows as 0x00000001.
std::string status_text(const char* what, SECURITY_STATUS status) {
    char text[96];
    std::snprintf(text, sizeof text, "%s falhou (0x%08lx)", what,
                  static_cast<unsigned long>(status));
    return text;
}

// Renders a distinguished name in X.500 form with its components in reverse order, asking the
// length first. The length counts the terminator, so 1 or less means an empty name.
std::string name_text(CERT_NAME_BLOB* name) {
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    DWORD size = ::CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring text(size, L'\0');
    ::CertNameToStrW(X509_ASN_ENCODING, name, type, text.data(), size);
    return narrow(text.c_str());
}

// Certificate times are UTC FILETIMEs, so the conversion needs no time zone. A time that cannot be
// converted shows as "?".
std::string time_text(const FILETIME& time) {
    SYSTEMTIME t{};
    if (!::FileTimeToSystemTime(&time, &t))
        return "?";
    char text[96];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Hashes the certificate's encoded DER bytes and writes each byte of the result as two lowercase
// digits, high nibble first. A byte 0xA5 thus becomes "a5", the same form start_tls compares with
// a pinned fingerprint.
TlsCertificateInfo certificate_info(PCCERT_CONTEXT cert) {
    TlsCertificateInfo info;
    info.subject = name_text(&cert->pCertInfo->Subject);
    info.issuer = name_text(&cert->pCertInfo->Issuer);
    info.not_before = time_text(cert->pCertInfo->NotBefore);
    info.not_after = time_text(cert->pCertInfo->NotAfter);
    Sha256 hash;
    hash.update(cert->pbCertEncoded, cert->cbCertEncoded);
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : hash.finish()) {
        info.sha256 += hex[b >> 4];
        info.sha256 += hex[b & 15];
    }
    return info;
}

// The address the certificate must name, as bytes, or empty when it must name the host as a host
// name. An address the user wrote is the one the socket connected to, so that both are the same
// reading of it; a host that is no strict address literal is a name.
std::string checked_address(const TcpSocket& socket, const std::string& host) {
    if (socket.peer().literal)
        return socket.peer().ip_bytes();
    if (std::optional<SocketAddress> literal = parse_ip_literal(host, 0))
        return literal->ip_bytes();
    // Empty means a host name: the chain policy and names_host then look for it among DNS names.
    return {};
}

// Whether the certificate's subjectAltName names the host: `address` among its addresses when it
// is one, else `host` among its DNS names. The subject's common name never counts.
bool names_host(PCCERT_CONTEXT cert, const std::string& address, const std::string& host) {
    // Without a subjectAltName extension nothing can match, since the common name is never
    // consulted.
    PCERT_EXTENSION ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                              cert->pCertInfo->rgExtension);
    if (!ext)
        return false;
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    // CRYPT_DECODE_ALLOC_FLAG makes the system allocate the decoded structure, which is why
    // LocalFree releases it below. A decode that fails counts as no match.
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                               ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
        return false;
    bool found = false;
    // The loop stops at the first match. With an address, only IP entries count, compared as raw
    // bytes whose length must agree too. With a name, only DNS entries count, each converted to
    // UTF-8 and judged by certificate_name_matches. So "*.example.com" covers "a.example.com" but
    // not "example.com".
    for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = info->rgAltEntry[i];
        if (!address.empty())
            found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                    std::string(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                                entry.IPAddress.cbData) == address;
        else
            found = entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName &&
                    certificate_name_matches(narrow(entry.pwszDNSName), host);
    }
    ::LocalFree(info);
    return found;
}

// The system's verdict on the chain and the name; nothing when the certificate passes.
// `address` is what checked_address gave.
std::optional<TlsCertificateProblem> check_against_store(PCCERT_CONTEXT cert,
                                                         const std::string& host,
                                                         const std::string& address) {
    // Builds the chain from the certificate and the store it came with, then runs the SSL policy
    // on that chain. A chain that cannot be built, or a policy call that fails, counts as
    // untrusted.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The chain must allow server authentication, as OpenSSL's purpose check asks on POSIX.
    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!::CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                                   &chain))
        return TlsCertificateProblem::untrusted;
    // name must outlive the policy call, because pwszServerName points into its storage.
    std::wstring name = wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // With an address the policy gets no server name and checks none, so names_host alone decides
    // whether the address is named.
    ssl.pwszServerName = address.empty() ? name.data() : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const BOOL checked =
        ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    ::CertFreeCertificateChain(chain);
    if (!checked)
        return TlsCertificateProblem::untrusted;
    // dwError holds the policy's verdict. A value of 0 means the chain, its usage and (for a name)
    // the system's name rules passed.
    switch (static_cast<HRESULT>(status.dwError)) {
        case 0:
            // The system's own name check may fall back to the common name or take a partial
            // wildcard; the names must pass the stricter rules too.
            if (!names_host(cert, address, host))
                return TlsCertificateProblem::wrong_name;
            return std::nullopt;
        // The policy reports one error both before and after the validity period.
        // CertVerifyTimeValidity is negative when the current time is before NotBefore, which
        // tells the two apart.
        case CERT_E_EXPIRED:
            return ::CertVerifyTimeValidity(nullptr, cert->pCertInfo) < 0
                       ? TlsCertificateProblem::not_yet_valid
                       : TlsCertificateProblem::expired;
        // The policy's own name mismatch. Any other error is reported as untrusted.
        case CERT_E_CN_NO_MATCH:
            return TlsCertificateProblem::wrong_name;
        default:
            return TlsCertificateProblem::untrusted;
    }
}

// The credentials of a control connection, shared by its data connections: Schannel resumes a
// session for the same credentials and target name.
struct Credentials {
    CredHandle handle{};

    // Enables the TLS 1.2 client protocol and asks Schannel not to validate the server's
    // certificate itself, since start_tls does that after the handshake. It also stops Schannel
    // from offering a client certificate of its own. A failure throws, so a constructed object
    // holds an acquired handle.
    Credentials() {
        SCHANNEL_CRED cred{};
        cred.dwVersion = SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        cred.dwFlags =
            SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        SECURITY_STATUS status = ::AcquireCredentialsHandleW(
            nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &cred,
            nullptr, nullptr, &handle, nullptr);
        if (status != SEC_E_OK)
            throw TlsError(status_text("AcquireCredentialsHandle", status));
    }
    ~Credentials() { ::FreeCredentialsHandle(&handle); }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate output tokens, which send_token releases with
// FreeContextBuffer. ISC_REQ_STREAM selects the record-stream mode whose sizes handshake queries
// at its end.
constexpr DWORD CONTEXT_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

}  // namespace

struct TlsSocket::Engine {
    // Shared with data connections that resume from this one, so the handle is freed only when the
    // last of them is destroyed.
    std::shared_ptr<Credentials> credentials;
    // The host in UTF-16, passed as the target name both in every handshake step and when closing.
    // Empty means no target name.
    std::wstring target;
    CtxtHandle context{};
    // Set once the first InitializeSecurityContextW call has created context, so the destructor
    // deletes only a handle that exists.
    bool has_context = false;
    // Header, trailer and maximum message sizes. They are valid only after handshake has finished,
    // and encrypt_and_send lays out records by them.
    SecPkgContext_StreamSizes sizes{};
    std::string incoming;  // records received and not yet decrypted
    std::string plain;     // decrypted bytes not yet handed out
    // Set when DecryptMessage reports the peer's closing alert. receive then returns 0 for the end
    // of the stream.
    bool peer_closed = false;
    TlsCertificateInfo certificate;

    ~Engine() {
        if (has_context)
            ::DeleteSecurityContext(&context);
    }

    // Sends a token Schannel made and frees it. False when a wait ran out.
    static bool send_token(TcpSocket& socket, SecBuffer& token, SocketDeadline deadline) {
        // A token with no bytes counts as sent. The buffer is released on both paths, including
        // when the send throws, and pvBuffer is cleared so a second call does not release it
        // again.
        bool sent = true;
        if (token.pvBuffer && token.cbBuffer > 0) {
            try {
                sent = socket.send_all(token.pvBuffer, token.cbBuffer, deadline);
            } catch (...) {
                ::FreeContextBuffer(token.pvBuffer);
                throw;
            }
        }
        if (token.pvBuffer)
            ::FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
        return sent;
    }

    // Reads more records into `incoming`. False when the deadline passed first; true with
    // `eof` set when the peer ended the connection.
    bool read_more(TcpSocket& socket, SocketDeadline deadline, bool& eof) {
        std::array<char, 16 * 1024> buffer;
        std::optional<std::size_t> n = socket.receive(buffer.data(), buffer.size(), deadline);
        if (!n)
            return false;
        if (*n == 0) {
            eof = true;
            return true;
        }
        // Bytes are appended after any partial record left from before, so a record split over
        // several receives becomes whole once enough has arrived.
        incoming.append(buffer.data(), *n);
        return true;
    }

    // Each turn hands Schannel what has been received, sends any token it makes and reads more,
    // until it reports SEC_E_OK. The first call has no input and creates context, producing the
    // client's opening message.
    void handshake(TcpSocket& socket, SocketDeadline deadline) {
        bool first = true;
        for (;;) {
            SecBuffer in_buffers[2] = {};
            in_buffers[0].BufferType = SECBUFFER_TOKEN;
            in_buffers[0].pvBuffer = incoming.data();
            in_buffers[0].cbBuffer = static_cast<unsigned long>(incoming.size());
            in_buffers[1].BufferType = SECBUFFER_EMPTY;
            SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
            SecBuffer out_buffers[1] = {};
            out_buffers[0].BufferType = SECBUFFER_TOKEN;
            SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_buffers};
            unsigned long out_flags = 0;
            SECURITY_STATUS status = ::InitializeSecurityContextW(
                &credentials->handle, first ? nullptr : &context,
                target.empty() ? nullptr : target.data(), CONTEXT_FLAGS, 0, 0,
                first ? nullptr : &in_desc, 0, first ? &context : nullptr, &out_desc, &out_flags,
                nullptr);
            if (first)
                has_context = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
            first = false;
            // An incomplete record is not consumed. More bytes are appended and the whole of
            // incoming is offered again on the next turn.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                bool eof = false;
                if (!read_more(socket, deadline, eof))
                    throw SocketError::timeout();
                if (eof)
                    throw TlsError("o servidor encerrou a conexão durante o TLS");
                continue;
            }
            // The token goes out before the status is judged, so whatever Schannel made for a
            // failing step still reaches the server.
            if (!send_token(socket, out_buffers[0], deadline))
                throw SocketError::timeout();
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
                throw TlsError(status_text("InitializeSecurityContext", status));
            // What the call did not take belongs to the next step (or to the data after it).
            if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0)
                incoming.erase(0, incoming.size() - in_buffers[1].cbBuffer);
            else if (!incoming.empty())
                incoming.clear();
            // With SEC_E_OK, any extra bytes still in incoming are application records that
            // decrypt takes later. For example, if 200 of 900 were extra, the first 700 were
            // erased and those 200 kept.
            if (status == SEC_E_OK)
                break;
            // Waits on the socket only when nothing is left over; leftover bytes are offered to
            // the next step first.
            if (incoming.empty()) {
                bool eof = false;
                if (!read_more(socket, deadline, eof))
                    throw SocketError::timeout();
                if (eof)
                    throw TlsError("o servidor encerrou a conexão durante o TLS");
            }
        }
        // The stream sizes are needed before any record can be encrypted, so a failure here fails
        // start_tls.
        SECURITY_STATUS status =
            ::QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
        if (status != SEC_E_OK)
            throw TlsError(status_text("QueryContextAttributes", status));
    }

    // Encrypts `size` bytes and sends the records, several at a time in one piece (a send per
    // record wakes the server for each). False when a wait ran out.
    template <class Send>
    bool encrypt_and_send(const char* data, std::size_t size, Send send) {
        // Records are made in one growing vector and sent once it holds at least BATCH bytes, or
        // the data ends. If cbMaximumMessage were 16 KiB, 600 KiB would go out as 16 records, then
        // 16, then 6 (five of 16 KiB and one of 8 KiB).
        constexpr std::size_t BATCH = 256 * 1024;
        std::vector<char> batch;
        std::size_t used = 0;
        while (size > 0) {
            const std::size_t chunk = std::min<std::size_t>(size, sizes.cbMaximumMessage);
            const std::size_t room = sizes.cbHeader + chunk + sizes.cbTrailer;
            // The vector only grows and used restarts at 0 after each send, so its storage is
            // reused. Resizing may move it, which is why record is taken afterwards.
            if (batch.size() < used + room)
                batch.resize(used + room);
            char* record = batch.data() + used;
            // The plain bytes are copied in after the header room. EncryptMessage encrypts them in
            // place and fills in the header and trailer around them.
            std::memcpy(record + sizes.cbHeader, data, chunk);
            SecBuffer buffers[4] = {};
            buffers[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
            buffers[1] = {static_cast<unsigned long>(chunk), SECBUFFER_DATA,
                          record + sizes.cbHeader};
            buffers[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                          record + sizes.cbHeader + chunk};
            buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = ::EncryptMessage(&context, 0, &desc, 0);
            if (status != SEC_E_OK)
                throw TlsError(status_text("EncryptMessage", status));
            // used advances by the sizes written back into the buffers, which may be less than the
            // room reserved. This keeps the records contiguous in the batch.
            used += buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            data += chunk;
            size -= chunk;
            if (used >= BATCH || size == 0) {
                if (!send(batch.data(), used))
                    return false;
                used = 0;
            }
        }
        return true;
    }

    // Decrypts what `incoming` holds into `plain`. False when a whole record has not arrived yet.
    bool decrypt() {
        // DecryptMessage works in place on incoming. On success the buffers point into it: DATA at
        // the plain bytes, and EXTRA at bytes past this record that belong to the next.
        while (!incoming.empty()) {
            SecBuffer buffers[4] = {};
            buffers[0] = {static_cast<unsigned long>(incoming.size()), SECBUFFER_DATA,
                          incoming.data()};
            buffers[1].BufferType = buffers[2].BufferType = buffers[3].BufferType = SECBUFFER_EMPTY;
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            SECURITY_STATUS status = ::DecryptMessage(&context, &desc, 0, nullptr);
            // A partial record stays in incoming for read_more to complete. The result says
            // whether plain already has something to hand out.
            if (status == SEC_E_INCOMPLETE_MESSAGE)
                return !plain.empty();
            // The peer's closing alert: whatever follows it is dropped, and receive reports the
            // end of the stream.
            if (status == SEC_I_CONTEXT_EXPIRED) {
                peer_closed = true;
                incoming.clear();
                return true;
            }
            if (status != SEC_E_OK)
                throw TlsError(status_text("DecryptMessage", status));
            std::string extra;
            for (SecBuffer& b : buffers) {
                if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
                    plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
                    extra.assign(incoming.data() + incoming.size() - b.cbBuffer, b.cbBuffer);
            }
            incoming = std::move(extra);
        }
        return !plain.empty() || peer_closed;
    }
};

TlsSocket::TlsSocket() = default;
TlsSocket::TlsSocket(TcpSocket socket) : socket_(std::move(socket)) {}
// Closes without the closing alert; a caller wanting the alert calls close(deadline) first.
TlsSocket::~TlsSocket() {
    close();
}
TlsSocket::TlsSocket(TlsSocket&& other) noexcept = default;
// Closes this object's own connection before taking the other's, so the old connection ends
// instead of being overwritten.
TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::move(other.socket_);
        engine_ = std::move(other.engine_);
    }
    return *this;
}

// Stays null until start_tls has succeeded, since engine_ is set only at its end.
const TlsCertificateInfo* TlsSocket::peer_certificate() const {
    return engine_ ? &engine_->certificate : nullptr;
}

void TlsSocket::start_tls(const StartTlsArgs& args, SocketDeadline deadline) {
    if (!socket_.is_open())
        throw SocketError("A conexão não está aberta.", 0);
    auto engine = std::make_unique<Engine>();
    try {
        // A data connection shares the control connection's Credentials, so Schannel can resume
        // its session for the same target. Without resume_from, or if that connection never
        // started TLS, fresh credentials are made.
        engine->credentials = args.resume_from && args.resume_from->engine_
                                  ? args.resume_from->engine_->credentials
                                  : std::make_shared<Credentials>();
        engine->target = wide(args.host);
        // Any failure while building credentials or during the handshake closes the socket before
        // the error propagates.
        engine->handshake(socket_, deadline);
    } catch (...) {
        socket_.close();
        throw;
    }

    // The certificate context obtained here must be released with CertFreeCertificateContext on
    // every path below.
    PCCERT_CONTEXT cert = nullptr;
    if (::QueryContextAttributesW(&engine->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) !=
            SEC_E_OK ||
        !cert) {
        socket_.close();
        throw TlsError("o servidor não apresentou certificado");
    }
    std::optional<TlsCertificateProblem> problem;
    try {
        // The details are recorded before either check, so a refused certificate can still be
        // shown in the error. A pinned fingerprint, when given, is the only test.
        engine->certificate = certificate_info(cert);
        if (!args.pinned_sha256.empty()) {
            if (engine->certificate.sha256 != args.pinned_sha256)
                problem = TlsCertificateProblem::fingerprint_differs;
        } else {
            problem = check_against_store(cert, args.host, checked_address(socket_, args.host));
        }
    } catch (...) {
        ::CertFreeCertificateContext(cert);
        socket_.close();
        throw;
    }
    ::CertFreeCertificateContext(cert);
    // A refused certificate ends the connection with a reset instead of a closing alert. The info
    // is copied out first, because the local engine that holds it is destroyed as the exception
    // leaves.
    if (problem) {
        TlsCertificateInfo shown = engine->certificate;
        socket_.reset();
        throw TlsCertificateError(*problem, std::move(shown), "certificate refused");
    }
    // Only now does the socket switch to TLS; every earlier exit leaves engine_ unchanged.
    engine_ = std::move(engine);
}

// Before start_tls has succeeded, bytes go out plain.
bool TlsSocket::send_all(const void* data, std::size_t size, SocketDeadline deadline) {
    if (!engine_)
        return socket_.send_all(data, size, deadline);
    return engine_->encrypt_and_send(
        static_cast<const char*>(data), size,
        [&](const char* bytes, std::size_t n) { return socket_.send_all(bytes, n, deadline); });
}

bool TlsSocket::send_all_idle(const void* data, std::size_t size,
                              std::chrono::milliseconds idle_limit) {
    if (!engine_)
        return socket_.send_all_idle(data, size, idle_limit);
    return engine_->encrypt_and_send(static_cast<const char*>(data), size,
                                     [&](const char* bytes, std::size_t n) {
                                         return socket_.send_all_idle(bytes, n, idle_limit);
                                     });
}

// Hands out decrypted bytes first, then decrypts what has already arrived, and only then waits on
// the socket. A request for 100 bytes with 300 in plain returns 100 and leaves 200 for the next
// call.
std::optional<std::size_t> TlsSocket::receive(void* buffer, std::size_t size,
                                              SocketDeadline deadline) {
    if (!engine_)
        return socket_.receive(buffer, size, deadline);
    Engine& e = *engine_;
    for (;;) {
        if (!e.plain.empty()) {
            const std::size_t n = std::min(size, e.plain.size());
            std::memcpy(buffer, e.plain.data(), n);
            e.plain.erase(0, n);
            return n;
        }
        if (e.peer_closed)
            return 0;
        // New plain bytes or a closing alert were found; the next turn hands them out or returns
        // 0.
        if (e.decrypt())
            continue;
        bool eof = false;
        // The deadline passed before a whole record arrived; nullopt tells the caller it timed
        // out, as on the plain socket.
        if (!e.read_more(socket_, deadline, eof))
            return std::nullopt;
        if (eof)
            return 0;
    }
}

// Applying SCHANNEL_SHUTDOWN and then calling InitializeSecurityContextW makes Schannel produce
// the closing alert as an output token. That token is sent like a handshake token.
void TlsSocket::close(SocketDeadline deadline) noexcept {
    if (engine_ && socket_.is_open()) {
        try {
            DWORD type = SCHANNEL_SHUTDOWN;
            SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
            SecBufferDesc control_desc{SECBUFFER_VERSION, 1, control};
            if (::ApplyControlToken(&engine_->context, &control_desc) == SEC_E_OK) {
                SecBuffer out[1] = {};
                out[0].BufferType = SECBUFFER_TOKEN;
                SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
                unsigned long out_flags = 0;
                SECURITY_STATUS status = ::InitializeSecurityContextW(
                    &engine_->credentials->handle, &engine_->context,
                    engine_->target.empty() ? nullptr : engine_->target.data(), CONTEXT_FLAGS, 0, 0,
                    nullptr, 0, nullptr, &out_desc, &out_flags, nullptr);
                if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) &&
                    Engine::send_token(socket_, out[0], deadline)) {
                    // What the server still sends is read, so that closing does not turn into a
                    // reset.
                    std::array<char, 16 * 1024> sink;
                    // The drain ends at the deadline (nullopt) or when the server ends the stream
                    // (0).
                    for (;;) {
                        std::optional<std::size_t> n =
                            socket_.receive(sink.data(), sink.size(), deadline);
                        if (!n || *n == 0)
                            break;
                    }
                }
            }
        } catch (...) {
        }
    }
    // Runs whether or not the alert went out; any failure above is swallowed so the method never
    // throws.
    close();
}

// Closes the socket first, then destroys the engine with its security context and its share of the
// credentials.
void TlsSocket::close() noexcept {
    socket_.close();
    engine_.reset();
}

// Resets the socket instead of closing it, then drops the engine without any closing alert.
void TlsSocket::reset() noexcept {
    socket_.reset();
    engine_.reset();
}

}  // namespace tavorel::platform
