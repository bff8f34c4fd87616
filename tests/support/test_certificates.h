#pragma once

#include <filesystem>
#include <string>

// Certificates for TLS tests, made with OpenSSL in a folder of the test: a small certificate
// authority, a certificate it signed for localhost (DNS:localhost and IP:127.0.0.1), one it
// signed for another name, one it signed for localhost that has expired, a self-signed one for
// localhost, and some it signed whose names test the name rules. The authority is trusted by
// pointing SSL_CERT_FILE at `ca_file`. Every server certificate has the same key.
namespace tavorel::test {

struct TestCertificate {
    std::filesystem::path cert_file;  // PEM
    std::filesystem::path key_file;   // PEM, unencrypted
    std::string sha256;               // of the DER bytes, 64 lowercase hexadecimal digits
};

struct TestCertificates {
    std::filesystem::path ca_file;
    TestCertificate localhost;
    TestCertificate other_name;
    TestCertificate expired;
    TestCertificate self_signed;
    // The subject's common name is "localhost", and there is no subjectAltName.
    TestCertificate common_name_only;
    // DNS:f*.example.com (a partial wildcard) and DNS:*.example.net (a whole one).
    TestCertificate wildcards;
    // IP:177.0.0.1 only.
    TestCertificate address_177;
    // DNS:localhost and IP:127.0.0.1, but for e-mail protection only, not for a server.
    TestCertificate not_for_servers;
};

// Writes every file into `folder`. Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

}  // namespace tavorel::test
