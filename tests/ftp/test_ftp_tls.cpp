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
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup_app/ftp/ftp_transfer.h"
#include "backup_app/platform/secret_protection.h"
#include "ftp_test_helpers.h"
#include "support/env_guard.h"
#include "support/ftp_servers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using namespace tavorel::ftp;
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

enum class Kind { proftpd, pyftpdlib };

std::string kind_name(Kind kind) {
    return kind == Kind::proftpd ? "proftpd" : "pyftpdlib";
}

std::string unavailable(Kind kind) {
    return kind == Kind::proftpd ? tavorel::test::proftpd_unavailable()
                                 : tavorel::test::pyftpdlib_tls_unavailable();
}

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
    void SetUp() override {
        if (std::string why = unavailable(GetParam()); !why.empty())
            GTEST_SKIP() << why;
        certs = tavorel::test::make_test_certificates(dir.path() / "certs");
        trust = std::make_unique<EnvGuard>("SSL_CERT_FILE", certs.ca_file.string());
    }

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

    TempDir dir;
    TestCertificates certs;
    std::unique_ptr<EnvGuard> trust;
};

}  // namespace

TEST_P(TlsServers, CertificateCheckTable) {
    struct Case {
        const char* name;
        TestCertificate TestCertificates::*served;
        std::string host;
        // The fingerprint pinned in the profile, from the certificates made for the test.
        std::function<std::string(const TestCertificates&)> pinned;
        std::optional<TlsCertificateProblem> problem;
        std::function<std::string(const TestCertificate& served)> message;
    };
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
             return std::string("O certificado do servidor FTP expirou em ");
         }},
    };

    std::map<const TestCertificate*, std::unique_ptr<FtpServerProcess>> servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate& served = certs.*(c.served);
        auto& server = servers[&served];
        if (!server)
            server = start(GetParam(), served);
        fs::remove_all(server->root() / "tls");

        std::optional<FtpCertificateError> refused;
        try {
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
            continue;
        }
        ASSERT_TRUE(refused) << "not refused";
        EXPECT_EQ(refused->problem(), *c.problem);
        EXPECT_THAT(refused->what(), StartsWith(c.message(served)));
        EXPECT_THAT(refused->what(),
                    testing::EndsWith(" Impressão digital SHA-256 do servidor: " + served.sha256));
        EXPECT_EQ(refused->certificate().sha256, served.sha256);
        EXPECT_THAT(refused->certificate().subject, HasSubstr("CN="));
        EXPECT_THAT(refused->certificate().issuer, HasSubstr("O=Tavorel teste"));
        EXPECT_THAT(refused->certificate().not_after,
                    testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} .* UTC"));
        // Nothing was done on the server: the login never happened.
        EXPECT_FALSE(fs::exists(server->root() / "tls"));
    }
}

TEST_P(TlsServers, ServerThatRequiresTlsRefusesAClearSessionWithItsReply) {
    auto server = start(GetParam(), certs.localhost);
    auto args = test_args(*server, "127.0.0.1");
    args.ftp_tls = false;
    std::string failure;
    int code = 0;
    try {
        test_ftp_connection(args);
    } catch (const FtpError& e) {
        failure = e.what();
        code = e.reply_code();
    }
    EXPECT_EQ(code, 550) << failure;
    EXPECT_THAT(failure, HasSubstr("TLS"));
    EXPECT_FALSE(fs::exists(server->root() / "tls"));
}

// The control connection passes through a relay that keeps what the client sent: after AUTH TLS
// nothing is readable, least of all the password. proftpd refuses data connections in clear text
// and data connections that do not resume the control connection's session, so the stores that
// arrive went through TLS; its TLS log says so as well.
TEST_P(TlsServers, PasswordAndDataNeverCrossInClear) {
    const fs::path tls_log = dir.path() / "tls.log";
    auto server = start(GetParam(), certs.localhost, true, tls_log);
    tavorel::test::FtpControlRelay relay(server->port());
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_file(src / "a.txt", "primeiro");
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
    EXPECT_TRUE(rec.messages.empty()) << rec.messages.front();

    const std::string sent = relay.client_bytes();
    EXPECT_THAT(sent, StartsWith("AUTH TLS\r\n"));
    EXPECT_GT(sent.size(), 200u);  // the handshake and every command after it
    EXPECT_EQ(sent.find(server->password()), std::string::npos);
    for (const char* command : {"USER", "PASS", "STOR", "PROT"})
        EXPECT_THAT(sent, Not(HasSubstr(command)));

    if (GetParam() == Kind::proftpd) {
        const std::string log = read_file(tls_log);
        EXPECT_THAT(log, HasSubstr("Protection set to Private")) << log;
        EXPECT_THAT(log, HasSubstr("client reused TLS session for data connection")) << log;
        EXPECT_THAT(log, Not(HasSubstr("rejecting"))) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsServers, testing::Values(Kind::proftpd, Kind::pyftpdlib),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return kind_name(info.param);
                         });

// A server without TLS: the refusal of AUTH TLS ends the connection with its reply, and nothing
// follows it, so the user name and the password never go out in clear text.
TEST(FtpTlsScripted, ServerWithoutTlsGetsNothingAfterAuthTls) {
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
    EXPECT_EQ(failure, "O servidor FTP recusou o TLS (AUTH TLS): 502 Command not implemented.");
    EXPECT_THAT(server.commands(), testing::ElementsAre("AUTH TLS"));

    if (std::string why = tavorel::test::pyftpdlib_unavailable(); !why.empty())
        GTEST_SKIP() << why;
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
    struct Case {
        const char* auth_reply;
        const char* failure;
    } cases[] = {
        {"234 Go ahead.\r\n", "Tempo esgotado no início do TLS com o servidor FTP."},
        {"234 Go ahead.\r\n230 Logged in.\r\n",
         "Resposta inesperada do servidor FTP depois de AUTH TLS."},
    };
    for (const Case& c : cases) {
        tavorel::test::ScriptedFtpServer server;
        server.replies["AUTH"] = c.auth_reply;
        std::string failure;
        try {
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
        for (const std::string& command : server.commands())
            EXPECT_THAT(command, Not(testing::AnyOf(StartsWith("USER"), StartsWith("PASS"))));
    }
}

namespace {

// pyftpdlib in TLS, meddling: its data connections may present another certificate than its
// control connection, it answers ABOR at once without ending the store (so a store ends only as
// the client ends its data connection, as on a server that has not read the ABOR yet), and it
// writes for every data connection of a store whether the client ended it with TLS's closing
// alert ("close_notify") or broke it off ("reset"), one line each, to `endings()`.
class MeddlingTlsServer : public FtpServerProcess {
public:
    MeddlingTlsServer(const TestCertificate& control, const TestCertificate* data)
        : FtpServerProcess("pyftpdlib-meddling-tls") {
        const char* script =
            "import sys\n"
            "from OpenSSL import SSL\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "port, root, user, password, cert, key, data_cert, endings = sys.argv[1:9]\n"
            "a = DummyAuthorizer()\n"
            "a.add_user(user, password, root, perm='elradfmwMT')\n"
            "data_ctx = None\n"
            "if data_cert != '-':\n"
            "    data_ctx = SSL.Context(SSL.TLS_SERVER_METHOD)\n"
            "    data_ctx.use_certificate_chain_file(data_cert)\n"
            "    data_ctx.use_privatekey_file(key)\n"
            "class Data(TLS_DTPHandler):\n"
            "    told = False\n"
            "    def secure_connection(self, ctx):\n"
            "        super().secure_connection(data_ctx or ctx)\n"
            "    def close(self):\n"
            "        if not self.told and self.receive and self._ssl_established:\n"
            "            self.told = True\n"
            "            alert = self.socket.get_shutdown() & SSL.RECEIVED_SHUTDOWN\n"
            "            with open(endings, 'a') as f:\n"
            "                f.write('close_notify\\n' if alert else 'reset\\n')\n"
            "        super().close()\n"
            "class Control(TLS_FTPHandler):\n"
            "    dtp_handler = Data\n"
            "    def ftp_ABOR(self, line):\n"
            "        self.respond('225 ABOR recebido.')\n"
            "Control.authorizer = a\n"
            "Control.certfile = cert\n"
            "Control.keyfile = key\n"
            "Control.tls_control_required = Control.tls_data_required = True\n"
            "FTPServer(('127.0.0.1', int(port)), Control).serve_forever()\n";
        endings_ = dir_ / "endings.txt";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = tavorel::test::free_tcp_port();
            if (launch({"/usr/bin/python3", "-c", script, std::to_string(port_), root_.string(), user_,
                        password_, control.cert_file.string(), control.key_file.string(),
                        data ? data->cert_file.string() : "-", endings_.string()}))
                return;
        }
        throw std::runtime_error("pyftpdlib (meddling TLS) could not be started:\n" + log());
    }

    // How each data connection of a store ended, in order, once there are at least `count`: the
    // server notes a connection's end when it gets to it, which may be after the client is done
    // (waits at most 10 seconds).
    std::vector<std::string> endings(std::size_t count) const {
        std::vector<std::string> lines = endings();
        for (int i = 0; i < 500 && lines.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lines = endings();
        }
        return lines;
    }

    std::vector<std::string> endings() const {
        std::vector<std::string> lines;
        if (!fs::exists(endings_))
            return lines;
        std::string text = read_file(endings_);
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find('\n', pos);
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }

private:
    fs::path endings_;
};

class MeddlingTls : public testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = tavorel::test::pyftpdlib_tls_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        certs = tavorel::test::make_test_certificates(dir.path() / "certs");
        trust = std::make_unique<EnvGuard>("SSL_CERT_FILE", certs.ca_file.string());
    }

    UploadToFtpArgs upload_args(const FtpServerProcess& server, const fs::path& source,
                                UploadRecorder& rec) {
        return {.source_path = source,
                .ftp_host = "127.0.0.1",
                .ftp_port = server.port(),
                .ftp_user = server.user(),
                .ftp_pass = server.password(),
                .ftp_remote_dir = "/bk",
                .ftp_tls = true,
                .on_progress = rec.on_progress(),
                .on_message = rec.on_message(),
                .timeout = std::chrono::milliseconds(5000)};
    }

    TempDir dir;
    TestCertificates certs;
    std::unique_ptr<EnvGuard> trust;
};

// The files below a folder on the server's disk, but for the temporaries of stores that never
// got their data connection (the server opens the file at STOR).
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() &&
                entry.path().filename().string().rfind(".tavorel-part-", 0) != 0)
                names.push_back(entry.path().lexically_relative(folder).generic_string());
    return names;
}

}  // namespace

// The control connection presents a trusted certificate (or the pinned one), the data connection
// another: whoever can tamper with data connections must not turn the backup into a successful
// upload of nothing. The upload ends at the first data connection with the certificate's message
// and fingerprint, in both modes; no file is "skipped", none is stored.
TEST_F(MeddlingTls, CertificateRefusedOnADataConnectionEndsTheUpload) {
    auto server = std::make_unique<MeddlingTlsServer>(certs.localhost, &certs.self_signed);
    TempDir tmp;
    write_file(tmp / "tree" / "a.txt", "a");
    write_file(tmp / "tree" / "sub" / "b.txt", "b");
    write_file(tmp / "one.zip", "zip");
    struct Case {
        fs::path source;
        std::string pin;
        std::string message;
    } cases[] = {
        {tmp / "tree", "",
         "O certificado do servidor FTP não é confiável: não foi emitido por uma autoridade"},
        {tmp / "one.zip", "",
         "O certificado do servidor FTP não é confiável: não foi emitido por uma autoridade"},
        {tmp / "tree", certs.localhost.sha256,
         "O certificado do servidor FTP mudou: a impressão digital SHA-256 não é a confiada (" +
             certs.localhost.sha256 + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string() + " " + c.pin);
        UploadRecorder rec;
        auto args = upload_args(*server, c.source, rec);
        args.ftp_tls_fingerprint = c.pin;
        std::string failure;
        try {
            upload_to_ftp(args);
            ADD_FAILURE() << "the upload succeeded";
        } catch (const FtpCertificateError& e) {
            failure = e.what();
            EXPECT_EQ(e.certificate().sha256, certs.self_signed.sha256);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a certificate failure: " << e.what();
        }
        EXPECT_THAT(failure, StartsWith(c.message));
        EXPECT_THAT(failure, testing::EndsWith(" Impressão digital SHA-256 do servidor: " +
                                               certs.self_signed.sha256));
        for (const std::string& line : rec.messages)
            EXPECT_THAT(line, Not(StartsWith("Arquivo ignorado"))) << line;
        EXPECT_THAT(files_below(server->root()), testing::IsEmpty()) << server->log();
    }
}

// A store cut short (a read error, a cancellation) ends its TLS data connection without the
// closing alert, which would tell the server the file ended there; a complete store ends with it.
// The server here does not stop the store at ABOR, as one that has not read it yet.
TEST_F(MeddlingTls, StoreCutShortBreaksItsDataConnectionOff) {
    auto server = std::make_unique<MeddlingTlsServer>(certs.localhost, nullptr);
    TempDir tmp;
    const fs::path src = tmp / "src";
    tavorel::test::write_pattern_file(src / "big.bin", 3 * 1024 * 1024);
    write_file(src / "z" / "after.txt", "depois");

    UploadRecorder rec;
    auto args = upload_args(*server, src, rec);
    args.read_local = tavorel::test::failing_reader("big.bin", 1024 * 1024 + 1);
    EXPECT_EQ(upload_to_ftp(args), "/bk") << server->log();
    EXPECT_EQ(read_file(server->root() / "bk" / "z" / "after.txt"), "depois");
    EXPECT_FALSE(fs::exists(server->root() / "bk" / "big.bin"));
    EXPECT_FALSE(fs::exists(server->root() / "bk" / ".tavorel-part-big.bin"));
    // The empty store that tries the renames, big.bin cut short, after.txt.
    EXPECT_THAT(server->endings(3), testing::ElementsAre("close_notify", "reset", "close_notify"));

    UploadRecorder cancelled;
    auto one = upload_args(*server, src / "big.bin", cancelled);
    one.cancel_event.set();
    try {
        upload_to_ftp(one);
        ADD_FAILURE() << "not cancelled";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Backup cancelado (FTP).");
    }
    const std::vector<std::string> endings = server->endings(5);
    ASSERT_EQ(endings.size(), 5u) << testing::PrintToString(endings);
    EXPECT_EQ(endings[4], "reset");
    EXPECT_FALSE(fs::exists(server->root() / "bk" / ".tavorel-part-big.bin"));
}

// `tavorel-cli run` with a profile that pins a certificate while its TLS switch is off: TLS all
// the same, so a server without TLS refuses it and never sees the login.
TEST(FtpTlsCli, RunWithAPinUsesTlsWhateverTheSwitchSays) {
    TempDir dir;
    EnvGuard keys("XDG_CONFIG_HOME", (dir / "xdg").string());
    tavorel::test::ScriptedFtpServer server;
    write_file(dir / "origem" / "a.txt", "x");
    nlohmann::ordered_json profile = {
        {"source_dir", (dir / "origem").string()},
        {"compress_zip", false},
        {"local_enabled", false},
        {"ftp_enabled", true},
        {"ftp_host", "127.0.0.1"},
        {"ftp_port", server.port()},
        {"ftp_user", "u"},
        {"ftp_pass", tavorel::platform::protect_secret("segredo")},
        {"ftp_remote_dir", "/perfil"},
        {"ftp_tls", false},
        {"ftp_tls_fingerprint", std::string(64, 'c')}};
    nlohmann::ordered_json config = {{"active_profile", "P"}, {"profiles", {{"P", profile}}}};
    write_file(dir / "config.json", config.dump(2));
    auto run = tavorel::test::run_command(
        {tavorel::test::cli_path(), "run", "--config", (dir / "config.json").string()});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("O servidor FTP recusou o TLS (AUTH TLS): 502"));
    EXPECT_THAT(server.commands(), testing::ElementsAre("AUTH TLS"));
}

TEST(FtpTlsCli, FingerprintFlagTakesTheUsualFormsAndRefusesOthers) {
    if (std::string why = tavorel::test::proftpd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const TestCertificates certs = tavorel::test::make_test_certificates(dir.path());
    EnvGuard trust("SSL_CERT_FILE", certs.ca_file.string());
    auto server = start(Kind::proftpd, certs.self_signed);
    const std::string cli = tavorel::test::cli_path();
    const std::map<std::string, std::string> env = {{"TAVOREL_FTP_PASSWORD", server->password()}};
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
    for (std::size_t i = 0; i < certs.self_signed.sha256.size(); i += 2) {
        if (i)
            colons += ':';
        colons += certs.self_signed.sha256.substr(i, 2);
    }
    std::transform(colons.begin(), colons.end(), colons.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    auto pinned = ftp_test({"--tls", "--tls-fingerprint", colons});
    EXPECT_EQ(pinned.exit_code, 0) << pinned.out << pinned.err;
    EXPECT_EQ(pinned.out, "FTP OK (dir atual: /)\n");

    auto refused = ftp_test({"--tls"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.out,
                StartsWith("FTP falhou: O certificado do servidor FTP não é confiável"));
    EXPECT_THAT(refused.out, HasSubstr(certs.self_signed.sha256));

    auto upload_refused = tavorel::test::run_command(
        {cli, "ftp-upload", "--path", certs.ca_file.string(), "--host", server->host(), "--port",
         std::to_string(server->port()), "--user", server->user(), "--tls", "--tls-fingerprint",
         certs.localhost.sha256},
        env);
    EXPECT_EQ(upload_refused.exit_code, 1);
    EXPECT_THAT(upload_refused.err, HasSubstr("O certificado do servidor FTP mudou"));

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
    EnvGuard keys("XDG_CONFIG_HOME", (dir / "xdg").string());
    const TestCertificates certs = tavorel::test::make_test_certificates(dir / "certs");
    auto server = start(Kind::proftpd, certs.self_signed);
    write_file(dir / "origem" / "a.txt", "pelo perfil");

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

    auto refused = run_with(certs.localhost.sha256);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("O certificado do servidor FTP mudou"));
    EXPECT_THAT(refused.err, HasSubstr(certs.self_signed.sha256));
    EXPECT_FALSE(fs::exists(server->root() / "perfil"));

    // As `openssl x509 -fingerprint -sha256` prints it, typed into the file by hand.
    std::string typed;
    for (std::size_t i = 0; i < 64; i += 2)
        typed += (i ? ":" : "") + certs.self_signed.sha256.substr(i, 2);
    auto ok = run_with(typed);
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err << server->log();
    std::vector<std::string> arrived;
    if (fs::is_directory(server->root() / "perfil"))
        for (const auto& entry : fs::recursive_directory_iterator(server->root() / "perfil"))
            if (entry.path().filename() == "a.txt")
                arrived.push_back(read_file(entry.path()));
    EXPECT_THAT(arrived, testing::ElementsAre("pelo perfil"));
}
