// What the server's certificate must name, and that nothing after the check replaces it: a small
// TLS server driven by OpenSSL in a thread of the test, on 127.0.0.1, with the test certificates.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "backup_app/ftp/ftp_client.h"
#include "backup_app/platform/socket.h"
#include "backup_app/platform/tls_names.h"
#include "backup_app/platform/tls_socket.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

using namespace tavorel::platform;
using tavorel::test::EnvGuard;
using tavorel::test::TempDir;
using tavorel::test::TestCertificate;
using tavorel::test::TestCertificates;

namespace {

SocketDeadline soon() {
    return SocketClock::now() + std::chrono::seconds(20);
}

// Serves one connection on 127.0.0.1: the TLS handshake with `cert`, then `after_handshake`, then
// reads until the client goes. Every blocking call of the server ends after 20 s at the latest.
class TlsServer {
  public:
    using AfterHandshake = std::function<void(SSL*, int fd)>;

    TlsServer(const TestCertificate& cert, bool tls12_only = false, AfterHandshake after = {})
        : after_(std::move(after)) {
        // The client may reset the connection while the server still writes to it.
        std::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (tls12_only)
            SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }

  private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (after_)
                after_(ssl, fd);
            char sink[256];
            while (SSL_read(ssl, sink, sizeof sink) > 0) {
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
        ::close(fd);
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    AfterHandshake after_;
    std::thread thread_;
};

struct TlsNames : ::testing::Test {
    TempDir dir;
    TestCertificates certs = tavorel::test::make_test_certificates(dir.path());
    EnvGuard trust{"SSL_CERT_FILE", certs.ca_file.string()};

    // Connects to `address` and starts TLS for `host`; the problem of a refused certificate,
    // nothing when it passed.
    static std::optional<TlsCertificateProblem> check(const SocketAddress& address,
                                                      const std::string& host) {
        TlsSocket socket(TcpSocket::connect(address, soon()));
        try {
            socket.start_tls({.host = host}, soon());
        } catch (const TlsCertificateError& e) {
            return e.problem();
        }
        EXPECT_TRUE(socket.is_tls());
        return std::nullopt;
    }

    // The server's address reached by a name: the address the resolver gave for it.
    static SocketAddress by_name(int port) {
        SocketAddress address = resolve_tcp("127.0.0.1", port).at(0);
        address.literal = false;
        return address;
    }
};

}  // namespace

TEST(IpLiterals, WhatTheResolverReadsLenientlyIsAName) {
    // What the resolver reads leniently is a name: connected to, but not marked as written out.
    const std::vector<SocketAddress> lenient = resolve_tcp("0177.0.0.1", 21);
    ASSERT_FALSE(lenient.empty());
    EXPECT_FALSE(lenient[0].literal);
    EXPECT_EQ(lenient[0].ip_bytes(), std::string("\x7f\x00\x00\x01", 4));
    const std::vector<SocketAddress> strict = resolve_tcp("127.0.0.1", 21);
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_TRUE(strict[0].literal);
}

namespace {

// OpenSSL's verdict, with the flags the POSIX layer sets, on a certificate whose one name is
// `pattern`.
bool openssl_matches(const std::string& pattern, const std::string& host) {
    X509* cert = X509_new();
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, pattern.data(), static_cast<int>(pattern.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    const int rc = X509_check_host(
        cert, host.data(), host.size(),
        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    X509_free(cert);
    return rc == 1;
}

}  // namespace

// The rules the Windows layer applies itself are OpenSSL's.
TEST(CertificateNames, TheSameRulesAsOpenSsl) {
    struct Case {
        const char* pattern;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"ftp.example.com", "ftp.example.com", true},
        {"FTP.Example.COM", "ftp.example.com", true},
        {"ftp.example.com", "ftp.example.co", false},
        {"ftp.example.com", "www.ftp.example.com", false},
        {"*.example.com", "ftp.example.com", true},
        {"*.example.com", "FTP.EXAMPLE.com", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "a.b.example.com", false},
        {"f*.example.com", "ftp.example.com", false},
        {"*p.example.com", "ftp.example.com", false},
        {"f*p.example.com", "ftp.example.com", false},
        {"*.com", "example.com", false},
        {"ftp.*.com", "ftp.example.com", false},
        {"*.*.example.com", "a.b.example.com", false},
        {"localhost", "localhost", true},
        {"*.localhost", "ftp.localhost", false},
        {"", "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
        EXPECT_EQ(certificate_name_matches(c.pattern, c.host), c.matches);
        EXPECT_EQ(openssl_matches(c.pattern, c.host), c.matches);
    }
    // One trailing dot of the host is the same host, as when OpenSSL is given the host to check.
    EXPECT_TRUE(certificate_name_matches("ftp.example.com", "ftp.example.com."));
    EXPECT_TRUE(certificate_name_matches("*.example.com", "ftp.example.com."));
}

TEST_F(TlsNames, TheAddressConnectedToIsTheAddressChecked) {
    {
        TlsServer server(certs.localhost);
        EXPECT_EQ(check(resolve_tcp("127.0.0.1", server.port()).at(0), "127.0.0.1"), std::nullopt);
    }
    {
        // "0177.0.0.1" reaches 127.0.0.1; read as 177.0.0.1 it would pass a certificate made out
        // for that other address.
        TlsServer server(certs.address_177);
        EXPECT_EQ(check(resolve_tcp("0177.0.0.1", server.port()).at(0), "0177.0.0.1"),
                  TlsCertificateProblem::wrong_name);
    }
    {
        // A written address is checked as an address, never as a name.
        TlsServer server(certs.common_name_only);
        EXPECT_EQ(check(resolve_tcp("127.0.0.1", server.port()).at(0), "127.0.0.1"),
                  TlsCertificateProblem::wrong_name);
    }
}

TEST_F(TlsNames, OnlyTheAltNamesCountAndWildcardsOnlyWhole) {
    struct Case {
        const char* what;
        const TestCertificate* cert;
        const char* host;
        bool passes;
    };
    const Case cases[] = {
        {"alt name", &certs.localhost, "localhost", true},
        {"alt name, other case", &certs.localhost, "LocalHost", true},
        {"common name only", &certs.common_name_only, "localhost", false},
        {"partial wildcard", &certs.wildcards, "foo.example.com", false},
        {"whole wildcard", &certs.wildcards, "foo.example.net", true},
        {"whole wildcard, two labels", &certs.wildcards, "a.b.example.net", false},
        {"another name", &certs.other_name, "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(*c.cert);
        const std::optional<TlsCertificateProblem> problem = check(by_name(server.port()), c.host);
        if (c.passes)
            EXPECT_EQ(problem, std::nullopt);
        else
            EXPECT_EQ(problem, TlsCertificateProblem::wrong_name);
    }
}

TEST_F(TlsNames, ACertificateNotForServersIsRefused) {
    TlsServer server(certs.not_for_servers);
    EXPECT_EQ(check(by_name(server.port()), "localhost"), TlsCertificateProblem::untrusted);
}

TEST_F(TlsNames, APinnedFingerprintStillDecidesAlone) {
    TlsServer server(certs.common_name_only);
    TlsSocket socket(TcpSocket::connect(by_name(server.port()), soon()));
    socket.start_tls({.host = "localhost", .pinned_sha256 = certs.common_name_only.sha256}, soon());
    EXPECT_TRUE(socket.is_tls());
}

TEST_F(TlsNames, TheWrongNameMessageSuggestsTrustingByFingerprint) {
    TlsServer server(certs.common_name_only);
    TlsSocket socket(TcpSocket::connect(by_name(server.port()), soon()));
    try {
        socket.start_tls({.host = "localhost"}, soon());
        FAIL() << "the certificate passed";
    } catch (const TlsCertificateError& e) {
        const std::string message = tavorel::ftp::ftp_certificate_message(
            e.problem(), e.certificate(), "localhost", "");
        EXPECT_NE(message.find("não para localhost"), std::string::npos) << message;
        EXPECT_NE(message.find("confie no certificado pela impressão digital"), std::string::npos)
            << message;
        EXPECT_TRUE(message.ends_with(certs.common_name_only.sha256)) << message;
    }
}

// After the check, the server renegotiates with another certificate and then sends data: the
// client must not read it as if it came from the certificate it checked.
TEST_F(TlsNames, NoRenegotiationAfterTheCheck) {
    const TestCertificate other = certs.other_name;
    TlsServer server(certs.localhost, true, [&other](SSL* ssl, int fd) {
        SSL_use_certificate_file(ssl, other.cert_file.c_str(), SSL_FILETYPE_PEM);
        if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1)
            return;
        // The renegotiation goes on inside SSL_read; once done, the data goes out.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        char sink[64];
        for (;;) {
            const int rc = SSL_read(ssl, sink, sizeof sink);
            if (rc <= 0 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ)
                break;
            if (!SSL_renegotiate_pending(ssl)) {
                SSL_write(ssl, "depois", 6);
                break;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1)
                break;
        }
        ::fcntl(fd, F_SETFL, flags);
    });
    TlsSocket socket(TcpSocket::connect(by_name(server.port()), soon()));
    socket.start_tls({.host = "localhost"}, soon());
    std::string received;
    try {
        char buffer[64];
        std::optional<std::size_t> n = socket.receive(buffer, sizeof buffer, soon());
        if (n)
            received.assign(buffer, *n);
    } catch (const TlsError&) {
    } catch (const SocketError&) {
    }
    EXPECT_EQ(received, "");
    EXPECT_EQ(socket.peer_certificate()->sha256, certs.localhost.sha256);
}
