// Explicit FTP over TLS against proftpd (mod_tls) and pyftpdlib (TLS_FTPHandler) on 127.0.0.1,
// with certificates made by the test: which certificates pass the check and which are refused,
// and with what message; servers that insist on TLS or know nothing of it; and what crosses the
// control connection in clear text.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup_app/backup_engine/ftp_transfer.h"
#include "backup_app/platform/secret_protection.h"
#include "ftp_test_helpers.h"
#include "support/env_guard.h"
#include "support/ftp_servers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using tavorel::platform::TlsCertificateProblem;
using tavorel::test::EnvGuard;
using tavorel::test::FtpServerProcess;
using tavorel::test::FtpServerTls;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::TestCertificate;
using tavorel::test::TestCertificates;
using tavorel::test::UploadRecorder;
using tavorel::test::write_file;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// The two servers every TLS_P test runs against; the suite below is instantiated once for each
// value.
enum class Kind { proftpd, pyftpdlib };

// Supplies the suffix that gtest appends to each instantiated test name, so a test is listed as,
// e.g., CertificateCheckTable/proftpd.
std::string kind_name(Kind kind) {
    return kind == Kind::proftpd ? "proftpd" : "pyftpdlib";
}

// An empty string means the server can be used. Any other text is the reason SetUp gives when it
// skips.
std::string unavailable(Kind kind) {
    return kind == Kind::proftpd ? tavorel::test::proftpd_unavailable()
                                 : tavorel::test::pyftpdlib_tls_unavailable();
}

// Starts a server that serves the given certificate and key. With required set, the server turns
// away a session that does not begin with TLS (see ServerThatRequiresTls…). Only proftpd is given
// tls_log; the pyftpdlib branch drops it.
std::unique_ptr<FtpServerProcess> start(Kind kind, const TestCertificate& cert,
                                        bool required = true, const fs::path& tls_log = {}) {
    const FtpServerTls tls{
        .cert_file = cert.cert_file, .key_file = cert.key_file, .required = required};
    return kind == Kind::proftpd ? tavorel::test::start_proftpd_tls(tls, tls_log)
                                 : tavorel::test::start_pyftpdlib_tls(tls);
}

// Certificates made once per test, the authority trusted for the test's duration.
class TlsServers : public testing::TestWithParam<Kind> {
  protected:
    // The skip check runs first, so no certificates are made and SSL_CERT_FILE is not touched
    // where the server cannot run. SSL_CERT_FILE points the TLS library's default trust store at
    // the test authority. Certificates that authority signed pass the chain check; the self-signed
    // one does not.
    void SetUp() override {
        if (std::string why = unavailable(GetParam()); !why.empty())
            GTEST_SKIP() << why;
        certs = tavorel::test::make_test_certificates(dir.path() / "certs");
        trust = std::make_unique<EnvGuard>("SSL_CERT_FILE", certs.ca_file.string());
    }

    // Builds TLS connection arguments aimed at remote dir "/tls". An empty fingerprint pins
    // nothing, so the chain, name and date checks decide, as the "trusted" cases show. A
    // successful login shows up as the folder tls under the server root.
    TestFtpConnectionArgs test_args(const FtpServerProcess& server, const std::string& host,
                                    const std::string& fingerprint = "") {
        return {.ftp_host = host,
                .ftp_port = server.port(),
                .ftp_user = server.user(),
                .ftp_pass = server.password(),
                .ftp_remote_dir = "/tls",
                .ftp_tls = true,
                .ftp_tls_fingerprint = fingerprint};
    }

    // Declared before certs and trust, so it is destroyed after them and the files outlive both.
    TempDir dir;
    TestCertificates certs;
    std::unique_ptr<EnvGuard> trust;
};

}  // namespace

// Each case pairs a served certificate and the host name used to reach it with an optional pin. It
// also gives the expected refusal kind and message prefix, or nothing when the connection must
// succeed.
TEST_P(TlsServers, CertificateCheckTable) {
    struct Case {
        const char* name;
        // Pointer to member, resolved against the fixture's certs at run time. Its address also
        // keys the server map below.
        TestCertificate TestCertificates::*served;
        std::string host;
        // The fingerprint pinned in the profile, from the certificates made for the test.
        std::function<std::string(const TestCertificates&)> pinned;
        // nullopt means the test connection must succeed and a store must go through.
        std::optional<TlsCertificateProblem> problem;
        // Yields only a prefix of what(). The end of what() is checked separately against the
        // served fingerprint.
        std::function<std::string(const TestCertificate& served)> message;
    };
    // No pin, so the checks of chain, name and date decide.
    auto none = [](const TestCertificates&) { return std::string(); };
    const Case cases[] = {
        {"trusted, by name", &TestCertificates::localhost, "localhost", none, std::nullopt, {}},
        {"trusted, by address", &TestCertificates::localhost, "127.0.0.1", none, std::nullopt, {}},
        {"self-signed", &TestCertificates::self_signed, "127.0.0.1", none,
         TlsCertificateProblem::untrusted,
         [](const TestCertificate&) {
             return std::string(
                 "O certificado do servidor FTP não é confiável: não foi emitido por uma "
                 "autoridade em que o sistema "
                 "confia (por exemplo, é autoassinado).");
         }},
        {"self-signed, pinned",
         &TestCertificates::self_signed,
         "127.0.0.1",
         [](const TestCertificates& c) { return c.self_signed.sha256; },
         std::nullopt,
         {}},
        // A pinned fingerprint alone decides: neither the date nor the name is looked at.
        {"expired, pinned",
         &TestCertificates::expired,
         "localhost",
         [](const TestCertificates& c) { return c.expired.sha256; },
         std::nullopt,
         {}},
        {"another certificate than the pinned one", &TestCertificates::localhost, "localhost",
         [](const TestCertificates& c) { return c.self_signed.sha256; },
         TlsCertificateProblem::fingerprint_differs,
         [this](const TestCertificate&) {
             // Captures this to read certs when called. The prefix quotes the pinned (trusted)
             // fingerprint, while the end of what() quotes the one actually served.
             return "O certificado do servidor FTP mudou: a impressão digital SHA-256 não é a "
                    "confiada (" +
                    certs.self_signed.sha256 + ").";
         }},
        {"other name, by address", &TestCertificates::other_name, "127.0.0.1", none,
         TlsCertificateProblem::wrong_name,
         [](const TestCertificate&) {
             return std::string(
                 "O certificado do servidor FTP foi emitido para outro nome, não para 127.0.0.1.");
         }},
        {"other name, by name", &TestCertificates::other_name, "localhost", none,
         TlsCertificateProblem::wrong_name,
         [](const TestCertificate&) {
             return std::string(
                 "O certificado do servidor FTP foi emitido para outro nome, não para localhost.");
         }},
        {"expired", &TestCertificates::expired, "localhost", none, TlsCertificateProblem::expired,
         [](const TestCertificate&) {
             // Only the prefix is fixed: the expiry date and time follow. not_after's shape is
             // checked below.
             return std::string("O certificado do servidor FTP expirou em ");
         }},
    };

    // One server per distinct certificate, started on first use and reused by later cases serving
    // the same one. For example, both "trusted" cases share a single localhost server.
    std::map<const TestCertificate*, std::unique_ptr<FtpServerProcess>> servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate& served = certs.*(c.served);
        auto& server = servers[&served];
        if (!server)
            server = start(GetParam(), served);
        // Clearing tls before each case lets its presence afterwards speak for this case alone,
        // even on a shared server.
        fs::remove_all(server->root() / "tls");

        // Stays empty unless an FtpCertificateError is thrown. Any other exception escapes and
        // fails the test.
        std::optional<FtpCertificateError> refused;
        try {
            // The returned remote directory must be "/tls"; the server log is shown on failure.
            EXPECT_EQ(test_ftp_connection(test_args(*server, c.host, c.pinned(certs))), "/tls")
                << server->log();
        } catch (const FtpCertificateError& e) {
            refused = e;
        }
        if (!c.problem) {
            EXPECT_FALSE(refused) << refused->what();
            EXPECT_TRUE(fs::is_directory(server->root() / "tls"));
            // A store goes through too: its data connection passes the same check.
            TempDir tmp;
            write_file(tmp / "a.txt", std::string("conteúdo ") + c.name);
            UploadRecorder rec;
            // The same host and pin go through a real store. The case name in the content ties the
            // file read back to this case.
            upload_to_ftp({.source_path = tmp / "a.txt",
                           .ftp_host = c.host,
                           .ftp_port = server->port(),
                           .ftp_user = server->user(),
                           .ftp_pass = server->password(),
                           .ftp_remote_dir = "/tls",
                           .ftp_tls = true,
                           .ftp_tls_fingerprint = c.pinned(certs)});
            EXPECT_EQ(read_file(server->root() / "tls" / "a.txt"),
                      std::string("conteúdo ") + c.name);
            // Skips the refusal checks, which apply only to expected failures.
            continue;
        }
        // ASSERT rather than EXPECT: the lines below dereference refused, so a missing refusal
        // ends the whole test.
        ASSERT_TRUE(refused) << "not refused";
        EXPECT_EQ(refused->problem(), *c.problem);
        EXPECT_THAT(refused->what(), StartsWith(c.message(served)));
        // Every refusal message ends with the served certificate's fingerprint. In the
        // fingerprint_differs case, this differs from the pinned one quoted in the prefix.
        EXPECT_THAT(refused->what(),
                    testing::EndsWith(" Impressão digital SHA-256 do servidor: " + served.sha256));
        EXPECT_EQ(refused->certificate().sha256, served.sha256);
        EXPECT_THAT(refused->certificate().subject, HasSubstr("CN="));
        EXPECT_THAT(refused->certificate().issuer, HasSubstr("O=Tavorel teste"));
        // A date in year-month-day form, then time text, then UTC.
        EXPECT_THAT(refused->certificate().not_after,
                    testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} .* UTC"));
        // Nothing was done on the server: the login never happened.
        EXPECT_FALSE(fs::exists(server->root() / "tls"));
    }
}

// The server is started with TLS required, the default of start().
TEST_P(TlsServers, ServerThatRequiresTlsRefusesAClearSessionWithItsReply) {
    auto server = start(GetParam(), certs.localhost);
    auto args = test_args(*server, "127.0.0.1");
    // With TLS off, the client logs in in clear. The server answers 550 and the thrown FtpError
    // keeps that code.
    args.ftp_tls = false;
    std::string failure;
    // Stays 0 if nothing is thrown, so the check below also fails when the clear session is
    // accepted.
    int code = 0;
    try {
        test_ftp_connection(args);
    } catch (const FtpError& e) {
        failure = e.what();
        code = e.reply_code();
    }
    EXPECT_EQ(code, 550) << failure;
    EXPECT_THAT(failure, HasSubstr("TLS"));
    // No tls folder means the login never got as far as creating the remote directory.
    EXPECT_FALSE(fs::exists(server->root() / "tls"));
}

// The control connection passes through a relay that keeps what the client sent: after AUTH TLS
// nothing is readable, least of all the password. proftpd refuses data connections in clear text
// and data connections that do not resume the control connection's session, so the stores that
// arrive went through TLS; its TLS log says so as well.
TEST_P(TlsServers, PasswordAndDataNeverCrossInClear) {
    // Only proftpd writes this log. It is read at the end for that server alone.
    const fs::path tls_log = dir.path() / "tls.log";
    auto server = start(GetParam(), certs.localhost, true, tls_log);
    // The client is pointed at relay.port(), so every control byte it sends passes through the
    // relay and is kept.
    tavorel::test::FtpControlRelay relay(server->port());
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_file(src / "a.txt", "primeiro");
    // A nested folder and a binary just over 3 MiB, compared byte for byte with the source below.
    tavorel::test::write_pattern_file(src / "d" / "b.bin", 3 * 1024 * 1024 + 1);
    UploadRecorder rec;
    EXPECT_EQ(upload_to_ftp({.source_path = src,
                             .ftp_host = "127.0.0.1",
                             .ftp_port = relay.port(),
                             .ftp_user = server->user(),
                             .ftp_pass = server->password(),
                             .ftp_remote_dir = "/tls",
                             .ftp_tls = true,
                             .on_progress = rec.on_progress(),
                             .on_message = rec.on_message()}),
              "/tls")
        << server->log();
    EXPECT_EQ(read_file(server->root() / "tls" / "a.txt"), "primeiro");
    EXPECT_TRUE(read_file(server->root() / "tls" / "d" / "b.bin") ==
                read_file(src / "d" / "b.bin"));
    // No message was raised during the upload. front() is read only when the expectation fails.
    EXPECT_TRUE(rec.messages.empty()) << rec.messages.front();

    const std::string sent = relay.client_bytes();
    // AUTH TLS must be the very first thing sent, before any login command.
    EXPECT_THAT(sent, StartsWith("AUTH TLS\r\n"));
    EXPECT_GT(sent.size(), 200u);  // the handshake and every command after it
    EXPECT_EQ(sent.find(server->password()), std::string::npos);
    // Once TLS starts, none of these command words may appear in the captured bytes.
    for (const char* command : {"USER", "PASS", "STOR", "PROT"})
        EXPECT_THAT(sent, Not(HasSubstr(command)));

    // Only proftpd was given tls_log, so only its log is checked.
    if (GetParam() == Kind::proftpd) {
        const std::string log = read_file(tls_log);
        // These proftpd log lines show that the data channel was set to private and that data
        // connections resumed the control session. The absence of "rejecting" shows that none was
        // turned away.
        EXPECT_THAT(log, HasSubstr("Protection set to Private")) << log;
        EXPECT_THAT(log, HasSubstr("client reused TLS session for data connection")) << log;
        EXPECT_THAT(log, Not(HasSubstr("rejecting"))) << log;
    }
}

// The name generator gives each instantiation the suffix /proftpd or /pyftpdlib.
INSTANTIATE_TEST_SUITE_P(Servers, TlsServers, testing::Values(Kind::proftpd, Kind::pyftpdlib),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return kind_name(info.param);
                         });

// A server without TLS: the refusal of AUTH TLS ends the connection with its reply, and nothing
// follows it, so the user name and the password never go out in clear text.
TEST(FtpTlsScripted, ServerWithoutTlsGetsNothingAfterAuthTls) {
    // Its reply to AUTH is 502, as the expected failure shows, and it records each command it
    // receives.
    tavorel::test::ScriptedFtpServer server;
    std::string failure;
    try {
        test_ftp_connection({.ftp_host = "127.0.0.1",
                             .ftp_port = server.port(),
                             .ftp_user = "u",
                             .ftp_pass = "segredo",
                             .ftp_tls = true});
    } catch (const FtpError& e) {
        failure = e.what();
        EXPECT_EQ(e.reply_code(), 502);
    }
    // failure stays empty if nothing is thrown, so this also catches a connection that wrongly
    // succeeds.
    EXPECT_EQ(failure, "O servidor FTP recusou o TLS (AUTH TLS): 502 Command not implemented.");
    // AUTH TLS is the only command received: neither USER nor PASS follows the refusal.
    EXPECT_THAT(server.commands(), testing::ElementsAre("AUTH TLS"));

    // The scripted half has already run; expectations recorded above still count if the rest is
    // skipped.
    if (std::string why = tavorel::test::pyftpdlib_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // A real server without TLS. Only the leading 5 of its refusal code is checked, not the exact
    // reply.
    auto plain = tavorel::test::start_pyftpdlib();
    failure.clear();
    try {
        test_ftp_connection({.ftp_host = plain->host(),
                             .ftp_port = plain->port(),
                             .ftp_user = plain->user(),
                             .ftp_pass = plain->password(),
                             .ftp_tls = true});
    } catch (const FtpError& e) {
        failure = e.what();
    }
    EXPECT_THAT(failure, StartsWith("O servidor FTP recusou o TLS (AUTH TLS): 5"));
}

// A server (or someone on the way) that agrees to TLS and then does not speak it, or that slips
// clear-text lines in after its agreement: the connection ends, and no command follows.
TEST(FtpTlsScripted, AgreementWithoutTlsOrWithInjectedLinesEndsTheConnection) {
    // auth_reply replaces the scripted answer to AUTH, and failure is the exact what() expected.
    struct Case {
        const char* auth_reply;
        const char* failure;
    } cases[] = {
        {"234 Go ahead.\r\n", "Tempo esgotado no início do TLS com o servidor FTP."},
        {"234 Go ahead.\r\n230 Logged in.\r\n",
         "Resposta inesperada do servidor FTP depois de AUTH TLS."},
    };
    // In the first case, the server agrees and then stays silent, so the handshake times out. In
    // the second, a clear 230 line slipped in after 234 is refused.
    for (const Case& c : cases) {
        tavorel::test::ScriptedFtpServer server;
        server.replies["AUTH"] = c.auth_reply;
        std::string failure;
        try {
            // The 1500 ms timeout bounds the first case, where the client waits for a handshake
            // that never comes.
            test_ftp_connection({.ftp_host = "127.0.0.1",
                                 .ftp_port = server.port(),
                                 .ftp_user = "u",
                                 .ftp_pass = "segredo",
                                 .ftp_tls = true,
                                 .timeout = std::chrono::milliseconds(1500)});
        } catch (const FtpError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        // AUTH may appear among the commands, but no USER or PASS ever does.
        for (const std::string& command : server.commands())
            EXPECT_THAT(command, Not(testing::AnyOf(StartsWith("USER"), StartsWith("PASS"))));
    }
}

// Runs the CLI as a child process against proftpd serving the self-signed certificate.
TEST(FtpTlsCli, FingerprintFlagTakesTheUsualFormsAndRefusesOthers) {
    if (std::string why = tavorel::test::proftpd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const TestCertificates certs = tavorel::test::make_test_certificates(dir.path());
    EnvGuard trust("SSL_CERT_FILE", certs.ca_file.string());
    auto server = start(Kind::proftpd, certs.self_signed);
    const std::string cli = tavorel::test::cli_path();
    // The password reaches the child through its environment, not through argv.
    const std::map<std::string, std::string> env = {{"TAVOREL_FTP_PASSWORD", server->password()}};
    // Common flags for host, port and user, followed by the case's own flags. The result carries
    // the exit code, stdout and stderr.
    auto ftp_test = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {cli,      "ftp-test",
                                         "--host", server->host(),
                                         "--port", std::to_string(server->port()),
                                         "--user", server->user()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return tavorel::test::run_command(argv, env);
    };

    // "AB:CD:…" as `openssl x509 -fingerprint -sha256` prints it.
    std::string colons;
    // Inserts a colon before every pair of digits after the first and then upper-cases, so "ab12"
    // becomes "AB:12".
    for (std::size_t i = 0; i < certs.self_signed.sha256.size(); i += 2) {
        if (i)
            colons += ':';
        colons += certs.self_signed.sha256.substr(i, 2);
    }
    std::transform(colons.begin(), colons.end(), colons.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    // Pinned, the self-signed certificate is accepted. No remote dir is given, so the reported
    // directory is "/".
    auto pinned = ftp_test({"--tls", "--tls-fingerprint", colons});
    EXPECT_EQ(pinned.exit_code, 0) << pinned.out << pinned.err;
    EXPECT_EQ(pinned.out, "FTP OK (dir atual: /)\n");

    // Unpinned, the self-signed certificate is refused with exit code 1. The message, on stdout,
    // names its fingerprint.
    auto refused = ftp_test({"--tls"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.out,
                StartsWith("FTP falhou: O certificado do servidor FTP não é confiável"));
    EXPECT_THAT(refused.out, HasSubstr(certs.self_signed.sha256));

    // ftp-upload pinned to localhost's fingerprint while self_signed is served. It fails with 1
    // and reports on stderr.
    auto upload_refused = tavorel::test::run_command(
        {cli, "ftp-upload", "--path", certs.ca_file.string(), "--host", server->host(), "--port",
         std::to_string(server->port()), "--user", server->user(), "--tls", "--tls-fingerprint",
         certs.localhost.sha256},
        env);
    EXPECT_EQ(upload_refused.exit_code, 1);
    EXPECT_THAT(upload_refused.err, HasSubstr("O certificado do servidor FTP mudou"));

    // A malformed fingerprint is a usage error: exit code 2, apart from the 1 given for connection
    // failures.
    auto bad = ftp_test({"--tls", "--tls-fingerprint", "12:34"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, HasSubstr("--tls-fingerprint espera a impressão digital SHA-256"));
}

// A saved profile brings TLS and its pinned fingerprint to `tavorel-cli run`, which never asks:
// another certificate than the pinned one fails the run with the message and nothing is stored.
TEST(FtpTlsCli, RunTakesTlsAndTheFingerprintFromTheProfile) {
    if (std::string why = tavorel::test::proftpd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    // XDG_CONFIG_HOME points into the temp dir for the test's lifetime, and the CLI child inherits
    // it.
    EnvGuard keys("XDG_CONFIG_HOME", (dir / "xdg").string());
    const TestCertificates certs = tavorel::test::make_test_certificates(dir / "certs");
    // SSL_CERT_FILE is not set here, so the self-signed certificate can pass only through the
    // profile's pin.
    auto server = start(Kind::proftpd, certs.self_signed);
    write_file(dir / "origem" / "a.txt", "pelo perfil");

    // Writes a config whose single active profile carries the given fingerprint, then runs the
    // CLI's run command on it. The password is stored in its protect_secret form.
    auto run_with = [&](const std::string& fingerprint) {
        nlohmann::ordered_json profile = {
            {"source_dir", (dir / "origem").string()},
            {"compress_zip", false},
            {"include_timestamp", false},
            {"local_enabled", false},
            {"ftp_enabled", true},
            {"ftp_host", "127.0.0.1"},
            {"ftp_port", server->port()},
            {"ftp_user", server->user()},
            {"ftp_pass", tavorel::platform::protect_secret(server->password())},
            {"ftp_remote_dir", "/perfil"},
            {"ftp_tls", true},
            {"ftp_tls_fingerprint", fingerprint}};
        nlohmann::ordered_json config = {{"active_profile", "P"}, {"profiles", {{"P", profile}}}};
        write_file(dir / "config.json", config.dump(2));
        return tavorel::test::run_command(
            {tavorel::test::cli_path(), "run", "--config", (dir / "config.json").string()});
    };

    // Pinning localhost's fingerprint while self_signed is served must fail the run. The served
    // fingerprint appears in the message.
    auto refused = run_with(certs.localhost.sha256);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("O certificado do servidor FTP mudou"));
    EXPECT_THAT(refused.err, HasSubstr(certs.self_signed.sha256));
    // No perfil folder: the refused run stored nothing.
    EXPECT_FALSE(fs::exists(server->root() / "perfil"));

    // As `openssl x509 -fingerprint -sha256` prints it, typed into the file by hand.
    std::string typed;
    // 64 hex digits give 32 pairs joined by 31 colons. Case is left as make_test_certificates
    // produced it.
    for (std::size_t i = 0; i < 64; i += 2)
        typed += (i ? ":" : "") + certs.self_signed.sha256.substr(i, 2);
    auto ok = run_with(typed);
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err << server->log();
    std::vector<std::string> arrived;
    // Searched recursively for a.txt, since the run may place it below perfil. The folder's
    // absence leaves arrived empty and fails the check below.
    if (fs::is_directory(server->root() / "perfil"))
        for (const auto& entry : fs::recursive_directory_iterator(server->root() / "perfil"))
            if (entry.path().filename() == "a.txt")
                arrived.push_back(read_file(entry.path()));
    EXPECT_THAT(arrived, testing::ElementsAre("pelo perfil"));
}
