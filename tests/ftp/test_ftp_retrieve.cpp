// Listing, reading and removing on the server: against a scripted server for the exact commands and
// for what real servers will not do on demand (no MLST, DOS listings, a refused REST, data
// connections dropped part-way, thousands of items), and against pyftpdlib and ProFTPD, in clear
// text and in TLS, with what arrives compared byte for byte with the files on the server's disk.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/ftp/ftp_retrieve.h"
#include "backup_app/ftp/ftp_transfer.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"
#include "support/env_guard.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/test_certificates.h"
#else
#include <winsock2.h>
#endif

namespace fs = std::filesystem;
using namespace tavorel::ftp;
using namespace tavorel::core;
using tavorel::test::read_file;
using tavorel::test::ScriptedFtpServer;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using tavorel::test::write_pattern_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

fs::path u8p(const char* text) { return tavorel::platform::path_from_utf8(text); }

// Connects to the scripted server with fixed credentials and a 5-second timeout. Tests read its
// recorded commands afterwards.
FtpSession connect_to(const ScriptedFtpServer& server) {
    return _ftp_connect("127.0.0.1", server.port(), "u", "pw", std::chrono::milliseconds(5000));
}

// Removes the login commands so the expected lists start with what follows login. The trailing
// space in each prefix keeps a command such as "PASV" from matching "PASS ".
std::vector<std::string> without_login(std::vector<std::string> commands) {
    std::vector<std::string> out;
    for (auto& c : commands)
        if (c.rfind("USER ", 0) != 0 && c.rfind("PASS ", 0) != 0) out.push_back(std::move(c));
    return out;
}

// Sorted with unsigned byte order, and converted to UTF-8 to match the UTF-8 literals.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(tavorel::platform::utf8_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// A reset is reported under the socket error code on Windows and under errno elsewhere. The
// failure text is expected to contain the system's wording for whichever code applies.
std::string connection_reset_text() {
#ifdef _WIN32
    return tavorel::platform::system_error_text(WSAECONNRESET);
#else
    return tavorel::platform::system_error_text(ECONNRESET);
#endif
}

// Byte i is (i*131 + i/251) & 0xff. For example, i = 1 gives 131, and i = 251 gives (32881 + 1) &
// 0xff = 114. The i/251 term shifts the sequence so it does not repeat every 256 bytes: i = 256
// gives 1, not 0.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

constexpr const char* FEAT_WITH_MLST = "211-Features:\r\n MDTM\r\n MLST type*;size*;modify*;\r\n SIZE\r\n"
                                       " REST STREAM\r\n UTF8\r\n211 End\r\n";

}  // namespace

TEST(FtpListScripted, WithoutMlstListsWithListAndReadsDosLines) {
    ScriptedFtpServer server;  // refuses FEAT
    // The DOS lines cover a two-digit and a four-digit year, an AM and a PM time, a line that is
    // not a listing, a name with a parent-folder step, and a last line with no \r\n.
    server.listing =
        "12-17-26  06:00AM       <DIR>          backups\r\n"
        "12-17-2026  06:00PM                 1234 cópia 1.zip\r\n"
        "garbage\r\n"
        "12-17-26  18:00  5 ..\\fora.zip\r\n"
        "12-17-26  18:00  7 último sem fim de linha";
    FtpSession session = connect_to(server);
    // FEAT is refused, so no features are known and the listing falls back to LIST.
    EXPECT_TRUE(session->features().empty());
    // The path is sent as given, spaces included.
    const FtpListing listing = session->list("/pasta com espaço");
    // Three items survive: the "garbage" line is unparsed, and "..\\fora.zip" is rejected as an
    // unsafe name.
    ASSERT_EQ(listing.items.size(), 3u);
    EXPECT_EQ(listing.items[0].name, "backups");
    EXPECT_EQ(listing.items[0].kind, FtpItemKind::folder);
    EXPECT_EQ(listing.items[1].name, "cópia 1.zip");
    EXPECT_EQ(listing.items[1].size, 1234);
    EXPECT_EQ(listing.items[1].modify, std::nullopt);
    // The hint is 12-17-2026 06:00PM taken as UTC. 2026-01-01 is 1767225600, plus 350 days
    // (30,240,000) plus 18 hours (64,800) gives 1797530400. modify stays empty because a DOS line
    // gives no exact time.
    EXPECT_EQ(listing.items[1].modify_hint, 1797530400);
    EXPECT_EQ(listing.items[2].name, "último sem fim de linha");
    EXPECT_EQ(listing.unparsed_lines, 1u);
    EXPECT_EQ(listing.unsafe_names, 1u);
    // FEAT is asked once per connection; the connection goes on after the listing.
    EXPECT_EQ(session->list("").items.size(), 3u);
    EXPECT_EQ(session->pwd(), "/");
    // The empty path sends a bare LIST, and each listing opens its own data connection with EPSV.
    EXPECT_THAT(without_login(server.commands()),
                ElementsAre("FEAT", "EPSV", "LIST /pasta com espaço", "EPSV", "LIST", "PWD"));
}

TEST(FtpListScripted, WithMlstUsesMlsdAndTurnsUtf8On) {
    ScriptedFtpServer server;
    server.replies["FEAT"] = FEAT_WITH_MLST;
    // The "cdir" line for the folder itself is not an item. "a b.zip" appears as both a file and a
    // folder, so neither copy is kept and the conflict is counted once.
    server.listing =
        "type=cdir;modify=20260102030405; /b\r\n"
        "type=file;size=10;modify=20260102030405; a b.zip\r\n"
        "type=dir;modify=20260102030405; a b.zip\r\n"
        "type=file;size=3;modify=20260102030405; c.zip\r\n";
    // UTF8 is offered in the FEAT reply, so OPTS UTF8 ON is sent right after FEAT.
    FtpSession session = connect_to(server);
    const auto& features = session->features();
    for (const char* name : {"MLST", "MDTM", "SIZE", "REST", "REST STREAM", "UTF8"})
        EXPECT_TRUE(features.count(name)) << name;
    const FtpListing listing = session->list("/b");
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(listing.items[0].name, "c.zip");
    // 20260102030405 read as UTC is 2026-01-02 03:04:05, which is 1767323045.
    EXPECT_EQ(listing.items[0].modify, 1767323045);
    EXPECT_EQ(listing.conflicting_names, 1u);
    // OPTS refused (the scripted server knows no OPTS) is no failure.
    EXPECT_THAT(without_login(server.commands()), ElementsAre("FEAT", "OPTS UTF8 ON", "EPSV", "MLSD /b"));
}

TEST(FtpListScripted, ThousandsOfItemsAndAnOverlongLine) {
    ScriptedFtpServer server;
    server.replies["FEAT"] = FEAT_WITH_MLST;
    for (int i = 0; i < 5000; ++i)
        server.listing += "type=file;size=" + std::to_string(i) + "; backup " + std::to_string(i) + ".zip\r\n";
    // This line exceeds FTP_MAX_LISTING_LINE by 10 bytes. It is counted as unparsed, and reading
    // resumes at the next line.
    server.listing += "type=file;size=1; " + std::string(FTP_MAX_LISTING_LINE + 10, 'x') + "\r\n";
    server.listing += "type=dir; fim\r\n";
    FtpSession session = connect_to(server);
    const FtpListing listing = session->list("/");
    // 5000 items plus "fim" after the overlong line gives 5001.
    ASSERT_EQ(listing.items.size(), 5001u);
    EXPECT_EQ(listing.items[4999].name, "backup 4999.zip");
    EXPECT_EQ(listing.items[4999].size, 4999);
    EXPECT_EQ(listing.items[5000].name, "fim");
    EXPECT_EQ(listing.unparsed_lines, 1u);
}

TEST(FtpListScripted, RefusedListingFailsWithTheReply) {
    ScriptedFtpServer server;
    server.replies["LIST"] = "550 /nada: No such directory.\r\n";
    FtpSession session = connect_to(server);
    try {
        session->list("/nada");
        FAIL() << "no failure";
    } catch (const FtpError& e) {
        // The error text is the server's reply without its line ending.
        EXPECT_STREQ(e.what(), "550 /nada: No such directory.");
        EXPECT_EQ(e.reply_code(), 550);
    }
    // A path with CR LF is refused before anything is sent, so no DELE ever reaches the server,
    // not even inside another command.
    EXPECT_THROW(session->list("/a\r\nDELE x"), FtpError);
    EXPECT_THAT(server.commands(), Not(testing::Contains(HasSubstr("DELE"))));
}

TEST(FtpRetrieveScripted, RangeSendsRestAndAbortsOnlyAFileThatGoesOn) {
    ScriptedFtpServer server;
    const std::string bytes = pattern(300000);
    // The file is 300000 bytes, made by pattern().
    server.put_file("a.zip", bytes);
    FtpSession session = connect_to(server);
    // Stopping after 50 bytes of a file that goes on sends ABOR. The next two reads run to the end
    // of the file and send none.
    EXPECT_EQ(read_remote_range(session.client(), "a.zip", 1000, 50), bytes.substr(1000, 50));
    EXPECT_EQ(read_remote_range(session.client(), "a.zip", 299990, 10), bytes.substr(299990));
    // Asking past the end gives what there is.
    EXPECT_EQ(read_remote_range(session.client(), "a.zip", 299995, 100), bytes.substr(299995));
    EXPECT_EQ(session->size("a.zip"), 300000);
    EXPECT_THAT(without_login(server.commands()),
                ElementsAre("TYPE I", "EPSV", "REST 1000", "RETR a.zip", "ABOR", "EPSV", "REST 299990", "RETR a.zip",
                            "EPSV", "REST 299995", "RETR a.zip", "SIZE a.zip"));
}

TEST(FtpRetrieveScripted, RefusedRestIsAnFtpRestErrorAndTheConnectionGoesOn) {
    ScriptedFtpServer server;
    server.replies["REST"] = "502 REST not implemented.\r\n";
    // A 10-byte file, "0123456789".
    server.put_file("a.zip", "0123456789");
    FtpSession session = connect_to(server);
    // The data connection (EPSV) is opened before REST. When REST is refused, RETR is never sent.
    try {
        read_remote_range(session.client(), "a.zip", 4, 3);
        FAIL() << "no failure";
    } catch (const FtpRestError& e) {
        EXPECT_STREQ(e.what(), "502 REST not implemented.");
        EXPECT_EQ(e.reply_code(), 502);
    }
    // The caller falls back to reading from the start.
    EXPECT_EQ(read_remote_range(session.client(), "a.zip", 0, 100), "0123456789");
    EXPECT_THAT(without_login(server.commands()),
                ElementsAre("TYPE I", "EPSV", "REST 4", "EPSV", "RETR a.zip"));
}

TEST(FtpRetrieveScripted, DataConnectionResetPartWayFailsWithTheSystemsWords) {
    ScriptedFtpServer server;
    // The scripted server resets each data connection after 100000 bytes. The 2 MiB file and the
    // 20000-line listing both run well past that.
    server.reset_data_after_bytes = 100000;
    const std::string bytes = pattern(2 * 1024 * 1024);
    server.put_file("a.zip", bytes);
    for (int i = 0; i < 20000; ++i) server.listing += "-rw-r--r-- 1 o g 7 Jul  4  2024 f" + std::to_string(i) + "\r\n";
    FtpSession session = connect_to(server);

    // Listing, range read and download each meet the reset on the same connection, and each gets a
    // fresh temporary folder.
    for (const char* what : {"list", "range", "download"}) {
        TempDir tmp;
        const fs::path target = tmp / "a.zip";
        write_file(target, "cópia anterior");
        std::string failure;
        try {
            if (what == std::string("list"))
                session->list("/");
            else if (what == std::string("range"))
                read_remote_range(session.client(), "a.zip", 10, 1500000);
            else
                download_to_file(session.client(), {.remote_name = "a.zip", .local_path = target});
        } catch (const FtpError& e) {
            // FtpError is caught for all three. If nothing is thrown, failure stays empty and the
            // expectations below fail.
            failure = e.what();
        }
        const auto systems_words = HasSubstr("Falha na conexão de dados FTP: " + connection_reset_text());
#ifdef _WIN32
        // Wine's sockets may hand the reset over as a plain end of data; the server's 426 for the
        // cut transfer then fails the call in the server's words.
        EXPECT_THAT(failure, testing::AnyOf(systems_words, HasSubstr("426 "))) << what;
#else
        EXPECT_THAT(failure, systems_words) << what;
#endif
        // Nothing partial under the target's name, no temporary left, and the connection goes on.
        EXPECT_EQ(read_file(target), "cópia anterior") << what;
        // Only the pre-existing a.zip remains, so no temporary download file is left beside it.
        EXPECT_THAT(names_in(tmp.path()), ElementsAre("a.zip")) << what;
        // PWD still works, so the control connection survived the broken data connection.
        EXPECT_EQ(session->pwd(), "/") << what;
    }
}

TEST(FtpRetrieveScripted, DownloadShorterThanTheSizeLeavesNoFile) {
    ScriptedFtpServer server;
    server.put_file("a.zip", "0123456789");
    // SIZE claims 11 bytes while the file holds 10, so the download ends short of what it was told
    // to expect.
    server.replies["SIZE"] = "213 11\r\n";
    FtpSession session = connect_to(server);
    TempDir tmp;
    try {
        download_to_file(session.client(), {.remote_name = "a.zip", .local_path = tmp / "a.zip"});
        FAIL() << "no failure";
    } catch (const FtpError& e) {
        EXPECT_THAT(e.what(), HasSubstr("10 de 11 bytes"));
    }
    // Nothing is left: neither the target nor a temporary.
    EXPECT_TRUE(names_in(tmp.path()).empty());

    // A server that does not know SIZE: the file arrives unchecked.
    server.replies["SIZE"] = "502 Command not implemented.\r\n";
    // With SIZE unknown the download returns the 10 bytes it received.
    EXPECT_EQ(download_to_file(session.client(), {.remote_name = "a.zip", .local_path = tmp / "a.zip"}), 10);
    EXPECT_EQ(read_file(tmp / "a.zip"), "0123456789");
}

TEST(FtpRetrieveScripted, MdtmGivesUtcSecondsOrNothing) {
    ScriptedFtpServer server;
    // The five replies are consumed in turn, one per MDTM call below.
    server.replies_in_turn["MDTM"] = {"213 20260102030405\r\n", "213 20260102030405.999\r\n", "213 ontem\r\n",
                                      "550 No such file.\r\n", "502 Command not implemented.\r\n"};
    FtpSession session = connect_to(server);
    EXPECT_EQ(session->mdtm("a"), 1767323045);
    // The ".999" fraction is dropped, giving the same second as the first reply.
    EXPECT_EQ(session->mdtm("a"), 1767323045);
    // "ontem" is not a time, so it yields no value. The 550 and 502 replies also give no value
    // rather than an error.
    EXPECT_EQ(session->mdtm("a"), std::nullopt);
    EXPECT_EQ(session->mdtm("a"), std::nullopt);
    EXPECT_EQ(session->mdtm("a"), std::nullopt);
    // A lone \n and a lone \r are refused just like CR LF, in MDTM, RMD and RETR alike.
    EXPECT_THROW(session->mdtm("a\nDELE b"), FtpError);
    EXPECT_THROW(session->rmd("a\rDELE b"), FtpError);
    EXPECT_THROW(session->begin_retrieve("a\r\nDELE b"), FtpError);
    EXPECT_THAT(server.commands(), Not(testing::Contains(HasSubstr("DELE"))));
}

// ---- real servers -------------------------------------------------------------------------------

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Starts the server named by the parameter, as in the upload tests, with the TLS setup written
// inline. Members are destroyed in reverse order, so the server stops before the SSL_CERT_FILE
// guard goes and before the certificate folder is removed.
class RealServerReads : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const bool proftpd = GetParam().rfind("proftpd", 0) == 0;
        tls = ends_with(GetParam(), "-tls");
        const std::string why = proftpd ? tavorel::test::proftpd_unavailable()
                                : tls   ? tavorel::test::pyftpdlib_tls_unavailable()
                                        : tavorel::test::pyftpdlib_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!tls) {
            server = proftpd ? tavorel::test::start_proftpd() : tavorel::test::start_pyftpdlib();
            return;
        }
#ifdef _WIN32
        // A skip here leaves server null, and gtest does not run the test body.
        GTEST_SKIP() << "no certificates are made on Windows";
#else
        const auto certs = tavorel::test::make_test_certificates(cert_dir.path());
        trust = std::make_unique<tavorel::test::EnvGuard>("SSL_CERT_FILE", certs.ca_file.string());
        const tavorel::test::FtpServerTls settings{
            .cert_file = certs.localhost.cert_file, .key_file = certs.localhost.key_file, .required = true};
        server = proftpd ? tavorel::test::start_proftpd_tls(settings) : tavorel::test::start_pyftpdlib_tls(settings);
#endif
    }

    // Logs in with the server's own account, over TLS only for "-tls" parameters.
    FtpSession connect() {
        return _ftp_connect(server->host(), server->port(), server->user(), server->password(), FTP_TIMEOUT,
                            {.enabled = tls});
    }

    bool tls = false;
    TempDir cert_dir;
    std::unique_ptr<tavorel::test::EnvGuard> trust;
    std::unique_ptr<tavorel::test::FtpServerProcess> server;
};

// Turns "-" into "_", so "pyftpdlib-tls" gives "pyftpdlib_tls".
std::string param_name(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace

TEST_P(RealServerReads, ListsFilesFoldersAndOddNamesWithTheirTimes) {
    const fs::path folder = server->root() / u8p("Cópias");
    write_pattern_file(folder / "a.bin", 12345);
    write_file(folder / u8p("com espaço.txt"), "xy");
    write_file(folder / u8p("relatório ç.zip"), "");
    fs::create_directories(folder / "sub pasta");
    // 2024-07-04 12:34:56 UTC.
    const std::int64_t when = 1720096496;
    // The UTC instant is converted through file_clock so the server reports the same second.
    fs::last_write_time(folder / "a.bin",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(when))));

    FtpSession session = connect();
    const FtpListing listing = session->list("/Cópias");
    std::vector<FtpListItem> items = listing.items;
    // Items are sorted by name because the server's listing order is not fixed. Byte order gives
    // "a.bin", "com espaço.txt", "relatório ç.zip", "sub pasta".
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(items.size(), 4u) << server->log();
    EXPECT_EQ(items[0].name, "a.bin");
    EXPECT_EQ(items[0].kind, FtpItemKind::file);
    EXPECT_EQ(items[0].size, 12345);
    EXPECT_EQ(items[0].modify, when);  // both servers offer MLST: exact times
    EXPECT_EQ(items[1].name, "com espaço.txt");
    EXPECT_EQ(items[1].size, 2);
    EXPECT_EQ(items[2].name, "relatório ç.zip");
    EXPECT_EQ(items[2].size, 0);
    EXPECT_EQ(items[3].name, "sub pasta");
    EXPECT_EQ(items[3].kind, FtpItemKind::folder);
    // No line may be unparsed, unsafe or conflicting on either server.
    EXPECT_EQ(listing.unparsed_lines + listing.unsafe_names + listing.conflicting_names, 0u);
    EXPECT_TRUE(session->has_feature("MLST"));

    EXPECT_EQ(session->mdtm("/Cópias/a.bin"), when);
    // A missing file gives no time, not an error.
    EXPECT_EQ(session->mdtm("/Cópias/nenhum.bin"), std::nullopt);
    EXPECT_TRUE(session->list("/Cópias/sub pasta").items.empty());
}

TEST_P(RealServerReads, WholeFileAndRangesArriveByteForByte) {
    // 3 * 1024 * 1024 + 4321 = 3,150,049 bytes.
    const std::int64_t size = 3 * 1024 * 1024 + 4321;
    write_pattern_file(server->root() / u8p("cópia.zip"), static_cast<std::uint64_t>(size));
    const std::string expected = read_file(server->root() / u8p("cópia.zip"));
    TempDir tmp;
    FtpSession session = connect();

    std::vector<std::int64_t> progress;
    const fs::path target = tmp / u8p("baixado ç.zip");
    // The target already exists and must be replaced whole.
    write_file(target, "anterior");
    EXPECT_EQ(download_to_file(session.client(), {.remote_name = "/cópia.zip",
                                                  .local_path = target,
                                                  .on_progress = [&](std::int64_t done, std::optional<std::int64_t> total) {
                                                      // Every progress report carries the full size, known
                                                      // before the transfer.
                                                      EXPECT_EQ(total, size);
                                                      progress.push_back(done);
                                                  }}),
              size);
    EXPECT_TRUE(read_file(target) == expected);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), size);
    // Only the target remains, so no temporary download name was left beside it.
    EXPECT_THAT(names_in(tmp.path()), ElementsAre("baixado ç.zip"));

    // The end of the file (the transfer ends by itself), then a stretch in the middle (aborted),
    // then the end again: the connection, and its data connections, go on after the abort.
    EXPECT_TRUE(read_remote_range(session.client(), "/cópia.zip", size - 70000, 70000) ==
                expected.substr(static_cast<std::size_t>(size - 70000)));
    // This middle stretch stops before the file's end, so the read is aborted. The following SIZE
    // and the final range then run on the same connection.
    EXPECT_TRUE(read_remote_range(session.client(), "/cópia.zip", 1000, 200000) == expected.substr(1000, 200000));
    EXPECT_EQ(session->size("/cópia.zip"), size);
    EXPECT_TRUE(read_remote_range(session.client(), "/cópia.zip", size - 22, 22) ==
                expected.substr(static_cast<std::size_t>(size - 22)));
    // A listing on the same connection after all that (the server's folder may hold other tests'
    // files where one server serves them all).
    const FtpListing root = session->list("/");
    // other tests' files may be present, so the check only requires that cópia.zip is listed as a
    // file.
    EXPECT_TRUE(std::any_of(root.items.begin(), root.items.end(),
                            [](const FtpListItem& item) { return item.name == "cópia.zip" && item.kind == FtpItemKind::file; }));
}

TEST_P(RealServerReads, CancelledDownloadLeavesNothing) {
    write_pattern_file(server->root() / "grande.zip", 8 * 1024 * 1024);
    TempDir tmp;
    FtpSession session = connect();
    CancelEvent cancel;
    // Cancel is set in the first progress report, so the 8 MiB download stops early and ends in
    // CancelledError.
    EXPECT_THROW(download_to_file(session.client(), {.remote_name = "grande.zip",
                                                     .local_path = tmp / "grande.zip",
                                                     .cancel_event = cancel,
                                                     .cancelled_message = "Restauração cancelada.",
                                                     .on_progress = [&](auto, auto) { cancel.set(); }}),
                 CancelledError);
    // Neither a partial target nor a temporary is left.
    EXPECT_TRUE(names_in(tmp.path()).empty());
    EXPECT_EQ(session->pwd(), "/");
}

TEST_P(RealServerReads, RmdRemovesAnEmptyFolderOnly) {
    fs::create_directories(server->root() / "vazia");
    write_file(server->root() / "cheia" / "a.txt", "a");
    FtpSession session = connect();
    // "/vazia" is empty, so RMD removes it.
    session->rmd("/vazia");
    EXPECT_FALSE(fs::exists(server->root() / "vazia"));
    try {
        session->rmd("/cheia");
        FAIL() << "no failure";
    } catch (const FtpError& e) {
        // Any reply of 500 or above counts as the refusal to remove a folder that still has
        // content.
        EXPECT_GE(e.reply_code(), 500);
    }
    EXPECT_TRUE(fs::exists(server->root() / "cheia" / "a.txt"));
    // Missing files: RETR is refused with the server's reply.
    EXPECT_THROW(session->begin_retrieve("/nenhum.zip"), FtpError);
    // The connection is still usable after the refused RMD and the refused RETR.
    EXPECT_EQ(session->pwd(), "/");
}

// The same four server and protocol combinations as the upload tests.
INSTANTIATE_TEST_SUITE_P(Servers, RealServerReads,
                         testing::Values("pyftpdlib", "proftpd", "pyftpdlib-tls", "proftpd-tls"), param_name);
