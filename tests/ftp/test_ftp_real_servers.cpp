// Uploads and connection tests against real FTP servers (pyftpdlib and proftpd) on 127.0.0.1,
// with the bytes on the server's disk compared with the source. The CLI commands are run here too.
// On Linux the same tests run once more over explicit TLS, against servers that refuse clear text,
// with a certificate from a test authority made trusted through SSL_CERT_FILE.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/core/errors.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/path_text.h"
#include "ftp_test_helpers.h"
#include "support/env_guard.h"
#include "support/ftp_servers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/test_certificates.h"
#endif

namespace fs = std::filesystem;
using namespace tavorel::ftp;
using namespace tavorel::core;
using tavorel::test::FtpServerProcess;
using tavorel::test::failing_reader;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::UploadRecorder;
using tavorel::test::write_file;
using tavorel::test::write_pattern_file;
using testing::HasSubstr;
using testing::Not;

namespace {

// Accented names: a narrow literal would be read in the ANSI code page on Windows.
fs::path u8p(const char* text) { return tavorel::platform::path_from_utf8(text); }


constexpr std::int64_t MiB = 1024 * 1024;

// The size check comes first because text.size() - end.size() is unsigned and would wrap for a
// short text. For example, "proftpd-tls" ends with "-tls", while "tls" and "pyftpdlib" do not.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The parameter picks both server and protocol: a "proftpd" prefix selects proftpd, otherwise
// pyftpdlib, and a "-tls" suffix selects explicit TLS. So "pyftpdlib-tls" means pyftpdlib over
// TLS.
class RealFtpServer : public testing::TestWithParam<std::string> {
protected:
    // Availability is checked before anything starts, so a machine without the server skips the
    // test rather than failing it. A skip here leaves server null, and gtest then does not run the
    // test body.
    void SetUp() override {
        // rfind with position 0 matches only at the start, which makes it a prefix test: both
        // "proftpd" and "proftpd-tls" pass.
        const bool proftpd = GetParam().rfind("proftpd", 0) == 0;
        tls = ends_with(GetParam(), "-tls");
        // pyftpdlib over TLS has its own availability check. proftpd uses one check for both
        // protocols.
        std::string why = proftpd ? tavorel::test::proftpd_unavailable()
                          : tls   ? tavorel::test::pyftpdlib_tls_unavailable()
                                  : tavorel::test::pyftpdlib_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (tls)
            start_tls_server(proftpd);
        else
            server = proftpd ? tavorel::test::start_proftpd() : tavorel::test::start_pyftpdlib();
    }

    // A server that refuses clear text, with a certificate for 127.0.0.1 that the test trusts.
    void start_tls_server(bool proftpd) {
#ifdef _WIN32
        (void)proftpd;
        // A skip inside this helper returns to SetUp. Since SetUp does nothing after the call, the
        // test body is still skipped.
        GTEST_SKIP() << "no certificates are made on Windows; FtpTlsWindows covers TLS there";
#else
        // The certificate files are written into cert_dir, a member of the fixture, so they stay
        // on disk while the server runs.
        const auto certs = tavorel::test::make_test_certificates(cert_dir.path());
        trust = std::make_unique<tavorel::test::EnvGuard>("SSL_CERT_FILE", certs.ca_file.string());
        const tavorel::test::FtpServerTls settings{
            .cert_file = certs.localhost.cert_file, .key_file = certs.localhost.key_file, .required = true};
        server = proftpd ? tavorel::test::start_proftpd_tls(settings) : tavorel::test::start_pyftpdlib_tls(settings);
#endif
    }

    // Fills the upload arguments from the running server's address and account, with TLS following
    // the parameter. The recorder's callbacks let each test inspect progress reports and messages
    // afterwards. Tests then override single fields such as read_local, ftp_port or on_progress.
    UploadToFtpArgs upload_args(const fs::path& source, UploadRecorder& rec, const std::string& remote_dir) {
        return {.source_path = source,
                .ftp_host = server->host(),
                .ftp_port = server->port(),
                .ftp_user = server->user(),
                .ftp_pass = server->password(),
                .ftp_remote_dir = remote_dir,
                .ftp_tls = tls,
                .on_progress = rec.on_progress(),
                .on_message = rec.on_message()};
    }

    // The same connection settings as upload_args, without a source or callbacks, for
    // test_ftp_connection.
    TestFtpConnectionArgs test_args(const std::string& remote_dir) {
        return {.ftp_host = server->host(),
                .ftp_port = server->port(),
                .ftp_user = server->user(),
                .ftp_pass = server->password(),
                .ftp_remote_dir = remote_dir,
                .ftp_tls = tls};
    }

    // The CLI's switches for the server's protocol.
    std::vector<std::string> with_tls(std::vector<std::string> argv) const {
        // argv is taken by value, so the caller's brace list is moved in and returned with "--tls"
        // appended at the end.
        if (tls) argv.push_back("--tls");
        return argv;
    }

    // Declaration order sets teardown order. Members are destroyed in reverse, so the server stops
    // first, then the SSL_CERT_FILE guard goes, and only then is the certificate folder removed.
    bool tls = false;
    TempDir cert_dir;
    std::unique_ptr<tavorel::test::EnvGuard> trust;
    std::unique_ptr<FtpServerProcess> server;
};

}  // namespace

// One tree covers a multi-megabyte file, accented names, an empty file, nested folders and empty
// folders, all in a single session.
TEST_P(RealFtpServer, FolderTreeArrivesByteForByte) {
    TempDir tmp;
    fs::path src = tmp / "Backup_dados";
    // 2 * MiB + 12345 = 2,109,497 bytes, an odd size that is not a multiple of 1024.
    write_pattern_file(src / "grande.bin", 2 * MiB + 12345);
    // The mix of \r\n and a lone \n must arrive unchanged. The byte comparison below would catch
    // any line-ending conversion in transfer.
    write_file(src / u8p("relatório ç.txt"), "conteúdo com acentuação\r\nlinha 2\n");
    write_file(src / "vazio.txt", "");
    write_file(src / "sub pasta" / u8p("ñ") / "fundo.txt", "fundo");
    fs::create_directories(src / "Pasta Vazia");
    fs::create_directories(src / "sub pasta" / u8p("ñ") / u8p("vazia também"));
    UploadRecorder rec;
    // The remote folder is given without a leading slash, and the returned path is absolute.
    EXPECT_EQ(upload_to_ftp(upload_args(src, rec, "backups/diário")), "/backups/diário") << server->log();

    fs::path remote = server->root() / "backups" / u8p("diário");
    // Only the four regular files are compared. The empty folders are checked after the second
    // upload.
    for (const char* rel : {"grande.bin", "relatório ç.txt", "vazio.txt", "sub pasta/ñ/fundo.txt"})
        EXPECT_EQ(read_file(remote / u8p(rel)), read_file(src / u8p(rel))) << rel;
    EXPECT_TRUE(rec.messages.empty());
    // The empty vazio.txt counts as a file done, while folders do not, giving 4.
    EXPECT_EQ(rec.reports.back().files_done, 4);
    std::int64_t total = 0;
    // The expected byte total is summed from the source tree itself, so it tracks the file sizes
    // written above.
    for (const auto& entry : fs::recursive_directory_iterator(src))
        if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
    EXPECT_EQ(rec.reports.back().transferred_bytes, total);
    // The empty folders are made on the server; a second upload finds them there, and that is fine.
    UploadRecorder again;
    // Uploading into folders that already exist must neither fail nor add a message.
    EXPECT_EQ(upload_to_ftp(upload_args(src, again, "backups/diário")), "/backups/diário");
    EXPECT_TRUE(again.messages.empty());
    for (const char* rel : {"Pasta Vazia", "sub pasta/ñ/vazia também"}) {
        const fs::path folder = remote / u8p(rel);
        // A folder holding anything, or a file where the folder should be, fails this check.
        EXPECT_TRUE(fs::is_directory(folder) && fs::is_empty(folder)) << rel << "\n" << server->log();
    }
}

TEST_P(RealFtpServer, SingleFileArrivesAndItsSizeMatches) {
    TempDir tmp;
    fs::path file = tmp / u8p("relatório ç.zip");
    // 3 * MiB + 7 = 3,145,735 bytes.
    write_pattern_file(file, 3 * MiB + 7);
    UploadRecorder rec;
    // The trailing slash of "/arquivos/" is not doubled in the returned path of the stored file.
    EXPECT_EQ(upload_to_ftp(upload_args(file, rec, "/arquivos/")), "/arquivos/relatório ç.zip");
    EXPECT_EQ(read_file(server->root() / "arquivos" / u8p("relatório ç.zip")), read_file(file));
    // SIZE answered in binary mode with the right size: no warning.
    EXPECT_TRUE(rec.messages.empty()) << rec.messages.front();
    EXPECT_EQ(rec.reports.size(), 6u);

    // A second upload replaces the file.
    write_file(file, "menor");
    // The recorder is reused and the returned path is not checked here. "menor" is far shorter
    // than the 3 MiB copy, so reading exactly "menor" shows the old file was replaced whole, not
    // overwritten only at its start.
    upload_to_ftp(upload_args(file, rec, "/arquivos/"));
    EXPECT_EQ(read_file(server->root() / "arquivos" / u8p("relatório ç.zip")), "menor");
}

TEST_P(RealFtpServer, StoreCutShortByAReadErrorLeavesNoPartialFile) {
    TempDir tmp;
    fs::path src = tmp / "dados";
    const fs::path big = src / "grande.bin";
    // The file is 5 MiB, well past the point where the reader is set to fail, so part of it
    // reaches the server before the failure.
    write_pattern_file(big, 5 * MiB);
    write_file(src / "z" / "depois.txt", "depois");
    // The reason names the file in the form it was opened with (the extended-length form on Windows).
    const std::string reason = FileSystemError(EIO, _long(big).string()).what();

    // Folder mode: the file is skipped, its partial copy removed, and the session goes on.
    UploadRecorder rec;
    auto args = upload_args(src, rec, "/pasta");
    // failing_reader replaces the local reader for grande.bin with 2 MiB + 100. The other file in
    // the tree is read as usual.
    args.read_local = failing_reader("grande.bin", 2 * MiB + 100);
    // In folder mode a skipped file does not fail the upload, and the remote folder is still
    // returned.
    EXPECT_EQ(upload_to_ftp(args), "/pasta") << server->log();
    EXPECT_FALSE(fs::exists(server->root() / "pasta" / "grande.bin"));
    EXPECT_EQ(read_file(server->root() / "pasta" / "z" / "depois.txt"), "depois");
    // The message shows the path as given (big.string()), while the reason inside it carries the
    // form the file was opened with.
    EXPECT_THAT(rec.messages, testing::Contains("Arquivo ignorado (FTP): " + big.string() + " (" + reason +
                                                "; cópia parcial removida do servidor)"));
    EXPECT_THAT(rec.messages, testing::Contains("FTP concluído com 1 arquivo(s) ignorado(s)."));

    // One-file mode: the upload fails with the same note.
    UploadRecorder one;
    auto single = upload_args(big, one, "/unico");
    // One-file mode fails at MiB rather than at 2 MiB + 100.
    single.read_local = failing_reader("grande.bin", MiB);
    const std::string expected = reason + "; cópia parcial removida do servidor";
    // If no BackupError is thrown, failure stays empty and the comparison below fails the test
    // instead of aborting it.
    std::string failure;
    try {
        upload_to_ftp(single);
    } catch (const BackupError& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, expected);
    // ElementsAre demands exactly one message: the failure note, with no separate skip message.
    EXPECT_THAT(one.messages, testing::ElementsAre("FTP falhou ao enviar: " + big.string() + " (" + expected + ")"));
    EXPECT_FALSE(fs::exists(server->root() / "unico" / "grande.bin"));
}

TEST_P(RealFtpServer, ConnectionTestCreatesAndEntersTheBaseFolder) {
    // The surrounding spaces are trimmed, while the inner space and the quotation marks are kept,
    // and a leading slash is added: " a/b c/\"q\" " becomes "/a/b c/\"q\"". Each level of the path
    // is created on the server.
    EXPECT_EQ(test_ftp_connection(test_args(" a/b c/\"q\" ")), "/a/b c/\"q\"");
#ifdef _WIN32
    // A Windows program cannot name a folder with a quotation mark; its parent is checked instead.
    EXPECT_TRUE(fs::is_directory(server->root() / "a" / "b c"));
#else
    EXPECT_TRUE(fs::is_directory(server->root() / "a" / "b c" / "\"q\""));
#endif
    // An empty base folder means the server's root, "/".
    EXPECT_EQ(test_ftp_connection(test_args("")), "/");
}

TEST_P(RealFtpServer, ConnectionTestFailsWhereTheFolderCannotBeMade) {
    // A plain file named "arquivo" at the root makes "/arquivo/sub" impossible to create.
    write_file(server->root() / "arquivo", "x");
    std::string failure;
    try {
        test_ftp_connection(test_args("/arquivo/sub"));
    } catch (const FtpError& e) {
        failure = e.what();
        EXPECT_EQ(e.reply_code(), 550);
    }
    // The error text begins with the server's reply code. An empty failure, meaning nothing was
    // thrown, also fails here.
    EXPECT_THAT(failure, testing::StartsWith("550 "));
    // The folder must not exist under any name: the failing MKD must have changed nothing.
    EXPECT_FALSE(fs::exists(server->root() / "arquivo" / "sub"));
}

TEST_P(RealFtpServer, WrongPasswordIsRefusedWithTheServersReply) {
    auto args = test_args("/");
    args.ftp_pass = "senha errada";
    std::string failure;
    try {
        test_ftp_connection(args);
    } catch (const FtpError& e) {
        failure = e.what();
    }
    EXPECT_THAT(failure, testing::StartsWith("530 "));
    // The wrong password must not appear in the error text, only the server's 530 reply.
    EXPECT_THAT(failure, Not(HasSubstr("senha errada")));
}

TEST_P(RealFtpServer, CliTestAndUpload) {
    const std::string cli = tavorel::test::cli_path();
    const std::string port = std::to_string(server->port());
    // The password reaches the CLI through the environment, never through argv.
    const std::map<std::string, std::string> env = {{"TAVOREL_FTP_PASSWORD", server->password()}};

    auto ok = tavorel::test::run_command(
        with_tls({cli, "ftp-test", "--host", server->host(), "--port", port, "--user", server->user(), "--remote-dir",
                  "cli"}),
        env);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    // The CLI prints the current folder after creating and entering "cli", as "/cli".
    EXPECT_EQ(ok.out, "FTP OK (dir atual: /cli)\n");

    // Here no --remote-dir is given, and the environment carries the wrong password.
    auto bad = tavorel::test::run_command(
        with_tls({cli, "ftp-test", "--host", server->host(), "--port", port, "--user", server->user()}),
        {{"TAVOREL_FTP_PASSWORD", "senha errada"}});
    // A refused login exits with 1 and reports on standard output, with the server's 530 reply
    // after "FTP falhou: ".
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.out, testing::StartsWith("FTP falhou: 530 "));
    // Both output streams are searched, so the password is caught wherever it might be printed.
    EXPECT_THAT(bad.out + bad.err, Not(HasSubstr("senha errada")));

    TempDir tmp;
    write_file(tmp / "src" / "d" / "a.txt", "abc");
    auto up = tavorel::test::run_command(with_tls({cli, "ftp-upload", "--path", (tmp / "src").string(), "--host",
                                                   server->host(), "--port", port, "--user", server->user(),
                                                   "--remote-dir", "cli"}),
                                         env);
    EXPECT_EQ(up.exit_code, 0) << up.err;
    // For a folder upload the CLI prints only the remote folder it stored into.
    EXPECT_EQ(up.out, "/cli\n");
    EXPECT_EQ(read_file(server->root() / "cli" / "d" / "a.txt"), "abc");
    EXPECT_THAT(up.out + up.err, Not(HasSubstr(server->password())));
}

namespace {

// A server that still holds a complete copy of every target from an earlier run: pyftpdlib and
// proftpd write a store straight to its name; proftpd with HiddenStores writes to a hidden name
// and renames at the end. Each test uses a folder of its own, since under wine every test shares
// the one server of the Linux side.
class ServerWithPreviousCopy : public RealFtpServer {
protected:
    void SetUp() override {
        // This duplicates the base fixture's parameter parsing rather than calling
        // RealFtpServer::SetUp, because "proftpd-hidden" needs a server started with its own
        // configuration.
        const bool proftpd = GetParam().rfind("proftpd", 0) == 0;
        // Only pyftpdlib_unavailable is asked for the pyftpdlib case; this suite's parameters
        // include no pyftpdlib over TLS.
        std::string why = proftpd ? tavorel::test::proftpd_unavailable() : tavorel::test::pyftpdlib_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        // tls is set only after the skip check. "proftpd-hidden" has no "-tls" suffix, so it runs
        // in clear text.
        tls = ends_with(GetParam(), "-tls");
        if (tls)
            start_tls_server(proftpd);
        else if (GetParam() == "proftpd-hidden")
            server = tavorel::test::start_proftpd("HiddenStores on");
        else
            server = proftpd ? tavorel::test::start_proftpd() : tavorel::test::start_pyftpdlib();
    }

    // Uploads `source` into `remote_dir` through `port` with `cut` called once the first block
    // has gone out; returns the failure the upload must end with.
    std::string upload_cut_short(const fs::path& source, const std::string& remote_dir, int port,
                                 const std::function<void()>& cut) {
        UploadRecorder rec;
        auto args = upload_args(source, rec, remote_dir);
        // The port is replaced by the relay's, so the control connection runs through something
        // the test can break.
        args.ftp_port = port;
        // A 5-second timeout bounds how long the upload can wait on a connection that no longer
        // answers.
        args.timeout = std::chrono::milliseconds(5000);
        // This replaces the recorder's progress callback. cut runs on every report that names a
        // current file, not on the others.
        args.on_progress = [&](const ProgressInfo& p) {
            if (!p.current_file.empty()) cut();
        };
        try {
            upload_to_ftp(args);
        } catch (const BackupError& e) {
            return e.what();
        }
        // Reached only when the upload returned normally. The failure is non-fatal, and the empty
        // string lets the caller's own check fail too.
        ADD_FAILURE() << "the upload was not cut short";
        return {};
    }
};

// Every name in a folder on the server's disk, sorted, hidden ones included.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(tavorel::platform::utf8_text(entry.path().filename()));
    // Sorting removes any dependence on the directory's own order. std::string compares bytes as
    // unsigned, so "novo.txt" (0x6E) sorts before "ç.bin" (0xC3).
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_P(ServerWithPreviousCopy, CancelMidFileKeepsThePreviousCopyAndLeavesNoTemporary) {
    TempDir tmp;
    const fs::path remote = server->root() / "bk-cancel";
    // The remote copies are written straight onto the server's disk before any upload.
    write_file(remote / "a.zip", "cópia anterior completa");
    write_file(remote / "sub" / "x.bin", "x anterior");
    write_pattern_file(tmp / "a.zip", 3 * MiB);
    write_pattern_file(tmp / "tree" / "sub" / "x.bin", 3 * MiB);

    // A single event serves both uploads, so it is cleared at the start of each loop. Otherwise
    // the second upload would start already cancelled.
    CancelEvent cancel;
    // The first source runs one-file mode, the second folder mode, with the same cancel path for
    // both.
    for (const fs::path& source : {tmp / "a.zip", tmp / "tree"}) {
        cancel.clear();
        UploadRecorder rec;
        auto args = upload_args(source, rec, "/bk-cancel");
        args.cancel_event = cancel;
        args.on_progress = [&](const ProgressInfo& p) {
            if (!p.current_file.empty()) cancel.set();
        };
        std::string failure;
        try {
            upload_to_ftp(args);
        } catch (const BackupError& e) {
            failure = e.what();
        }
        // Cancelling gives exactly this message, in both modes.
        EXPECT_EQ(failure, "Backup cancelado (FTP).") << source;
    }
    EXPECT_TRUE(fs::exists(remote / "a.zip") && read_file(remote / "a.zip") == "cópia anterior completa")
        << server->log();
    EXPECT_TRUE(fs::exists(remote / "sub" / "x.bin") && read_file(remote / "sub" / "x.bin") == "x anterior");
    // An exact listing of names shows that no temporary or hidden upload name was left beside the
    // kept copies.
    EXPECT_THAT(names_in(remote), testing::ElementsAre("a.zip", "sub"));
    EXPECT_THAT(names_in(remote / "sub"), testing::ElementsAre("x.bin"));
}

TEST_P(ServerWithPreviousCopy, ConnectionCutMidFileKeepsThePreviousCopyAndTheNextRunReplacesIt) {
    TempDir tmp;
    const fs::path remote = server->root() / "bk-cut";
    write_file(remote / "a.zip", "cópia anterior completa");
    const fs::path file = tmp / "a.zip";
    // At 8 MiB the transfer is still running when the relay is cut.
    write_pattern_file(file, 8 * MiB);

    {
        // The relay forwards to the server's control port. The block ends its lifetime before the
        // server's disk is checked.
        tavorel::test::FtpControlRelay relay(server->port());
        std::string failure = upload_cut_short(file, "/bk-cut", relay.port(), [&] { relay.cut(); });
        // Any non-empty failure is accepted, since how a cut shows up depends on the server and
        // platform.
        EXPECT_THAT(failure, Not(testing::IsEmpty()));
    }
    // The server may take a moment to notice the broken session and close its files.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The old content must survive the broken store unchanged.
    EXPECT_TRUE(read_file(remote / "a.zip") == "cópia anterior completa") << server->log();

    // The next run replaces the copy and takes any temporary the cut left behind with it.
    UploadRecorder rec;
    EXPECT_EQ(upload_to_ftp(upload_args(file, rec, "/bk-cut")), "/bk-cut/a.zip");
    EXPECT_TRUE(read_file(remote / "a.zip") == read_file(file));
    // Only a.zip remains, so no hidden or partial name from the cut run is left.
    EXPECT_THAT(names_in(remote), testing::ElementsAre("a.zip"));
    // The streamed front() is evaluated only when the expectation fails, that is when messages
    // holds at least one element.
    EXPECT_TRUE(rec.messages.empty()) << rec.messages.front();
}

TEST_P(ServerWithPreviousCopy, UploadOverThePreviousCopiesReplacesThem) {
    TempDir tmp;
    const fs::path remote = server->root() / "bk-replace";
    // The old text is longer than "novo a", so an exact read shows the file was truncated, not
    // overwritten only at its start.
    write_file(remote / "a.txt", "antigo a, mais longo que o novo");
    write_file(remote / "d" / u8p("ç.bin"), "antigo");
    const fs::path src = tmp / "src";
    write_file(src / "a.txt", "novo a");
    write_pattern_file(src / "d" / u8p("ç.bin"), MiB + 3);
    // An empty new file must be created on the server alongside the replaced ones.
    write_file(src / "d" / "novo.txt", "");
    UploadRecorder rec;
    EXPECT_EQ(upload_to_ftp(upload_args(src, rec, "/bk-replace")), "/bk-replace");
    EXPECT_EQ(read_file(remote / "a.txt"), "novo a");
    EXPECT_TRUE(read_file(remote / "d" / u8p("ç.bin")) == read_file(src / "d" / u8p("ç.bin")));
    EXPECT_THAT(names_in(remote), testing::ElementsAre("a.txt", "d"));
    // The byte order puts "novo.txt" before "ç.bin", as names_in sorts unsigned bytes.
    EXPECT_THAT(names_in(remote / "d"), testing::ElementsAre("novo.txt", "ç.bin"));
    EXPECT_TRUE(rec.messages.empty()) << rec.messages.front();
}

namespace {

// Gives each parameter a test name: "-" becomes "_", so "proftpd-tls" gives "proftpd_tls", and
// "proftpd-hidden" gets the readable "proftpd_HiddenStores".
std::string server_test_name(const testing::TestParamInfo<std::string>& info) {
    if (info.param == "proftpd-hidden") return "proftpd_HiddenStores";
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Servers, ServerWithPreviousCopy,
                         testing::Values("pyftpdlib", "proftpd", "proftpd-hidden", "proftpd-tls"), server_test_name);

// Accounts that may store but neither rename nor delete.
TEST(UploadOnlyFtpServer, GetsEveryFileStoredDirectlyWithOneLogLine) {
#ifdef _WIN32
    // On Windows the pyftpdlib case is always skipped, while the proftpd case still depends on its
    // own availability.
    const std::string pyftpdlib_why = "the Linux side serves pyftpdlib with every permission";
#else
    const std::string pyftpdlib_why = tavorel::test::pyftpdlib_unavailable();
#endif
    // Each case holds a display name, a factory that starts a restricted server, and the reason it
    // is unavailable (empty when it can run).
    struct Case {
        std::string name;
        std::function<std::unique_ptr<FtpServerProcess>()> start;
        std::string unavailable;
    } cases[] = {
        {"pyftpdlib", [] { return tavorel::test::start_pyftpdlib("elrmw"); }, pyftpdlib_why},
        {"proftpd", [] { return tavorel::test::start_proftpd("<Limit RNFR RNTO DELE>\n  DenyAll\n</Limit>"); },
         tavorel::test::proftpd_unavailable()},
    };
    // An unavailable case is reported and passed over, not skipped through gtest. A skip would end
    // the whole test and take the other server's case with it.
    for (const auto& c : cases) {
        if (!c.unavailable.empty()) {
            std::cout << "skipped for " << c.name << ": " << c.unavailable << "\n";
            continue;
        }
        auto server = c.start();
        TempDir tmp;
        const fs::path src = tmp / "src";
        write_file(src / "a.txt", "a");
        write_pattern_file(src / "d" / "b.bin", MiB + 5);
        UploadRecorder rec;
        // ftp_tls is left at its default, so both restricted servers run in clear text.
        EXPECT_EQ(upload_to_ftp({.source_path = src,
                                 .ftp_host = server->host(),
                                 .ftp_port = server->port(),
                                 .ftp_user = server->user(),
                                 .ftp_pass = server->password(),
                                 .ftp_remote_dir = "/up",
                                 .on_progress = rec.on_progress(),
                                 .on_message = rec.on_message()}),
                  "/up")
            << c.name << "\n"
            << server->log();
        const fs::path up = server->root() / "up";
        EXPECT_TRUE(fs::exists(up / "a.txt") && read_file(up / "a.txt") == "a") << c.name;
        EXPECT_TRUE(fs::exists(up / "d" / "b.bin") && read_file(up / "d" / "b.bin") == read_file(src / "d" / "b.bin"))
            << c.name;
        // Exactly one message for the whole run, however many files are stored directly.
        EXPECT_THAT(rec.messages,
                    testing::ElementsAre("Servidor FTP não permite renomear: envio direto, sem nome temporário."))
            << c.name;
    }
}

// Four runs: both servers, each in clear text and over TLS.
INSTANTIATE_TEST_SUITE_P(Servers, RealFtpServer,
                         testing::Values("pyftpdlib", "proftpd", "pyftpdlib-tls", "proftpd-tls"), server_test_name);
