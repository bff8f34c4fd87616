#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "backup_app/platform/socket.h"

// TLS (1.2 or newer) on a client TCP connection, started on demand after some plain exchange, as
// explicit FTPS does: OpenSSL on POSIX, the system's TLS (Schannel) on Windows. Every wait ends at
// a deadline as on the plain socket. The server's certificate is checked after the handshake and
// before any byte of the caller goes out: against a pinned SHA-256 fingerprint when one is given
// (which alone decides), else against the system's trusted certificates and the host name or IP
// address the connection was asked for.
namespace tavorel::platform {

// What the server's certificate says, for a person to judge it.
struct TlsCertificateInfo {
    std::string subject;
    std::string issuer;
    std::string not_before;  // "2026-01-31 12:00:00 UTC"
    std::string not_after;
    std::string sha256;  // of the certificate's DER bytes: 64 lowercase hexadecimal digits
};

// Why a certificate was refused.
enum class TlsCertificateProblem {
    untrusted,  // the chain does not lead to a certificate the system trusts (self-signed, unknown CA)
    expired,
    not_yet_valid,
    wrong_name,  // made out for another host name or address
    fingerprint_differs,
};

// The handshake or the connection failed in TLS itself. what() is a short text of the reason.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's certificate did not pass the check; the connection is closed.
class TlsCertificateError : public TlsError {
public:
    TlsCertificateError(TlsCertificateProblem problem, TlsCertificateInfo certificate, const std::string& detail)
        : TlsError(detail), problem_(problem), certificate_(std::move(certificate)) {}
    TlsCertificateProblem problem() const { return problem_; }
    const TlsCertificateInfo& certificate() const { return certificate_; }

private:
    TlsCertificateProblem problem_;
    TlsCertificateInfo certificate_;
};

// A connection that is plain TCP until start_tls, and TLS from then on. Not copyable.
class TlsSocket {
public:
    struct StartTlsArgs {
        // The name or address the user gave: sent as SNI unless it is an address, and what the
        // certificate must be made out for.
        std::string host;
        // 64 lowercase hexadecimal digits, or empty to check against the trusted certificates.
        std::string pinned_sha256;
        // A connection already in TLS to the same server whose session this one resumes (FTP
        // data connections resume the control connection's), or null.
        const TlsSocket* resume_from = nullptr;
    };

    TlsSocket();
    explicit TlsSocket(TcpSocket socket);
    ~TlsSocket();
    TlsSocket(TlsSocket&& other) noexcept;
    TlsSocket& operator=(TlsSocket&& other) noexcept;
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    // The handshake and the certificate check. On failure the connection is closed.
    // throws TlsCertificateError, TlsError, SocketError (timed_out() when the deadline passed)
    void start_tls(const StartTlsArgs& args, SocketDeadline deadline);

    bool is_open() const { return socket_.is_open(); }
    bool is_tls() const { return engine_ != nullptr; }
    // The server's certificate once TLS is on, else null.
    const TlsCertificateInfo* peer_certificate() const;

    // As on TcpSocket; inside TLS the bytes are encrypted. throws SocketError, TlsError
    bool send_all(const void* data, std::size_t size, SocketDeadline deadline);
    bool send_all_idle(const void* data, std::size_t size, std::chrono::milliseconds idle_limit);
    std::optional<std::size_t> receive(void* buffer, std::size_t size, SocketDeadline deadline);

    // Ends TLS with its closing alert and waits, until `deadline`, for the server to end the
    // connection too, then closes: the server sees a whole, properly ended stream. Never throws.
    void close(SocketDeadline deadline) noexcept;
    // Closes without the closing alert. Never throws.
    void close() noexcept;
    // Closes with a reset and without the closing alert: the peer sees a broken stream. Never throws.
    void reset() noexcept;

    struct Engine;

private:
    TcpSocket socket_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace tavorel::platform
