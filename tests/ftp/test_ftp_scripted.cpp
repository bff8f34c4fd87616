// The FTP client and operations against a scripted server: exact command sequences and the
// failures real servers will not produce on demand.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/long_path.h"
#include "backup_app/ftp/ftp_safe_store.h"
#include "ftp_test_helpers.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::ftp;
using namespace tavorel::core;
using tavorel::test::read_file;
using tavorel::test::ScriptedFtpServer;
using tavorel::test::TempDir;
using tavorel::test::UploadRecorder;
using tavorel::test::write_file;
using tavorel::test::write_pattern_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

// One mebibyte, 1,048,576 bytes. File sizes and the byte offsets where the failing reader breaks
// are counted in it. The progress expectations further down assume the upload sends data in blocks
// of this size.
constexpr std::int64_t MiB = 1024 * 1024;
// The time limit for the silent-server cases. It is well below the 4-second bound they check, so a
// limit that is not enforced shows up as a slow failure.
constexpr std::chrono::milliseconds SHORT_LIMIT{400};

// Drops the USER and PASS commands so that expected sequences list only what follows the login.
// `rfind(prefix, 0) == 0` is a prefix test. The argument is taken by value, so its strings can be
// moved out.
std::vector<std::string> without_login(std::vector<std::string> commands) {
    std::vector<std::string> out;
    for (auto& c : commands)
        if (c.rfind("USER ", 0) != 0 && c.rfind("PASS ", 0) != 0) out.push_back(std::move(c));
    return out;
}

// Arguments for an upload to the loopback scripted server with fixed credentials and a 5-second
// limit. Progress and message callbacks go to the recorder, so each test can inspect `rec.reports`
// and `rec.messages` afterwards.
UploadToFtpArgs upload_args(const ScriptedFtpServer& server, const fs::path& source, UploadRecorder& rec,
                            const std::string& remote_dir = "/") {
    return {.source_path = source,
            .ftp_host = "127.0.0.1",
            .ftp_port = server.port(),
            .ftp_user = "u",
            .ftp_pass = "pw",
            .ftp_remote_dir = remote_dir,
            .on_progress = rec.on_progress(),
            .on_message = rec.on_message(),
            .timeout = std::chrono::milliseconds(5000)};
}

// Arguments for `test_ftp_connection` against the scripted server, with the same credentials and
// 5-second limit as `upload_args`.
TestFtpConnectionArgs test_args(const ScriptedFtpServer& server, const std::string& remote_dir = "/") {
    return {.ftp_host = "127.0.0.1",
            .ftp_port = server.port(),
            .ftp_user = "u",
            .ftp_pass = "pw",
            .ftp_remote_dir = remote_dir,
            .timeout = std::chrono::milliseconds(5000)};
}

// A path's text as the upload writes it in commands and log lines.
std::string utf8(const fs::path& path) {
    // `u8string` gives UTF-8 whatever the platform's narrow encoding is, where `string()` might
    // not. Copying the `char8_t` units into a `std::string` keeps the bytes unchanged.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Runs `fn` and returns the `what()` text of any `std::exception` it throws. If nothing is thrown
// it returns the sentinel "(no failure)", which tests compare against or map to "". Exceptions not
// derived from `std::exception` pass through.
template <class Fn>
std::string failure_of(Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace

// The name is the text between the first quote and its matching closing quote, with each doubled
// quote read as one. For example, `"/a ""b"" c"` gives `/a "b" c`. A reply with no quote, an
// unclosed quote, or a code other than 257 yields an empty name.
TEST(FtpReplies, PwdNameIsTheQuotedTextWithDoubledQuotesReadAsOne) {
    struct Case {
        int code;
        std::string line;
        std::string expected;
    } cases[] = {
        {257, "257 \"/backups\" is the current directory", "/backups"},
        {257, "257 \"/a \"\"b\"\" c\" ok", "/a \"b\" c"},
        {257, "257 \"/relatório ç\"", "/relatório ç"},
        {257, "257 no quoted name here", ""},
        {257, "257 \"/never closed", ""},
        {250, "250 \"/x\"", ""},
    };
    // The reply is given as a code plus its list of lines; the streamed line labels whichever case
    // fails.
    for (const auto& c : cases) EXPECT_EQ(parse_pwd_reply({c.code, {c.line}}), c.expected) << c.line;
}

// Surrounding whitespace is trimmed, and an empty or all-whitespace value becomes "/". A missing
// leading slash is added, a trailing slash is kept, and backslashes are left as they are, so
// "\\bk\\x" becomes "/\\bk\\x".
TEST(FtpBaseFolder, IsTrimmedRootedAndOtherwiseKept) {
    EXPECT_EQ(_base_remote(""), "/");
    EXPECT_EQ(_base_remote("   \t"), "/");
    EXPECT_EQ(_base_remote("backups"), "/backups");
    EXPECT_EQ(_base_remote("  /backups/ "), "/backups/");
    EXPECT_EQ(_base_remote("\\bk\\x"), "/\\bk\\x");
}

TEST(FtpMkdirs, SendsEveryCumulativePrefixAndIgnoresFailures) {
    ScriptedFtpServer server;
    // Every MKD is refused as if the folder existed. The expected list shows `_ftp_mkdirs` goes on
    // to the next prefix regardless of the reply.
    server.replies["MKD"] = "550 Exists.\r\n";
    FtpSession session = _ftp_connect("127.0.0.1", server.port(), "u", "pw");
    FtpClient& ftp = session.client();
    // Backslash counts as a separator here, and the empty segment between the doubled slashes is
    // dropped. That leaves three cumulative prefixes: /backups, /backups/daily, /backups/daily/x.
    _ftp_mkdirs(ftp, "backups\\daily//x");
    // Neither "/" nor "" contributes any command to the expected list.
    _ftp_mkdirs(ftp, "/");
    _ftp_mkdirs(ftp, "");
    // Dot segments are not resolved: "." and ".." are sent as ordinary folder names.
    _ftp_mkdirs(ftp, "./..");
    EXPECT_THAT(without_login(server.commands()),
                ElementsAre("MKD /backups", "MKD /backups/daily", "MKD /backups/daily/x", "MKD /.", "MKD /./.."));
}

TEST(FtpConnect, ReadsMultiLineRepliesToTheirLastLine) {
    ScriptedFtpServer server;
    // A line inside a multi-line reply that begins with another code does not end it.
    server.greeting = "220-Welcome\r\n230 not the end\r\n220-still the greeting\r\n220 Ready.\r\n";
    // Here the quoted name is on the final line of a multi-line PWD reply.
    server.replies["PWD"] = "257-Current folder follows\r\n257 \"/home/x\" is current.\r\n";
    EXPECT_EQ(test_ftp_connection(test_args(server, "/home/x")), "/home/x");
    // Here the name is on the first line and the final line has no quote. The same folder is
    // expected, so the whole reply reaches the PWD parser and not just its last line.
    server.replies["PWD"] = "257-\"/home/x\" is current\r\n257 End.\r\n";
    EXPECT_EQ(test_ftp_connection(test_args(server, "/home/x")), "/home/x");
    // A successful connection test ends the session with QUIT.
    EXPECT_THAT(server.commands(), testing::Contains("QUIT"));
}

TEST(FtpConnect, EmptyUserLogsInAsAnonymous) {
    ScriptedFtpServer server;
    auto args = test_args(server);
    // An empty user and an empty password. The first two commands sent must be the anonymous
    // login.
    args.ftp_user = "";
    args.ftp_pass = "";
    test_ftp_connection(args);
    std::vector<std::string> commands = server.commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "USER anonymous");
    EXPECT_EQ(commands[1], "PASS anonymous@");
}

TEST(FtpConnect, RefusedLoginFailsWithTheReplyLineAndNoQuit) {
    ScriptedFtpServer server;
    // The PASS command is refused. This server is shared by both the connection test and the
    // upload below, so the QUIT check at the end covers both.
    server.replies["PASS"] = "530 Login incorrect.\r\n";
    auto args = test_args(server);
    args.ftp_pass = "segredo-123";
    // The failure text is the reply line exactly, without its CRLF.
    EXPECT_EQ(failure_of([&] { test_ftp_connection(args); }), "530 Login incorrect.");

    UploadRecorder rec;
    TempDir tmp;
    write_file(tmp / "a.txt", "x");
    auto up = upload_args(server, tmp / "a.txt", rec);
    up.ftp_pass = "segredo-123";
    // The upload path must fail the same way as the connection test.
    std::string failure = failure_of([&] { upload_to_ftp(up); });
    EXPECT_EQ(failure, "530 Login incorrect.");
    // After a refused login neither path sends QUIT.
    EXPECT_THAT(server.commands(), Not(testing::Contains("QUIT")));
    // The password never appears in any message line.
    for (const auto& line : rec.messages) EXPECT_THAT(line, Not(HasSubstr("segredo-123")));
}

TEST(FtpConnect, PasswordOrUserWithLineBreakIsNeverSent) {
    ScriptedFtpServer server;
    auto args = test_args(server);
    // The CRLF would turn the rest of the password into a second command if it were written to the
    // control connection.
    args.ftp_pass = "abc\r\nDELE important.txt";
    std::string failure = failure_of([&] { test_ftp_connection(args); });
    // The failure mentions the line break but repeats neither the password nor the injected
    // command.
    EXPECT_THAT(failure, HasSubstr("quebra de linha"));
    EXPECT_THAT(failure, Not(HasSubstr("abc")));
    EXPECT_THAT(failure, Not(HasSubstr("DELE")));
    // Nothing containing the injected command reached the server, so the check happens before the
    // credential is sent.
    for (const auto& c : server.commands()) EXPECT_THAT(c, Not(HasSubstr("DELE")));
}

TEST(FtpConnect, NetworkFailuresHaveClearMessages) {
    // A port with nothing listening, so the connect is refused and the message must name
    // host:port.
    int closed_port = tavorel::test::free_tcp_port();
    EXPECT_THAT(failure_of([&] { _ftp_connect("127.0.0.1", closed_port, "u", "pw"); }),
                HasSubstr("Não foi possível conectar ao servidor FTP 127.0.0.1:" + std::to_string(closed_port)));
    // The .invalid top-level domain is reserved and never resolves, so this exercises the
    // name-resolution failure message.
    EXPECT_THAT(failure_of([&] { _ftp_connect("nome-que-nao-existe.invalid", 21, "u", "pw"); }),
                HasSubstr("Não foi possível resolver o nome do servidor FTP nome-que-nao-existe.invalid"));
}

TEST(FtpConnect, WorksOverIpv6AndByHostName) {
    // The scripted server on the IPv6 loopback, reached by the literal "::1".
    ScriptedFtpServer v6(true);
    auto args = test_args(v6, "/x");
    args.ftp_host = "::1";
    // The result is the folder from the PWD reply ("/" from the scripted server), not the
    // requested "/x".
    EXPECT_EQ(test_ftp_connection(args), "/");

    ScriptedFtpServer v4;
    args = test_args(v4, "/x");
    // "localhost" is a name to resolve, not a literal address.
    args.ftp_host = "localhost";
    EXPECT_EQ(test_ftp_connection(args), "/");
}

TEST(FtpConnectionTest, FailsWithTheServersReplyToCwdAndStillQuits) {
    ScriptedFtpServer server;
    // The reply text includes the base path exactly as `_base_remote` leaves it, with its
    // backslashes.
    server.replies["CWD"] = "550 /\\bk\\x: No such directory.\r\n";
    EXPECT_EQ(failure_of([&] { test_ftp_connection(test_args(server, "\\bk\\x")); }),
              "550 /\\bk\\x: No such directory.");
    // The MKD chain (split on backslash) comes before CWD of the unsplit path. Unlike a refused
    // login, a refused CWD still ends with QUIT.
    EXPECT_THAT(without_login(server.commands()), ElementsAre("MKD /bk", "MKD /bk/x", "CWD /\\bk\\x", "QUIT"));
}

TEST(FtpConnectionTest, ServerThatStopsAnsweringHitsTheLimit) {
    // Each case makes the server silent at a different point: before the greeting, after CWD,
    // after PASS. Each copy of the verb is a `std::string`, so the comparisons below are string
    // comparisons.
    for (const std::string verb : {"greeting", "CWD", "PASS"}) {
        ScriptedFtpServer server;
        if (verb == "greeting")
            server.greeting = "";
        else
            server.replies[verb] = "<silent>";
        auto args = test_args(server);
        args.timeout = SHORT_LIMIT;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { test_ftp_connection(args); }),
                  "Tempo esgotado aguardando a resposta do servidor (FTP).")
            << verb;
        // The 400 ms limit must end the wait long before 4 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << verb;
    }
}

// The failure for a reply over either cap; the caps themselves come from the message text, 1000
// lines or 64 KiB.
const std::string REPLY_TOO_LONG = "Resposta do servidor FTP longa demais (mais de 1000 linhas ou 64 KiB).";

TEST(FtpLimits, OneReplyIsCappedInLinesAndInBytes) {
    // Builds a greeting of exactly `count` lines: the opening 220- line, `count - 2` copies of
    // `middle`, then the closing line. So `lines(1000, ...)` has 1000 lines.
    auto lines = [](int count, const std::string& middle) {
        std::string text = "220-Bem-vindo\r\n";
        for (int i = 2; i < count; ++i) text += middle;
        return text + "220 Pronto.\r\n";
    };
    struct Case {
        std::string name;
        std::string greeting;
        std::string endless;
        std::string expected;
    } cases[] = {
        {"1000 lines", lines(1000, "linha\r\n"), "", "/"},
        {"1001 lines", lines(1001, "linha\r\n"), "", REPLY_TOO_LONG},
        {"63 lines of 1 KiB", lines(65, std::string(1022, 'x') + "\r\n"), "", "/"},
        {"64 lines of 1 KiB", lines(66, std::string(1022, 'x') + "\r\n"), "", REPLY_TOO_LONG},
        {"endless lines", "220-Bem-vindo\r\n", "220-mais uma linha\r\n", REPLY_TOO_LONG},
        {"endless line", "220-Bem-vindo", "x", REPLY_TOO_LONG},
    };
    for (const auto& c : cases) {
        ScriptedFtpServer server;
        server.greeting = c.greeting;
        server.endless_after_greeting = c.endless;
        auto start = std::chrono::steady_clock::now();
        std::string outcome;
        std::string failure = failure_of([&] { outcome = test_ftp_connection(test_args(server)); });
        // An empty outcome means the call threw, so the failure text is compared instead. A
        // success returns the root folder "/".
        EXPECT_EQ(outcome.empty() ? failure : outcome, c.expected) << c.name;
        // Refused once the limit is reached, not when the 5-second wait runs out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    }
}

TEST(FtpLimits, DribbledReplyFailsAtTheLimitForTheWholeReply) {
    ScriptedFtpServer server;
    // If the time limit restarted with every byte the reply would never time out. This case
    // expects failure close to the 1-second limit, so the limit covers the whole reply.
    server.greeting_byte_delay = std::chrono::milliseconds(150);  // 25 bytes: almost 4 s in all
    auto args = test_args(server);
    args.timeout = std::chrono::milliseconds(1000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { test_ftp_connection(args); }), "Tempo esgotado aguardando a resposta do servidor (FTP).");
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows the client waited for its limit rather than giving up early.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(FtpLimits, ConnectingSharesOneLimitAcrossAllAddresses) {
    // A port where a connect attempt never completes.
    tavorel::test::HangingPort hanging;
    const FtpAddress silent = resolve_ftp_host("127.0.0.1", hanging.port()).at(0);
    // The injected resolver returns the same silent address three times. If each attempt had its
    // own 600 ms the connect would take 1.8 s; one deadline for all attempts ends it within 1.1 s.
    FtpClient ftp(std::chrono::milliseconds(600),
                  [silent](const std::string&, int) { return std::vector<FtpAddress>(3, silent); });
    auto start = std::chrono::steady_clock::now();
    // The name in the failure is the one passed to `connect`, not the resolved address.
    EXPECT_EQ(failure_of([&] { ftp.connect("silencioso.example", hanging.port()); }),
              "Tempo esgotado ao conectar ao servidor FTP silencioso.example:" + std::to_string(hanging.port()) + ".");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));  // not 3 x 600 ms
}

TEST(FtpLimits, SlowNameResolutionIsAbandonedAtTheLimit) {
    // A resolver that blocks for 3 seconds. `connect` must give up at the 300 ms limit, without
    // waiting for it to return.
    FtpClient ftp(std::chrono::milliseconds(300), [](const std::string&, int) -> std::vector<FtpAddress> {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return {};
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { ftp.connect("lento.example", 21); }),
              "Tempo esgotado ao resolver o nome do servidor FTP lento.example.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(FtpUpload, StoreCutShortByAReadErrorIsAbortedAndOnlyItsTemporaryDeleted) {
    struct Case {
        std::string dele_reply;
        std::string note;
    } cases[] = {
        {"", "; cópia parcial removida do servidor"},
        {"550 Permission denied.\r\n", "; não foi possível remover a cópia parcial do servidor: 550 Permission denied."},
    };
    TempDir tmp;
    fs::path src = tmp / "src";
    const fs::path big = src / "big.bin";
    // Three mebibytes, so the failing read after MiB + 1 bytes lands in the second block.
    write_pattern_file(big, 3 * MiB);
    write_file(src / "z" / "after.txt", "after");
    for (const auto& c : cases) {
        ScriptedFtpServer server;
        if (!c.dele_reply.empty()) server.replies["DELE"] = c.dele_reply;
        UploadRecorder rec;
        auto args = upload_args(server, src, rec);
        // Reading big.bin locally fails after MiB + 1 bytes. The expected message carries the
        // `FileSystemError` text for EIO.
        args.read_local = tavorel::test::failing_reader("big.bin", MiB + 1);
        // A file that cannot be read is skipped; the folder upload still succeeds and returns the
        // base folder.
        EXPECT_EQ(upload_to_ftp(args), "/");

        // The reason names the file in the form it was opened with (the extended-length form on Windows).
        EXPECT_THAT(rec.messages, testing::Contains("Arquivo ignorado (FTP): " + big.string() + " (" +
                                                    FileSystemError(EIO, _long(big).string()).what() + c.note + ")"));
        std::vector<std::string> commands = without_login(server.commands());
        auto stor = std::find(commands.begin(), commands.end(), "TYPE I");
        // Ensures at least five commands follow, so taking `stor + 5` stays inside the vector.
        ASSERT_GE(std::distance(stor, commands.end()), 5) << c.note;
        EXPECT_THAT(std::vector<std::string>(stor, stor + 5),
                    ElementsAre("TYPE I", "EPSV", "STOR .tavorel-part-big.bin", "ABOR", "DELE .tavorel-part-big.bin"));
        for (const auto& command : commands) EXPECT_NE(command, "DELE big.bin");
        auto stores = server.stores();
        // Three stores: the probe store, big.bin, and after.txt.
        ASSERT_EQ(stores.size(), 3u);  // the empty store that tries the renames, big.bin, after.txt
        // The server saw a broken transfer, not the end of the file.
        if (!tavorel::test::running_under_wine()) {
            EXPECT_TRUE(stores[1].reset);
        }
        EXPECT_FALSE(stores[2].reset);
        // The partial temporary remains on the server only when its DELE was refused.
        EXPECT_EQ(server.stored().count(".tavorel-part-big.bin"), c.dele_reply.empty() ? 0u : 1u);
        EXPECT_EQ(server.stored().count("big.bin"), 0u);
        // after.txt was still stored, so the session went on after the aborted store.
        EXPECT_EQ(server.stored().at("z/after.txt"), "after");  // the session goes on
    }
}

// Files put into the login folder would be where the user never looks for them: a base folder
// that cannot be entered ends the upload, in both modes, with the server's reply and nothing stored.
TEST(FtpUpload, CwdFailureFailsTheUploadWithTheServersReply) {
    TempDir tmp;
    write_file(tmp / "a.zip", "zip bytes");
    write_file(tmp / "tree" / "x.txt", "x");
    // One single-file source and one folder source; both must fail the same way.
    for (const fs::path& source : {tmp / "a.zip", tmp / "tree"}) {
        ScriptedFtpServer server;
        server.replies["CWD"] = "550 /backups: Permission denied.\r\n";
        UploadRecorder rec;
        EXPECT_EQ(failure_of([&] { upload_to_ftp(upload_args(server, source, rec, "backups")); }),
                  "550 /backups: Permission denied.")
            << source;
        // Only the MKD chain for the base, the refused CWD, and QUIT are sent. Neither mode starts
        // the rename-probe store.
        EXPECT_THAT(without_login(server.commands()), ElementsAre("MKD /backups", "CWD /backups", "QUIT")) << source;
        EXPECT_TRUE(server.stored().empty()) << source;
    }
}

TEST(FtpUpload, FolderTreeSendsTheMkdChainBeforeEveryStor) {
    ScriptedFtpServer server;
    TempDir tmp;
    fs::path src = tmp / "src";
    write_file(src / "top.txt", "top");
    for (const char* name : {"f1", "f2", "f3"}) write_file(src / "a" / "b" / name, std::string("data ") + name);
    write_file(src / "c" / "empty", "");
    UploadRecorder rec;
    // The return value is the base folder, rooted by `_base_remote`.
    EXPECT_EQ(upload_to_ftp(upload_args(server, src, rec, "bk/daily")), "/bk/daily");

    // The base MKD chain and CWD come first. The per-file expectations are then derived from the
    // walk order of `list_files`, so the file order is not written out by hand.
    std::vector<std::string> expected = {"MKD /bk", "MKD /bk/daily", "CWD /bk/daily"};
    bool first = true;
    for (const fs::path& file : list_files(src)) {
        std::string rel = file.lexically_relative(src).generic_string();
        // For every file in a subfolder, the whole chain is sent again: the base prefixes, then
        // the file's own folder prefixes. Files at the top level get no MKD.
        if (rel.find('/') != std::string::npos) {
            expected.insert(expected.end(), {"MKD /bk", "MKD /bk/daily"});
            if (rel.rfind("a/", 0) == 0) expected.insert(expected.end(), {"MKD /bk/daily/a", "MKD /bk/daily/a/b"});
            if (rel.rfind("c/", 0) == 0) expected.push_back("MKD /bk/daily/c");
        }
        // For "a/b/f1", `rfind` gives 3, so `slash` is 4 and `part` is "a/b/.tavorel-part-f1". For
        // "top.txt", `npos + 1` wraps to 0, which gives ".tavorel-part-top.txt".
        const std::size_t slash = rel.rfind('/') + 1;  // 0 without a folder part
        const std::string part = rel.substr(0, slash) + ".tavorel-part-" + rel.substr(slash);
        if (first) expected.insert(expected.end(), {"EPSV", "STOR " + part, "RNFR " + part, "RNTO " + part});
        first = false;
        // Each file is stored under its temporary name and its size asked there, then renamed to
        // its relative path.
        expected.insert(expected.end(),
                        {"TYPE I", "EPSV", "STOR " + part, "SIZE " + part, "RNFR " + part, "RNTO " + rel});
    }
    expected.push_back("QUIT");
    EXPECT_EQ(without_login(server.commands()), expected);

    auto stored = server.stored();
    // Five files are stored, the zero-byte c/empty included. No temporary names are left.
    EXPECT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored.at("top.txt"), "top");
    EXPECT_EQ(stored.at("a/b/f2"), "data f2");
    EXPECT_EQ(stored.at("c/empty"), "");
    EXPECT_TRUE(rec.messages.empty());
    ASSERT_FALSE(rec.reports.empty());
    // The last report counts every file as done out of the total.
    EXPECT_EQ(rec.reports.back().files_done, 5);
    EXPECT_EQ(rec.reports.back().files_total, 5);
}

TEST(FtpUpload, PassiveFallbackConnectsToTheControlPeerWhateverPasvNames) {
    ScriptedFtpServer server;
    // EPSV is refused, so data connections must fall back to PASV.
    server.replies["EPSV"] = "502 EPSV not implemented.\r\n";
    server.pasv_address = "127,0,0,2";  // nothing listens there
    TempDir tmp;
    write_file(tmp / "src" / "one.txt", "1");
    write_file(tmp / "src" / "two.txt", "22");
    UploadRecorder rec;
    upload_to_ftp(upload_args(server, tmp / "src", rec));
    // The empty store that tries the renames, then the two files.
    EXPECT_EQ(server.data_connections(), 3);
    EXPECT_EQ(server.stored().at("two.txt"), "22");
    std::vector<std::string> commands = server.commands();
    // After one refusal the client never asks EPSV again; each of the three data connections uses
    // PASV.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "EPSV"), 1);  // refused once, not asked again
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASV"), 3);
    EXPECT_TRUE(rec.messages.empty());
}

// The size the server reports for the temporary name, asked before the rename, decides whether
// the new copy may take the place of the previous one ("old" here). A server that does not know
// SIZE is trusted, with one line, and the upload tells it went unconfirmed.
TEST(FtpSizeCheck, OneFileTakesItsNameOnlyWithTheSizeSent) {
    const std::string part = ".tavorel-part-f.zip";
    const std::string removed = "; cópia enviada removida do servidor";
    struct Case {
        std::string size_reply;
        std::string failure;
        std::vector<std::string> messages;
        // Set true only when SIZE matched; a server that cannot answer SIZE gives a success with
        // this false.
        bool size_confirmed = false;  // what upload_to_ftp_checked tells of a store that took its name
    } cases[] = {
        {"213 5\r\n", "", {}, true},
        {"213 3\r\n", "Tamanho FTP diferente (3 != 5)" + removed, {}},
        {"213 50\r\n", "Tamanho FTP diferente (50 != 5)" + removed, {}},
        {"550 Could not get file size.\r\n",
         "O servidor FTP não confirmou o tamanho: 550 Could not get file size." + removed,
         {}},
        {"450 Busy.\r\n", "O servidor FTP não confirmou o tamanho: 450 Busy." + removed, {}},
        {"500 Unknown command.\r\n", "", {FTP_NO_SIZE_LINE}, false},
        {"502 Not implemented.\r\n", "", {FTP_NO_SIZE_LINE}, false},
        {"213 \r\n", "", {FTP_NO_SIZE_LINE}, false},
    };
    TempDir tmp;
    const fs::path file = tmp / "f.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size_reply);
        ScriptedFtpServer server;
        // The first SIZE is the first upload's, answered normally by "". The second goes to the
        // upload under test. The probe stores send no SIZE, so they do not use up a turn.
        server.replies_in_turn["SIZE"] = {"", c.size_reply};  // the first upload's is answered truly
        write_file(file, "old");
        UploadRecorder first;
        upload_to_ftp(upload_args(server, file, first));
        // Counts the first upload's commands so they can be cut off and only the second upload's
        // are examined.
        const std::size_t before = server.commands().size();

        write_file(file, "12345");
        UploadRecorder rec;
        std::optional<UploadResult> result;
        std::string failure = failure_of([&] { result = upload_to_ftp_checked(upload_args(server, file, rec)); });
        EXPECT_EQ(failure == "(no failure)" ? "" : failure, c.failure);
        std::vector<std::string> after = server.commands();
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
        // Finds the last STOR of the temporary name. `base()` of the reverse iterator points just
        // past it, so the subrange starts at the command after the STOR.
        auto stor = std::find(after.rbegin(), after.rend(), "STOR " + part).base();
        // If the STOR were missing, the reverse search would give `rend()`, whose `base()` is
        // `begin()`. So this asserts the STOR was found.
        ASSERT_NE(stor, after.begin());
        if (c.failure.empty()) {
            EXPECT_EQ(rec.messages, c.messages);
            // On success the size is asked under the temporary name, then it is renamed over f.zip
            // and the session quits.
            EXPECT_EQ(std::vector<std::string>(stor, after.end()),
                      (std::vector<std::string>{"SIZE " + part, "RNFR " + part, "RNTO f.zip", "QUIT"}));
            EXPECT_EQ(server.stored().at("f.zip"), "12345");
            ASSERT_TRUE(result);
            EXPECT_EQ(result->remote_path, "/f.zip");
            EXPECT_EQ(result->size_confirmed, c.size_confirmed);
        } else {
            // A one-file failure is reported as one "FTP falhou ao enviar" line with the file path
            // and the failure text.
            EXPECT_THAT(rec.messages, ElementsAre("FTP falhou ao enviar: " + file.string() + " (" + failure + ")"));
            // On failure no rename happens: the temporary is deleted and the previous "old" copy
            // is the only file held.
            EXPECT_EQ(std::vector<std::string>(stor, after.end()),
                      (std::vector<std::string>{"SIZE " + part, "DELE " + part, "QUIT"}));
            EXPECT_THAT(server.stored(), ElementsAre(testing::Pair("f.zip", "old")));
        }
    }
}

// Stored directly (the server renames nothing), the file is checked under its own name, and the
// failure says that the previous copy is already gone.
TEST(FtpSizeCheck, DirectStoreIsCheckedUnderItsOwnName) {
    ScriptedFtpServer server;
    // Only the probe's RNFR is refused. That makes the upload store directly under the final name.
    server.replies_in_turn["RNFR"] = {"550 Permission denied.\r\n"};
    // The server reports 2 bytes for the 5-byte file.
    server.replies["SIZE"] = "213 2\r\n";
    TempDir tmp;
    write_file(tmp / "f.zip", "12345");
    UploadRecorder rec;
    EXPECT_EQ(failure_of([&] { upload_to_ftp(upload_args(server, tmp / "f.zip", rec)); }),
              "Tamanho FTP diferente (2 != 5); envio direto: a cópia anterior no servidor já foi substituída");
    std::vector<std::string> commands = server.commands();
    // SIZE is asked under the final name right after STOR; no DELE follows.
    EXPECT_THAT(std::vector<std::string>(commands.end() - 3, commands.end()),
                ElementsAre("STOR f.zip", "SIZE f.zip", "QUIT"));
}

// In a folder, a file whose size does not match is skipped and its temporary removed; the others
// go on. A server without SIZE gets it asked once and one line for the whole upload.
TEST(FtpSizeCheck, FolderSkipsAFileOfAnotherSizeAndAsksAServerWithoutSizeOnce) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_file(src / "one.txt", "111");
    write_file(src / "sub" / "two.txt", "22");
    // The walk order decides which file the scripted SIZE reply hits.
    const std::vector<fs::path> files = list_files(src);
    ASSERT_EQ(files.size(), 2u);
    const std::string second = files[1].lexically_relative(src).generic_string();
    {
        ScriptedFtpServer server;
        // Only the first SIZE, that of files[0], gets 1. files[1] gets the normal answer and is
        // stored.
        server.replies_in_turn["SIZE"] = {"213 1\r\n"};
        UploadRecorder rec;
        EXPECT_EQ(upload_to_ftp(upload_args(server, src, rec)), "/");
        EXPECT_THAT(server.stored(), ElementsAre(testing::Pair(second, read_file(files[1]))));
        // The skip line names files[0] and its local size, with the temporary-removed note. Then
        // come the summary, the examples header, and the skipped path.
        EXPECT_THAT(rec.messages,
                    ElementsAre("Arquivo ignorado (FTP): " + files[0].string() + " (Tamanho FTP diferente (1 != " +
                                    std::to_string(fs::file_size(files[0])) + "); cópia enviada removida do servidor)",
                                "FTP concluído com 1 arquivo(s) ignorado(s).", "Exemplos (até 20):",
                                files[0].string()));
        // Only the one stored file counts as done.
        EXPECT_EQ(rec.reports.back().files_done, 1);
    }
    {
        ScriptedFtpServer server;
        // Every SIZE gets 502, which counts as a server without SIZE. Both files are still stored.
        server.replies["SIZE"] = "502 Command not implemented.\r\n";
        UploadRecorder rec;
        EXPECT_EQ(upload_to_ftp(upload_args(server, src, rec)), "/");
        EXPECT_EQ(server.stored().size(), 2u);
        EXPECT_THAT(rec.messages, ElementsAre(FTP_NO_SIZE_LINE));
        std::vector<std::string> commands = server.commands();
        // SIZE is asked only for the first file; after the 502 it is not sent again, and one line
        // covers the whole upload.
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& c) { return c.rfind("SIZE ", 0) == 0; }),
                  1);
    }
}

// A folder upload skips the files the server refuses one by one, but a server that took none of
// them (a file of another size counts as not taken) fails the upload with its last answer. Files
// that could not be read here are no answer of the server.
TEST(FtpUpload, ServerThatAcceptsNoFileFailsTheUpload) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_file(src / "a.txt", "aaa");
    write_file(src / "b" / "c.txt", "ccc");
    write_file(src / "b" / "d" / "e.txt", "eee");
    const std::vector<fs::path> files = list_files(src);  // the order of the stores
    ASSERT_EQ(files.size(), 3u);
    struct Case {
        std::string name;
        std::map<std::string, std::string> replies;
        std::map<std::string, std::vector<std::string>> in_turn;
        // The index in `files` whose local read fails, or -1.
        int unreadable;  // which file cannot be read here, -1 for none
        std::string failure;
        std::size_t stored;
    } cases[] = {
        {"553 on every STOR",
         {{"STOR", "553 Could not create file.\r\n"}},
         {},
         -1,
         "O servidor FTP não aceitou nenhum arquivo: 553 Could not create file.",
         0},
        {"a refusal, then a file of another size, then one unreadable here",
         {},
         {{"STOR", {"", "553 Could not create file.\r\n"}}, {"SIZE", {"213 1\r\n"}}},
         2,
         "O servidor FTP não aceitou nenhum arquivo: Tamanho FTP diferente (1 != 3)",
         0},
        {"one refused, the others taken", {}, {{"STOR", {"", "553 Could not create file.\r\n"}}}, -1, "", 2},
        {"nothing refused, one unreadable here", {}, {}, 0, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer server;
        server.replies = c.replies;
        server.replies_in_turn = c.in_turn;
        UploadRecorder rec;
        auto args = upload_args(server, src, rec);
        if (c.unreadable >= 0)
            args.read_local =
                tavorel::test::failing_reader(files[static_cast<std::size_t>(c.unreadable)].filename(), 0);
        std::string failure = failure_of([&] { upload_to_ftp(args); });
        EXPECT_EQ(failure == "(no failure)" ? "" : failure, c.failure);
        std::size_t stored = 0;
        // Temporary names left on the server are not counted as stored files.
        for (const auto& [name, bytes] : server.stored())
            if (name.find(".tavorel-part-") == std::string::npos) ++stored;
        EXPECT_EQ(stored, c.stored);
        const auto skips = std::count_if(rec.messages.begin(), rec.messages.end(), [](const std::string& line) {
            return line.rfind("Arquivo ignorado (FTP): ", 0) == 0;
        });
        // Every file not stored gets one skip line, even when the upload fails as a whole.
        EXPECT_EQ(static_cast<std::size_t>(skips), 3 - c.stored);
        // A failed upload sends no summary.
        EXPECT_EQ(std::count_if(rec.messages.begin(), rec.messages.end(),
                                [](const std::string& line) { return line.rfind("FTP concluído com", 0) == 0; }),
                  c.failure.empty() ? 1 : 0);
        // Every case ends the session with QUIT, the failed ones included.
        EXPECT_EQ(server.commands().back(), "QUIT");
    }
}

// A pinned certificate means TLS even where the TLS switch is off: a server that knows no TLS is
// asked for it and refuses, and neither the user nor the password ever goes out in clear text.
TEST(FtpConnect, PinnedFingerprintNeverLogsInInClear) {
    TempDir tmp;
    write_file(tmp / "a.zip", "zip");
    // Sixty-four hex digits, the length of a SHA-256 fingerprint written in hex.
    const std::string pin(64, 'a');
    const std::string refused = "O servidor FTP recusou o TLS (AUTH TLS): 502 Command not implemented.";
    {
        ScriptedFtpServer server;
        UploadRecorder rec;
        auto args = upload_args(server, tmp / "a.zip", rec);
        // TLS is switched off here, but the fingerprint alone forces AUTH TLS.
        args.ftp_tls = false;
        args.ftp_tls_fingerprint = pin;
        EXPECT_EQ(failure_of([&] { upload_to_ftp(args); }), refused);
        // AUTH TLS is the only command sent. There is no USER, no PASS, and no QUIT after the
        // refusal.
        EXPECT_THAT(server.commands(), ElementsAre("AUTH TLS"));
    }
    {
        ScriptedFtpServer server;
        auto args = test_args(server);
        args.ftp_tls = false;
        args.ftp_tls_fingerprint = pin;
        EXPECT_EQ(failure_of([&] { test_ftp_connection(args); }), refused);
        EXPECT_THAT(server.commands(), ElementsAre("AUTH TLS"));
    }
}

// Writing to a connection the server has reset raises SIGPIPE on POSIX; the upload must survive it
// with the signal's default action (which would end the program) in force. Windows has no such signal.
struct DefaultSigpipe {
#ifdef _WIN32
    DefaultSigpipe() {}
#else
    // `std::signal` returns the handler that was in force. It is kept so the destructor can
    // restore it once the test's `DefaultSigpipe` object goes out of scope.
    DefaultSigpipe() { previous = std::signal(SIGPIPE, SIG_DFL); }
    ~DefaultSigpipe() { std::signal(SIGPIPE, previous); }
    // The handler to restore; it exists only on POSIX.
    void (*previous)(int);
#endif
};

TEST(FtpUpload, ConnectionDroppedMidTransferFailsTheSingleFileAndKeepsThePreviousCopy) {
    ScriptedFtpServer server;
    // Keeps SIGPIPE at its default action, which would end the test run, for as long as this test
    // runs.
    DefaultSigpipe sigpipe_kills;
    // The server drops the data connection after one mebibyte. The first upload's small file stays
    // under that.
    server.drop_after_bytes = MiB;
    TempDir tmp;
    fs::path file = tmp / "big.zip";
    write_file(file, "previous");
    UploadRecorder first;
    // Puts "previous" on the server under f.zip's final name, so there is an old copy to protect.
    upload_to_ftp(upload_args(server, file, first));
    write_pattern_file(file, 8 * MiB);
    UploadRecorder rec;
    std::string failure = failure_of([&] { upload_to_ftp(upload_args(server, file, rec)); });
    EXPECT_NE(failure, "(no failure)");
    // The only message is the single failure line.
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0], "FTP falhou ao enviar: " + file.string() + " (" + failure + ")");
    // The dropped store never reached a rename, so the previous copy keeps its final name.
    EXPECT_EQ(server.stored().at("big.zip"), "previous");
    // The last store went out under the temporary name, not the final one.
    EXPECT_EQ(server.stores().back().name, ".tavorel-part-big.zip");
}

TEST(FtpUpload, ConnectionDroppedInFolderModeEndsTheUpload) {
    ScriptedFtpServer server;
    DefaultSigpipe sigpipe_kills;
    server.drop_after_bytes = MiB;
    TempDir tmp;
    fs::path src = tmp / "src";
    write_pattern_file(src / "big.bin", 8 * MiB);
    write_file(src / "sub" / "small.txt", "small");
    UploadRecorder rec;
    std::string failure = failure_of([&] { upload_to_ftp(upload_args(server, src, rec)); });
    EXPECT_NE(failure, "(no failure)");
    // A dropped connection is not reported as the server refusing every file; the upload fails
    // with the connection error itself.
    EXPECT_THAT(failure, Not(HasSubstr("não aceitou")));
    // There is no skip line and no summary, just one failure line for big.bin. This relies on
    // big.bin coming before sub/small.txt in the walk.
    EXPECT_THAT(rec.messages,
                ElementsAre("FTP falhou ao enviar: " + (src / "big.bin").string() + " (" + failure + ")"));
    // The upload ends at the drop, so small.txt is never sent.
    for (const auto& c : server.commands()) EXPECT_THAT(c, Not(HasSubstr("small.txt")));
    EXPECT_EQ(rec.reports.back().files_done, 0);
}

TEST(FtpUpload, CancelledOneFileStopsAfterItsFirstBlock) {
    ScriptedFtpServer server;
    TempDir tmp;
    fs::path file = tmp / "big.zip";
    write_pattern_file(file, 3 * MiB);
    UploadRecorder rec;
    auto args = upload_args(server, file, rec);
    // Cancelled before the upload starts. The rename probe still runs and one block of the file is
    // sent before the cancel takes effect.
    args.cancel_event.set();
    EXPECT_EQ(failure_of([&] { upload_to_ftp(args); }), "Backup cancelado (FTP).");
    EXPECT_THAT(rec.messages, ElementsAre("FTP falhou ao enviar: " + file.string() + " (Backup cancelado (FTP).)"));
    // One block went out (the reset may discard part of it before the server reads it); then the
    // store was aborted and the partial file deleted.
    auto stores = server.stores();
    // Two stores: the empty probe, then the cancelled file.
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_LE(stores[1].bytes, static_cast<std::size_t>(MiB));
    if (!tavorel::test::running_under_wine()) {
        EXPECT_TRUE(stores[1].reset);
    }
    EXPECT_TRUE(server.stored().empty());
    // The probe sequence follows CWD directly. Then come the file's store, ABOR, and DELE of the
    // temporary name.
    EXPECT_THAT(without_login(server.commands()),
                ElementsAre("CWD /", "EPSV", "STOR .tavorel-part-big.zip", "RNFR .tavorel-part-big.zip",
                            "RNTO .tavorel-part-big.zip", "TYPE I", "EPSV", "STOR .tavorel-part-big.zip", "ABOR",
                            "DELE .tavorel-part-big.zip", "QUIT"));
    // Only the opening report is made; it names no file.
    ASSERT_EQ(rec.reports.size(), 1u);  // the opening report only: no block step, no closing report
    EXPECT_EQ(rec.reports[0].current_file, "");
}

TEST(FtpUpload, ZeroByteFileIsStoredEvenWithTheFlagSet) {
    ScriptedFtpServer server;
    TempDir tmp;
    write_file(tmp / "empty.zip", "");
    UploadRecorder rec;
    auto args = upload_args(server, tmp / "empty.zip", rec, "/bk/");
    // A zero-byte file has no block to cut short, so even with the cancel already set it is stored
    // and renamed.
    args.cancel_event.set();
    // The trailing slash of "/bk/" does not produce a doubled slash in the returned remote path.
    EXPECT_EQ(upload_to_ftp(args), "/bk/empty.zip");
    EXPECT_EQ(server.stored().at("empty.zip"), "");
    // The size is still checked under the temporary name.
    EXPECT_THAT(server.commands(), testing::Contains("SIZE .tavorel-part-empty.zip"));
    EXPECT_TRUE(rec.messages.empty());
    // Two reports: the opening one and the closing one.
    EXPECT_EQ(rec.reports.size(), 2u);
}

TEST(FtpUpload, CancellingDuringTheLastFileOfAFolderIsNoSkip) {
    ScriptedFtpServer server;
    TempDir tmp;
    fs::path src = tmp / "src";
    write_pattern_file(src / "only.bin", 3 * MiB);
    UploadRecorder rec;
    auto args = upload_args(server, src, rec);
    // The callback sets a copy of the event. The test relies on that copy sharing its flag with
    // `args.cancel_event`.
    CancelEvent cancel = args.cancel_event;
    // Replaces the recorder's callback, so it pushes each report itself to keep `rec.reports`
    // filled.
    args.on_progress = [&](const ProgressInfo& p) {
        rec.reports.push_back(p);
        // Cancels on the first report that names a file, which is during the only file's transfer.
        if (!p.current_file.empty()) cancel.set();
    };
    EXPECT_EQ(failure_of([&] { upload_to_ftp(args); }), "Backup cancelado (FTP).");
    // A cancel during the last file of a folder adds no skip line and no summary.
    EXPECT_TRUE(rec.messages.empty());
    auto stores = server.stores();
    ASSERT_EQ(stores.size(), 2u);
    // At most two mebibytes went out before the abort.
    EXPECT_LE(stores[1].bytes, static_cast<std::size_t>(2 * MiB));
    if (!tavorel::test::running_under_wine()) {
        EXPECT_TRUE(stores[1].reset);
    }
    EXPECT_TRUE(server.stored().empty());
    // The last report names the cancelled file by its full local path.
    EXPECT_EQ(rec.reports.back().current_file, (src / "only.bin").string());
    EXPECT_THAT(server.commands(), testing::IsSupersetOf({"ABOR", "DELE .tavorel-part-only.bin"}));
    EXPECT_EQ(server.commands().back(), "QUIT");
}

TEST(FtpUpload, ReportsAtTheMomentsOfEachMode) {
    TempDir tmp;
    {
        ScriptedFtpServer server;
        write_pattern_file(tmp / "one" / "a.zip", 3 * MiB);
        UploadRecorder rec;
        upload_to_ftp(upload_args(server, tmp / "one" / "a.zip", rec));
        // One-file mode names the file by its bare file name. The reports are the opening one,
        // three block steps of 1 MiB each, and the closing one.
        EXPECT_THAT(rec.current_files(), ElementsAre("", "a.zip", "a.zip", "a.zip", ""));
        for (const auto& r : rec.reports) {
            EXPECT_EQ(r.files_done, 0);
            EXPECT_EQ(r.files_total, 1);
            EXPECT_EQ(r.total_bytes, 3 * MiB);
        }
        // After the second block, 2 of 3 MiB are sent, which is 66.67 percent.
        EXPECT_NEAR(rec.reports[2].percent, 66.67, 0.01);
        // The opening report has no ETA yet; one exists after data has moved.
        EXPECT_FALSE(rec.reports[0].eta_seconds.has_value());
        EXPECT_TRUE(rec.reports[2].eta_seconds.has_value());
    }
    {
        ScriptedFtpServer server;
        fs::path src = tmp / "tree";
        write_pattern_file(src / "x.bin", MiB + 10);
        UploadRecorder rec;
        upload_to_ftp(upload_args(server, src, rec));
        const std::string x = (src / "x.bin").string();
        // Folder mode names the file by its full local path.
        EXPECT_THAT(rec.current_files(), ElementsAre("", x, x, x, ""));
        // MiB + 10 bytes give two block steps (1 MiB, then 10 bytes). The count step that sets
        // `files_done` to 1 comes after them.
        EXPECT_EQ(rec.reports[2].files_done, 0);  // block steps come before the file counts
        EXPECT_EQ(rec.reports[3].files_done, 1);
        EXPECT_EQ(rec.reports[3].transferred_bytes, MiB + 10);
    }
    {
        ScriptedFtpServer server;
        TempDir empty;
        UploadRecorder rec;
        // A whitespace-only remote folder means "/". An empty source folder succeeds with nothing
        // stored.
        EXPECT_EQ(upload_to_ftp(upload_args(server, empty.path(), rec, "  ")), "/");
        EXPECT_THAT(rec.current_files(), ElementsAre("", ""));
        // With no files there is no probe store and no MKD, just CWD and QUIT.
        EXPECT_THAT(without_login(server.commands()), ElementsAre("CWD /", "QUIT"));
    }
}

TEST(FtpUpload, NameWithLineBreakIsSkippedInFolderModeAndNeverSent) {
#ifdef _WIN32
    // `GTEST_SKIP` returns from the test body, so nothing below runs on Windows.
    GTEST_SKIP() << "a Windows file name cannot hold CR or LF";
#endif
    ScriptedFtpServer server;
    TempDir tmp;
    fs::path src = tmp / "src";
    write_file(src / "ok.txt", "ok");
    // The CRLF in the name would start a second command if the name were sent.
    fs::path bad = src / "bad\r\nDELE ok.txt";
    write_file(bad, "bad");
    UploadRecorder rec;
    upload_to_ftp(upload_args(server, src, rec));
    // Only ok.txt is stored. The bad name is skipped and counted in the summary.
    EXPECT_EQ(server.stored().size(), 1u);
    EXPECT_EQ(server.stored().at("ok.txt"), "ok");
    for (const auto& c : server.commands()) EXPECT_THAT(c, Not(HasSubstr("DELE"))) << c;
    EXPECT_THAT(rec.messages, testing::Contains("Arquivo ignorado (FTP): " + bad.string() + " (" +
                                                FTP_LINE_BREAK_REASON + ")"));
    EXPECT_THAT(rec.messages, testing::Contains("FTP concluído com 1 arquivo(s) ignorado(s)."));
}

TEST(FtpUpload, NameWithLineBreakFailsTheOneFileUpload) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file name cannot hold CR or LF";
#endif
    ScriptedFtpServer server;
    TempDir tmp;
    fs::path bad = tmp / "a\nb.zip";
    write_file(bad, "x");
    UploadRecorder rec;
    // In one-file mode the line-break reason itself is the failure.
    EXPECT_EQ(failure_of([&] { upload_to_ftp(upload_args(server, bad, rec)); }), FTP_LINE_BREAK_REASON);
    EXPECT_THAT(rec.messages,
                ElementsAre("FTP falhou ao enviar: " + bad.string() + " (" + FTP_LINE_BREAK_REASON + ")"));
    // The name is rejected before the rename probe: after CWD only QUIT follows.
    EXPECT_THAT(without_login(server.commands()), ElementsAre("CWD /", "QUIT"));
}

TEST(FtpUpload, MissingOrUnreadableSourceFailsInsteadOfUploadingNothing) {
    ScriptedFtpServer server;
    TempDir tmp;
    UploadRecorder rec;
    // The failure names the missing source path.
    EXPECT_EQ(failure_of([&] { upload_to_ftp(upload_args(server, tmp / "gone", rec)); }),
              "A pasta de origem não existe: " + (tmp / "gone").string());
    // The session ends with QUIT, so the source is checked after connecting.
    EXPECT_EQ(server.commands().back(), "QUIT");
}

// A line that ends in the system's reason in parentheses: POSIX's text exactly, Windows' as it comes.
auto with_reason(const std::string& head, [[maybe_unused]] const std::string& posix_reason) {
#ifdef _WIN32
    // The system's reason text on Windows is not fixed here, so only the shape of the line is
    // checked.
    return testing::AllOf(testing::StartsWith(head + " ("), testing::EndsWith(")"));
#else
    // On POSIX the whole line must match, reason included.
    return testing::Eq(head + " (" + posix_reason + ")");
#endif
}

TEST(FtpUpload, UnlistableFoldersAreReported) {
    TAVOREL_REQUIRE_PERMISSIONS();
    ScriptedFtpServer server;
    TempDir tmp;
    fs::path src = tmp / "src";
    write_file(src / "ok.txt", "ok");
    write_file(src / "locked" / "hidden.txt", "h");
    {
        // Makes the subfolder unlistable until the end of this block.
        tavorel::test::Unreadable locked(src / "locked");
        UploadRecorder rec;
        // The unlistable subfolder is skipped, the upload succeeds, and only ok.txt is stored.
        EXPECT_EQ(upload_to_ftp(upload_args(server, src, rec)), "/");
        EXPECT_EQ(server.stored().size(), 1u);
        // The skip line names the folder itself, since its files could not be listed.
        EXPECT_THAT(rec.messages, testing::Contains(with_reason("Arquivo ignorado (FTP): " + utf8(src / "locked"),
                                                                "Permission denied")));
        EXPECT_THAT(rec.messages, testing::Contains("FTP concluído com 1 arquivo(s) ignorado(s)."));
    }
    {
        // With the source folder itself unlistable, the whole upload fails instead of storing
        // nothing.
        tavorel::test::Unreadable root(src);
        UploadRecorder rec;
        EXPECT_THAT(failure_of([&] { upload_to_ftp(upload_args(server, src, rec)); }),
                    with_reason("Não foi possível ler a pasta de origem: " + utf8(src), "Permission denied"));
    }
}

TEST(FtpUpload, NonAsciiNamesTravelAsUtf8) {
    TempDir tmp;
    {
        ScriptedFtpServer server;
        const fs::path file = tmp / fs::path(u8"relatório ç.zip");
        write_file(file, "zip");
        UploadRecorder rec;
        // The returned remote path and the stored name keep the non-ASCII characters as UTF-8.
        EXPECT_EQ(upload_to_ftp(upload_args(server, file, rec, "backups")), "/backups/relatório ç.zip");
        EXPECT_EQ(server.stored().at("relatório ç.zip"), "zip");
        EXPECT_THAT(server.commands(), testing::Contains("SIZE .tavorel-part-relatório ç.zip"));
    }
    {
        ScriptedFtpServer server;
        const fs::path src = tmp / "src";
        write_file(src / fs::path(u8"pasta ñ") / fs::path(u8"é.txt"), "e");
        const fs::path failing = src / fs::path(u8"ação.bin");
        write_pattern_file(failing, 2 * MiB);
        UploadRecorder rec;
        auto args = upload_args(server, src, rec);
        // This file's read fails after one mebibyte, so it is skipped while the other file goes
        // on.
        args.read_local = tavorel::test::failing_reader(u8"ação.bin", MiB);
        upload_to_ftp(args);
        EXPECT_EQ(server.stored().at("pasta ñ/é.txt"), "e");
        // The MKD for the non-ASCII folder goes out in UTF-8.
        EXPECT_THAT(server.commands(), testing::Contains("MKD /pasta ñ"));
        ASSERT_FALSE(rec.messages.empty());
        // The first message is the skip line for the failing file, with its path written as UTF-8.
        EXPECT_THAT(rec.messages[0], testing::StartsWith("Arquivo ignorado (FTP): " + utf8(failing) + " ("));
    }
}

// One-file uploads of f.zip over a copy stored by an earlier upload, on servers that rename in
// different ways: the commands of the second upload after its store, and what the server holds.
TEST(FtpSafeStore, PutsTheNewCopyInPlaceOnlyAfterTheStoreAndKeepsTheOldOneOtherwise) {
    const std::string part = ".tavorel-part-f.zip";
    const std::string aside = ".tavorel-old-f.zip";
    struct Case {
        std::string name;
        // Whether this server's RNTO onto an existing name replaces it, or refuses it.
        bool rename_replaces;
        // RNTO and RNFR answers in turn, those of the first upload and of the rename tries made
        // before each upload's first store included; "" is the usual answer.
        std::vector<std::string> rnto;
        // RNFR answers in turn, counted the same way as the RNTO ones.
        std::vector<std::string> rnfr;
        // The second upload's commands after its real STOR, up to but not including the final
        // QUIT.
        std::vector<std::string> after_store;
        // What f.zip holds at the end; "" means f.zip is gone and the old copy sits under the
        // aside name.
        std::string stored;
        std::string failure;
    } cases[] = {
        {"rename replaces", true, {}, {}, {"SIZE " + part, "RNFR " + part, "RNTO f.zip"}, "new", ""},
        {"rename refused onto an existing name: the old copy steps aside",
         false,
         {},
         {},
         {"SIZE " + part, "RNFR " + part, "RNTO f.zip", "RNFR f.zip", "RNTO " + aside, "RNFR " + part, "RNTO f.zip",
          "DELE " + aside},
         "new",
         ""},
        {"new copy refused its place: the old one is renamed back",
         false,
         {"", "", "", "", "", "451 Rename failed.\r\n"},
         {},
         {"SIZE " + part, "RNFR " + part, "RNTO f.zip", "RNFR f.zip", "RNTO " + aside, "RNFR " + part, "RNTO f.zip",
          "RNFR " + aside, "RNTO f.zip", "DELE " + part},
         "old",
         "451 Rename failed."},
        {"old copy cannot be renamed back: the failure names where it is",
         false,
         {"", "", "", "", "", "451 Rename failed.\r\n", "451 Rename failed.\r\n"},
         {},
         {"SIZE " + part, "RNFR " + part, "RNTO f.zip", "RNFR f.zip", "RNTO " + aside, "RNFR " + part, "RNTO f.zip",
          "RNFR " + aside, "RNTO f.zip", "DELE " + part},
         "",
         "451 Rename failed.; a cópia anterior ficou no servidor como " + aside},
        {"rename refused, and no copy there to set aside",
         true,
         {"", "", "", "553 Not allowed.\r\n"},
         {"", "", "", "", "550 No such file.\r\n"},
         {"SIZE " + part, "RNFR " + part, "RNTO f.zip", "RNFR f.zip", "RNTO " + aside, "DELE " + part},
         "old",
         "553 Not allowed."},
        {"old copy cannot be set aside",
         false,
         {"", "", "", "", "550 Permission denied.\r\n"},
         {},
         {"SIZE " + part, "RNFR " + part, "RNTO f.zip", "RNFR f.zip", "RNTO " + aside, "DELE " + aside,
          "DELE " + part},
         "old",
         "553 File exists."},
    };
    TempDir tmp;
    const fs::path file = tmp / "f.zip";
    for (const auto& c : cases) {
        ScriptedFtpServer server;
        server.rename_replaces = c.rename_replaces;
        server.replies_in_turn["RNTO"] = c.rnto;
        server.replies_in_turn["RNFR"] = c.rnfr;
        write_file(file, "old");
        UploadRecorder first;
        upload_to_ftp(upload_args(server, file, first));
        const std::size_t before = server.commands().size();
        write_file(file, "new");
        UploadRecorder rec;
        std::optional<UploadResult> result;
        std::string failure = failure_of([&] { result = upload_to_ftp_checked(upload_args(server, file, rec)); });
        EXPECT_EQ(failure == "(no failure)" ? "" : failure, c.failure) << c.name;

        std::vector<std::string> commands = server.commands();
        // The first STOR of the temporary name after the first upload is the probe's. Searching
        // again from just past it finds the real store.
        auto stor = std::find(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(), "STOR " + part);
        stor = std::find(stor + 1, commands.end(),
                         "STOR " + part);  // past the empty store that tries the renames
        ASSERT_NE(stor, commands.end()) << c.name;
        // `end() - 1` leaves out the final QUIT.
        EXPECT_EQ(std::vector<std::string>(stor + 1, commands.end() - 1), c.after_store) << c.name;
        auto stored = server.stored();
        // In no case is the temporary name left on the server.
        EXPECT_EQ(stored.count(part), 0u) << c.name;
        if (c.stored.empty()) {
            EXPECT_EQ(stored.count("f.zip"), 0u) << c.name;
            EXPECT_EQ(stored.at(aside), "old") << c.name;
        } else {
            EXPECT_EQ(stored.at("f.zip"), c.stored) << c.name;
            EXPECT_EQ(stored.count(aside), 0u) << c.name;
        }
    }
}

// Servers quote the name a command gave; the user knows the file by its own name, never by the
// temporary one its bytes travel under.
TEST(FtpSafeStore, RefusalsNameTheFileNotItsTemporaryName) {
    TempDir tmp;
    write_file(tmp / "f.zip", "new");
    struct Case {
        std::string verb;
        std::vector<std::string> in_turn;  // the first command of the verb tries the renames
    } cases[] = {
        {"STOR", {"", "552 .tavorel-part-f.zip: Disk quota exceeded.\r\n"}},
        {"SIZE", {"550 /.tavorel-part-f.zip: No such file or directory.\r\n"}},
        {"RNTO", {"", "553 .tavorel-part-f.zip: Operation not permitted.\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        ScriptedFtpServer server;
        server.replies_in_turn[c.verb] = c.in_turn;
        UploadRecorder rec;
        const std::string failure = failure_of([&] { upload_to_ftp(upload_args(server, tmp / "f.zip", rec)); });
        EXPECT_NE(failure, "(no failure)");
        // Together with the next check, this shows the temporary name in the server's reply was
        // replaced by the file's own name, not just kept.
        EXPECT_THAT(failure, testing::HasSubstr("f.zip"));
        EXPECT_THAT(failure, testing::Not(testing::HasSubstr(".tavorel-part-")));
    }
}

TEST(FtpSafeStore, OldCopyLeftAsideByAnEarlierRunMakesWayForTheNextOne) {
    ScriptedFtpServer server;
    server.rename_replaces = false;
    TempDir tmp;
    // A stale aside copy from some earlier run, uploaded to the server along with f.zip.
    write_file(tmp / "left" / ".tavorel-old-f.zip", "stale");
    write_file(tmp / "left" / "f.zip", "old");
    UploadRecorder first;
    upload_to_ftp(upload_args(server, tmp / "left", first));
    const std::size_t before = server.commands().size();
    write_file(tmp / "f.zip", "new");
    UploadRecorder rec;
    upload_to_ftp(upload_args(server, tmp / "f.zip", rec));
    std::vector<std::string> commands = server.commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(before));
    // The old f.zip is set aside even though a stale copy already holds that name.
    EXPECT_THAT(commands, testing::IsSupersetOf({"RNTO .tavorel-old-f.zip", "DELE .tavorel-old-f.zip"}));
    // The RNTO to the aside name is sent twice: first refused because the stale copy holds the
    // name, then sent again after the DELE.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RNTO .tavorel-old-f.zip"), 2);
    // Only the new f.zip remains; neither aside copy is left.
    EXPECT_THAT(server.stored(), ElementsAre(testing::Pair("f.zip", "new")));
    EXPECT_TRUE(rec.messages.empty());
}

TEST(FtpSafeStore, ServerThatRefusesRenamesGetsDirectStoresAndNoDeleteOfAFinalName) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    // One file per folder, so the walk order is fixed.
    write_file(src / "a.txt", "a");
    write_file(src / "d" / "b.txt", "b");
    // Three mebibytes, so the store is still running when the cancel arrives.
    write_pattern_file(src / "d" / "z" / "z.bin", 3 * MiB);
    struct Case {
        std::string name;
        std::string verb;
        std::string refusal;
        // The commands of the rename probe that precede the first real store.
        std::vector<std::string> probe;
        std::string line;
    } cases[] = {
        {"RNFR refused",
         "RNFR",
         "550 Permission denied.\r\n",
         {"EPSV", "STOR .tavorel-part-a.txt", "RNFR .tavorel-part-a.txt", "RNTO .tavorel-part-a.txt",
          "DELE .tavorel-part-a.txt"},
         "Servidor FTP não permite renomear: envio direto, sem nome temporário."},
        {"temporary name refused",
         "STOR",
         "553 Prohibited file name.\r\n",
         {"EPSV", "STOR .tavorel-part-a.txt"},
         "Servidor FTP recusou o nome temporário (553 Prohibited file name.): envio direto, sem "
         "nome temporário."},
    };
    for (const auto& c : cases) {
        ScriptedFtpServer server;
        // Only the first command of the verb, the probe's, gets the refusal.
        server.replies_in_turn[c.verb] = {c.refusal};
        UploadRecorder rec;
        auto args = upload_args(server, src, rec);
        CancelEvent cancel = args.cancel_event;
        args.on_progress = [&](const ProgressInfo& p) {
            // Cancels once a report names z.bin. The callback replaces the recorder's, so
            // `rec.reports` stays empty.
            if (p.current_file == (src / "d" / "z" / "z.bin").string()) cancel.set();
        };
        EXPECT_EQ(failure_of([&] { upload_to_ftp(args); }), "Backup cancelado (FTP).") << c.name;
        std::vector<std::string> expected = {"CWD /"};
        expected.insert(expected.end(), c.probe.begin(), c.probe.end());
        // Direct stores send STOR and SIZE under the final names. The cancelled z.bin store ends
        // in ABOR with no DELE, so no final name is ever deleted.
        expected.insert(expected.end(),
                        {"TYPE I", "EPSV", "STOR a.txt", "SIZE a.txt", "MKD /d", "TYPE I", "EPSV", "STOR d/b.txt",
                         "SIZE d/b.txt", "MKD /d", "MKD /d/z", "TYPE I", "EPSV", "STOR d/z/z.bin", "ABOR", "QUIT"});
        EXPECT_EQ(without_login(server.commands()), expected) << c.name;
        EXPECT_EQ(server.stored().at("a.txt"), "a") << c.name;
        EXPECT_EQ(server.stored().at("d/b.txt"), "b") << c.name;
        // The only message is the line telling why the stores are direct. The cancel adds no skip
        // line.
        EXPECT_THAT(rec.messages, ElementsAre(c.line)) << c.name;
    }
}
