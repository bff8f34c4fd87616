// Explicit FTP over TLS through Schannel, under wine, against the pyftpdlib with TLS required that
// scripts/windows-test-ftp.sh starts on the Linux side. Its certificate authority is put into the
// prefix's trusted root store by the test, since Schannel reads only the Windows store.
#include "backup_app/platform/windows_api.h"
// wincrypt.h needs windows.h first.
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/ftp/ftp_transfer.h"
#include "ftp_test_helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::ftp;
using tavorel::platform::TlsCertificateProblem;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A Linux path of the test script, as wine reaches it.
fs::path linux_path(const std::string& path) {
    return fs::path("Z:" + path).make_preferred();
}

void trust_ca(const fs::path& pem_file) {
    std::ifstream in(pem_file, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    ASSERT_TRUE(::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                       CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                       nullptr));
    std::vector<BYTE> der(size);
    ASSERT_TRUE(::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                       CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                       nullptr));
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ::CertCloseStore(store, 0);
}

}  // namespace

TEST(FtpTlsWindows, TrustedAuthorityPassesAndAPinnedFingerprintDecides) {
    const std::string port = env("TAVOREL_TEST_FTPS_PORT");
    if (port.empty())
        GTEST_SKIP()
            << "no FTP server with TLS on the Linux side (scripts/test-windows.sh starts one)";
    trust_ca(linux_path(env("TAVOREL_TEST_FTPS_CA")));
    const fs::path root = linux_path(env("TAVOREL_TEST_FTPS_ROOT"));
    TestFtpConnectionArgs args{.ftp_host = "127.0.0.1",
                               .ftp_port = std::stoi(port),
                               .ftp_user = env("TAVOREL_TEST_FTP_USER"),
                               .ftp_pass = env("TAVOREL_TEST_FTP_PASSWORD"),
                               .ftp_remote_dir = "/tls-windows",
                               .ftp_tls = true};
    EXPECT_EQ(test_ftp_connection(args), "/tls-windows");

    TempDir tmp;
    write_file(tmp / "a.txt", "por TLS no Windows");
    EXPECT_EQ(upload_to_ftp({.source_path = tmp / "a.txt",
                             .ftp_host = args.ftp_host,
                             .ftp_port = args.ftp_port,
                             .ftp_user = args.ftp_user,
                             .ftp_pass = args.ftp_pass,
                             .ftp_remote_dir = "/tls-windows",
                             .ftp_tls = true}),
              "/tls-windows/a.txt");
    EXPECT_EQ(read_file(root / "tls-windows" / "a.txt"), "por TLS no Windows");

    // Many records, sent several at a time: the last batch is a part of one.
    std::string big(1300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(tmp / "b.bin", big);
    upload_to_ftp({.source_path = tmp / "b.bin",
                   .ftp_host = args.ftp_host,
                   .ftp_port = args.ftp_port,
                   .ftp_user = args.ftp_user,
                   .ftp_pass = args.ftp_pass,
                   .ftp_remote_dir = "/tls-windows",
                   .ftp_tls = true});
    EXPECT_TRUE(read_file(root / "tls-windows" / "b.bin") == big);

    // Another pinned fingerprint: refused, and the server's own is shown; pinned, it passes.
    args.ftp_tls_fingerprint = std::string(64, 'a');
    std::string shown;
    try {
        test_ftp_connection(args);
        ADD_FAILURE() << "not refused";
    } catch (const FtpCertificateError& e) {
        EXPECT_EQ(e.problem(), TlsCertificateProblem::fingerprint_differs);
        shown = e.certificate().sha256;
        EXPECT_THAT(e.what(), testing::EndsWith("Impressão digital SHA-256 do servidor: " + shown));
        EXPECT_THAT(e.certificate().issuer, testing::HasSubstr("Tavorel Teste CA"));
    }
    ASSERT_EQ(shown.size(), 64u);
    args.ftp_tls_fingerprint = shown;
    EXPECT_EQ(test_ftp_connection(args), "/tls-windows");

    // The certificate is made out for 127.0.0.1 and localhost, not for another name of the host.
    args.ftp_tls_fingerprint.clear();
    args.ftp_host = "localhost";
    EXPECT_EQ(test_ftp_connection(args), "/tls-windows");
}

// A store cut short in TLS (a read error here) ends with a reset, and the folder upload goes on
// with the next file; a pinned certificate other than the server's, with the TLS switch off,
// still means TLS and is refused before any login.
TEST(FtpTlsWindows, StoreCutShortIsSkippedAndThePinAloneMeansTls) {
    const std::string port = env("TAVOREL_TEST_FTPS_PORT");
    if (port.empty())
        GTEST_SKIP()
            << "no FTP server with TLS on the Linux side (scripts/test-windows.sh starts one)";
    trust_ca(linux_path(env("TAVOREL_TEST_FTPS_CA")));
    const fs::path root = linux_path(env("TAVOREL_TEST_FTPS_ROOT"));
    TempDir tmp;
    const fs::path src = tmp / "src";
    std::string big(2 * 1024 * 1024 + 5, 'x');
    write_file(src / "big.bin", big);
    write_file(src / "z" / "after.txt", "depois do corte");
    tavorel::test::UploadRecorder rec;
    UploadToFtpArgs args{.source_path = src,
                         .ftp_host = "127.0.0.1",
                         .ftp_port = std::stoi(port),
                         .ftp_user = env("TAVOREL_TEST_FTP_USER"),
                         .ftp_pass = env("TAVOREL_TEST_FTP_PASSWORD"),
                         .ftp_remote_dir = "/tls-windows-cut",
                         .ftp_tls = true,
                         .on_progress = rec.on_progress(),
                         .on_message = rec.on_message()};
    args.read_local = tavorel::test::failing_reader("big.bin", 1024 * 1024 + 1);
    EXPECT_EQ(upload_to_ftp(args), "/tls-windows-cut");
    EXPECT_EQ(read_file(root / "tls-windows-cut" / "z" / "after.txt"), "depois do corte");
    EXPECT_FALSE(fs::exists(root / "tls-windows-cut" / "big.bin"));
    EXPECT_THAT(rec.messages, testing::Contains(testing::StartsWith("Arquivo ignorado (FTP): ")));

    args.ftp_tls = false;
    args.ftp_tls_fingerprint = std::string(64, 'a');
    args.read_local = {};
    try {
        upload_to_ftp(args);
        ADD_FAILURE() << "not refused";
    } catch (const FtpCertificateError& e) {
        EXPECT_EQ(e.problem(), TlsCertificateProblem::fingerprint_differs);
    }
}
