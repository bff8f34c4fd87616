/*
 * Makes throwaway TLS material with OpenSSL: a CA key, one shared server key, a self-signed CA,
 * and leaf certificates that differ only in names, validity, issuer or extended key usage.
 * make_cert builds and signs an X.509 v3 certificate from a CertSpec. The write helpers store
 * certificates and the key as PEM, and sha256_of gives the fingerprint tests compare. Keys and
 * certificates sit in unique_ptrs with OpenSSL's free functions, so a throw from check releases
 * them.
 */
#include "support/test_certificates.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavorel::test {

namespace {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key new_key() {
    Key key(EVP_RSA_gen(2048));
    check(key != nullptr, "EVP_RSA_gen");
    return key;
}

// The context names both issuer and subject, which the "hash" subject key identifier needs. No
// config database is given, so values must be literal. The local extension is freed once added.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct CertSpec {
    std::string common_name;
    std::string alt_names;  // "DNS:localhost,IP:127.0.0.1", or empty
    // By default a certificate is valid from one day before now until 365 days after.
    long not_before_days = -1;
    long not_after_days = 365;
    bool is_ca = false;
    const char* extended_usage = "serverAuth";
};

// Signed by `issuer` with `issuer_key`; self-signed when `issuer` is null.
Cert make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    // This process-wide counter is incremented before use, so the first certificate gets serial 2
    // and no two certificates made in one run share a serial.
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // X509_gmtime_adj takes seconds, so days are multiplied by 86400; for example, -30 days
    // becomes -2592000 s.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_days * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tavorel teste"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // A CA gets critical basicConstraints and certificate-signing key usage. A leaf gets CA:FALSE
    // and only the spec's extended usage, which is how not_for_servers is made unfit for servers.
    if (spec.is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, spec.extended_usage);
    }
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // With no alt names the certificate carries only its common name, as common_name_only needs.
    if (!spec.alt_names.empty())
        add_extension(cert.get(), signer, NID_subject_alt_name, spec.alt_names.c_str());
    // X509_sign returns the signature length, so any positive value means success.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

template <class Write>
void write_pem(const fs::path& path, Write write) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "fopen");
    // The file is closed before the result is checked, so a failed write still releases it before
    // check throws.
    const bool ok = write(f);
    std::fclose(f);
    check(ok, "PEM write");
}

void write_cert(const fs::path& path, X509* cert) {
    write_pem(path, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    write_pem(path, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

std::string sha256_of(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(cert, EVP_sha256(), digest, &length) == 1, "X509_digest");
    std::string hex;
    char pair[3];
    // Each digest byte becomes two lowercase hex digits. The 3-byte buffer leaves room for the
    // NUL, and 32 SHA-256 bytes give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& folder) {
    fs::create_directories(folder);
    Key ca_key = new_key();
    Key key = new_key();  // one key for every server certificate is enough here
    Cert ca = make_cert({.common_name = "Tavorel Teste CA", .not_after_days = 3650, .is_ca = true},
                        ca_key.get(), nullptr, nullptr);

    TestCertificates out;
    out.ca_file = folder / "ca.pem";
    write_cert(out.ca_file, ca.get());
    const fs::path key_file = folder / "server-key.pem";
    write_key(key_file, key.get());

    // Every leaf points at the same key_file. The fingerprint is taken from the in-memory
    // certificate.
    auto leaf = [&](const std::string& stem, const CertSpec& spec, bool self_signed) {
        Cert cert = self_signed ? make_cert(spec, key.get(), nullptr, nullptr)
                                : make_cert(spec, key.get(), ca.get(), ca_key.get());
        TestCertificate made{.cert_file = folder / (stem + ".pem"),
                             .key_file = key_file,
                             .sha256 = sha256_of(cert.get())};
        write_cert(made.cert_file, cert.get());
        return made;
    };
    const std::string local_names = "DNS:localhost,IP:127.0.0.1";
    out.localhost =
        leaf("localhost", {.common_name = "localhost", .alt_names = local_names}, false);
    out.other_name = leaf(
        "other-name",
        {.common_name = "outro.example", .alt_names = "DNS:outro.example,IP:192.0.2.7"}, false);
    // Valid from 30 days ago until 2 days ago, so it is expired whenever the tests run.
    out.expired = leaf("expired",
                       {.common_name = "localhost",
                        .alt_names = local_names,
                        .not_before_days = -30,
                        .not_after_days = -2},
                       false);
    out.self_signed =
        leaf("self-signed", {.common_name = "localhost", .alt_names = local_names}, true);
    out.common_name_only = leaf("common-name-only", {.common_name = "localhost"}, false);
    out.wildcards = leaf(
        "wildcards",
        {.common_name = "curingas.example", .alt_names = "DNS:f*.example.com,DNS:*.example.net"},
        false);
    out.address_177 =
        leaf("address-177", {.common_name = "177.0.0.1", .alt_names = "IP:177.0.0.1"}, false);
    out.not_for_servers = leaf(
        "not-for-servers",
        {.common_name = "localhost", .alt_names = local_names, .extended_usage = "emailProtection"},
        false);
    return out;
}

}  // namespace tavorel::test
