#include "backup_app/platform/tls_socket.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The TLS records go through memory buffers, and the buffers through the plain TcpSocket, so
// every wait keeps the socket's deadlines and no descriptor leaves the socket layer.
namespace tavorel::platform {

namespace {

// Records of at most this many bytes of the caller's data are made, then sent, at a time.
constexpr std::size_t WRITE_CHUNK = 256 * 1024;

std::string openssl_error_text(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string name_text(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data ? data : "", size > 0 ? static_cast<std::size_t>(size) : 0);
    BIO_free(bio);
    return text;
}

std::string time_text(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
        return "?";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

TlsCertificateInfo certificate_info(X509* cert) {
    TlsCertificateInfo info;
    info.subject = name_text(X509_get_subject_name(cert));
    info.issuer = name_text(X509_get_issuer_name(cert));
    info.not_before = time_text(X509_get0_notBefore(cert));
    info.not_after = time_text(X509_get0_notAfter(cert));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
        static const char hex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            info.sha256 += hex[digest[i] >> 4];
            info.sha256 += hex[digest[i] & 15];
        }
    }
    return info;
}

// The address the certificate must name, as bytes, or empty when it must name the host as a host
// name. An address the user wrote is the one the socket connected to, so that both are the same
// reading of it; a host that is no strict address literal is a name, even if the system's
// resolver read it as an address.
std::string checked_address(const TcpSocket& socket, const std::string& host) {
    if (socket.peer().literal)
        return socket.peer().ip_bytes();
    if (std::optional<SocketAddress> literal = parse_ip_literal(host, 0))
        return literal->ip_bytes();
    return {};
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A context per control connection, so that the trusted certificates are read as they are now
// (SSL_CERT_FILE and SSL_CERT_DIR apply); its data connections share it to resume its session.
CtxPtr new_context() {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        throw TlsError(openssl_error_text("SSL_CTX_new falhou"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A renegotiation could bring another certificate after this one was checked.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    // The check is made after the handshake, so that a refused certificate can be shown.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

}  // namespace

struct TlsSocket::Engine {
    CtxPtr context;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // records received, for OpenSSL to read
    BIO* out = nullptr;  // records made, for the socket to send
    TlsCertificateInfo certificate;

    explicit Engine(CtxPtr ctx) : context(std::move(ctx)) {
        ssl = SSL_new(context.get());
        if (!ssl)
            throw TlsError(openssl_error_text("SSL_new falhou"));
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        if (!in || !out) {
            BIO_free(in);
            BIO_free(out);
            SSL_free(ssl);
            throw TlsError("BIO_new falhou");
        }
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);  // the SSL owns both from here
    }
    ~Engine() { SSL_free(ssl); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sends every record made so far, in one piece straight from the buffer they were made in
    // (a record split across sends wakes the server for a fragment). False when a wait ran out.
    template <class Send>
    bool flush(Send send) {
        char* pending = nullptr;
        const long size = BIO_get_mem_data(out, &pending);
        if (size <= 0)
            return true;
        if (!send(pending, static_cast<std::size_t>(size)))
            return false;
        (void)BIO_reset(out);
        return true;
    }

    // Reads what the socket has into OpenSSL. False when the deadline passed first; a connection
    // ended by the peer throws.
    bool fill(TcpSocket& socket, SocketDeadline deadline, bool* eof = nullptr) {
        std::array<char, 16 * 1024> buffer;
        std::optional<std::size_t> n = socket.receive(buffer.data(), buffer.size(), deadline);
        if (!n)
            return false;
        if (*n == 0) {
            if (eof) {
                *eof = true;
                return true;
            }
            throw TlsError("o servidor encerrou a conexão durante o TLS");
        }
        BIO_write(in, buffer.data(), static_cast<int>(*n));
        return true;
    }
};

namespace {

// Encrypts `size` bytes in chunks and hands each record to `send`; false when `send` gave up.
template <class Engine, class Send>
bool write_encrypted(Engine& engine, const void* data, std::size_t size, const Send& send) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        std::size_t written = 0;
        if (SSL_write_ex(engine.ssl, p, std::min(size, WRITE_CHUNK), &written) != 1)
            throw TlsError(openssl_error_text("falha no TLS"));
        if (!engine.flush(send))
            return false;
        p += written;
        size -= written;
    }
    return true;
}

}  // namespace

TlsSocket::TlsSocket() = default;
TlsSocket::TlsSocket(TcpSocket socket) : socket_(std::move(socket)) {}
TlsSocket::~TlsSocket() {
    close();
}
TlsSocket::TlsSocket(TlsSocket&& other) noexcept = default;
TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::move(other.socket_);
        engine_ = std::move(other.engine_);
    }
    return *this;
}

const TlsCertificateInfo* TlsSocket::peer_certificate() const {
    return engine_ ? &engine_->certificate : nullptr;
}

void TlsSocket::start_tls(const StartTlsArgs& args, SocketDeadline deadline) {
    if (!socket_.is_open())
        throw SocketError("A conexão não está aberta.", 0);
    ERR_clear_error();
    CtxPtr context;
    if (args.resume_from && args.resume_from->engine_) {
        SSL_CTX* shared = args.resume_from->engine_->context.get();
        SSL_CTX_up_ref(shared);
        context.reset(shared);
    } else {
        context = new_context();
    }
    auto engine = std::make_unique<Engine>(std::move(context));
    SSL* ssl = engine->ssl;
    SSL_set_connect_state(ssl);
    const std::string address = checked_address(socket_, args.host);
    if (address.empty())
        SSL_set_tlsext_host_name(ssl, args.host.c_str());
    if (args.pinned_sha256.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Only the subjectAltName counts, and a wildcard only as a whole leftmost label.
        X509_VERIFY_PARAM_set_hostflags(
            param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!address.empty())
            X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(address.data()),
                                      address.size());
        else
            X509_VERIFY_PARAM_set1_host(param, args.host.c_str(), 0);
    }
    if (args.resume_from && args.resume_from->engine_) {
        SSL_SESSION* session = SSL_get1_session(args.resume_from->engine_->ssl);
        if (session) {
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
    }

    auto send = [&](const char* data, std::size_t size) {
        return socket_.send_all(data, size, deadline);
    };
    try {
        for (;;) {
            int rc = SSL_do_handshake(ssl);
            if (!engine->flush(send))
                throw SocketError::timeout();
            if (rc == 1)
                break;
            if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ)
                throw TlsError(openssl_error_text("o servidor recusou o TLS"));
            if (!engine->fill(socket_, deadline))
                throw SocketError::timeout();
        }
    } catch (...) {
        socket_.close();
        throw;
    }

    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) {
        socket_.close();
        throw TlsError("o servidor não apresentou certificado");
    }
    engine->certificate = certificate_info(cert);
    const TlsCertificateInfo& info = engine->certificate;
    std::optional<TlsCertificateProblem> problem;
    std::string detail;
    if (!args.pinned_sha256.empty()) {
        if (info.sha256 != args.pinned_sha256)
            problem = TlsCertificateProblem::fingerprint_differs;
        detail = "fingerprint differs";
    } else {
        long result = SSL_get_verify_result(ssl);
        detail = X509_verify_cert_error_string(result);
        switch (result) {
            case X509_V_OK:
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                problem = TlsCertificateProblem::expired;
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                problem = TlsCertificateProblem::not_yet_valid;
                break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                problem = TlsCertificateProblem::wrong_name;
                break;
            default:
                problem = TlsCertificateProblem::untrusted;
        }
    }
    if (problem) {
        TlsCertificateInfo shown = info;
        socket_.reset();
        throw TlsCertificateError(*problem, std::move(shown), detail);
    }
    engine_ = std::move(engine);
}

bool TlsSocket::send_all(const void* data, std::size_t size, SocketDeadline deadline) {
    if (!engine_)
        return socket_.send_all(data, size, deadline);
    auto send = [&](const char* bytes, std::size_t n) {
        return socket_.send_all(bytes, n, deadline);
    };
    return write_encrypted(*engine_, data, size, send);
}

bool TlsSocket::send_all_idle(const void* data, std::size_t size,
                              std::chrono::milliseconds idle_limit) {
    if (!engine_)
        return socket_.send_all_idle(data, size, idle_limit);
    auto send = [&](const char* bytes, std::size_t n) {
        return socket_.send_all_idle(bytes, n, idle_limit);
    };
    return write_encrypted(*engine_, data, size, send);
}

std::optional<std::size_t> TlsSocket::receive(void* buffer, std::size_t size,
                                              SocketDeadline deadline) {
    if (!engine_)
        return socket_.receive(buffer, size, deadline);
    auto send = [&](const char* bytes, std::size_t n) {
        return socket_.send_all(bytes, n, deadline);
    };
    for (;;) {
        std::size_t got = 0;
        int rc = SSL_read_ex(engine_->ssl, buffer, size, &got);
        if (!engine_->flush(send))
            return std::nullopt;
        if (rc == 1)
            return got;
        const int err = SSL_get_error(engine_->ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (err != SSL_ERROR_WANT_READ)
            throw TlsError(openssl_error_text("falha no TLS"));
        bool eof = false;
        if (!engine_->fill(socket_, deadline, &eof))
            return std::nullopt;
        if (eof)
            return 0;
    }
}

void TlsSocket::close(SocketDeadline deadline) noexcept {
    if (engine_ && socket_.is_open()) {
        try {
            auto send = [&](const char* bytes, std::size_t n) {
                return socket_.send_all(bytes, n, deadline);
            };
            SSL_shutdown(engine_->ssl);
            if (engine_->flush(send)) {
                // What the server still sends (its own closing alert, session tickets) is read,
                // so that closing with unread bytes does not turn into a reset.
                std::array<char, 16 * 1024> sink;
                for (;;) {
                    std::optional<std::size_t> n =
                        socket_.receive(sink.data(), sink.size(), deadline);
                    if (!n || *n == 0)
                        break;
                }
            }
        } catch (...) {
        }
        ERR_clear_error();
    }
    close();
}

void TlsSocket::close() noexcept {
    socket_.close();
    engine_.reset();
}

void TlsSocket::reset() noexcept {
    socket_.reset();
    engine_.reset();
}

}  // namespace tavorel::platform
