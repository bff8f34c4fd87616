// FtpDestination: listing, reading, storing and removing backups on a server, and retention there.
// A scripted server for the exact commands and what real servers will not do on demand (no MLST,
// DOS listings, a refused REST or DELE, a listing cut short, thousands of names); pyftpdlib and
// ProFTPD, in clear text and in TLS, with what lies on the server's disk checked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/backup_engine/retention.h"
#include "backup_app/destination/archive_facts.h"
#include "backup_app/destination/ftp_destination.h"
#include "backup_app/zip/chain_record.h"
#include "backup_app/zip/zip_writer.h"
#include "support/env_guard.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/test_certificates.h"
#endif

namespace fs = std::filesystem;
using namespace tavorel::destination;
using tavorel::backup_engine::apply_retention;
using tavorel::test::FtpServerProcess;
using tavorel::test::read_file;
using tavorel::test::ScriptedFtpServer;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using tavorel::zip::format_chain_comment;
using tavorel::zip::ZipWriter;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

namespace {

constexpr double DAY = 86400.0;
constexpr const char* PREFIX = "Backup_Docs";
constexpr const char* FEAT_WITH_MLST = "211-Features:\r\n MDTM\r\n MLST type*;size*;modify*;\r\n SIZE\r\n"
                                       " REST STREAM\r\n UTF8\r\n211 End\r\n";

// An archive longer than the end records' search (so its end is read from an offset); with
// `chain_id` its comment carries a chain record.
std::string archive_bytes(const fs::path& scratch, char chain_id = 0, std::uint64_t sequence = 1) {
    fs::remove(scratch);
    {
        ZipWriter zip(scratch);
        zip.open_entry({.name = "a.txt"});
        std::string noise(100000, '\0');
        std::uint32_t state = 12345;  // incompressible
        for (char& c : noise) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        zip.write(noise.data(), noise.size());
        zip.close_entry();
        if (chain_id)
            zip.set_comment(format_chain_comment(
                {.chain_id = std::string(32, chain_id), .sequence = sequence, .full = sequence == 1, .source = "/s/Docs"}));
        zip.close();
    }
    return read_file(scratch);
}

// "YYYYMMDDHHMMSS" of a Unix time, as MLSD gives it.
std::string mlsd_time(double t) {
    using namespace std::chrono;
    const sys_seconds at{seconds(static_cast<long long>(t))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss clock{at - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string mlsd_file(const std::string& name, std::size_t size, double time) {
    return "type=file;size=" + std::to_string(size) + ";modify=" + mlsd_time(time) + "; " + name + "\r\n";
}
std::string mlsd_folder(const std::string& name, double time) {
    return "type=dir;modify=" + mlsd_time(time) + "; " + name + "\r\n";
}

FtpTarget scripted_target(const ScriptedFtpServer& server) {
    return {.host = "127.0.0.1", .port = server.port(), .user = "u", .password = "pw", .remote_dir = "/b",
            .timeout = std::chrono::milliseconds(5000)};
}

std::vector<std::string> names_of(const std::vector<StoredBackup>& backups) {
    std::vector<std::string> names;
    for (const auto& b : backups) names.push_back(b.name);
    return names;
}

std::vector<std::string> verbs(const std::vector<std::string>& commands, const std::string& verb) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        if (c.rfind(verb + " ", 0) == 0 || c == verb) out.push_back(c);
    return out;
}

struct Lines {
    std::vector<std::string> lines;
    tavorel::core::MessageFn fn() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

tavorel::backup_engine::ApplyRetentionArgs retention(Lines& lines, int keep_last, int keep_days, double now) {
    return {.backup_prefix = PREFIX, .keep_last = keep_last, .keep_days = keep_days, .on_message = lines.fn(),
            .now = [now] { return now; }};
}

// A server holding, among 3,000 names of other sources and of the user, a few backups of Docs:
// two archives of one chain with their checksum files, a lone checksum file, a folder backup.
struct CrowdedServer {
    static constexpr double T = 1'790'000'000.0;
    TempDir tmp;
    ScriptedFtpServer server;
    std::string full = archive_bytes(tmp / "f.zip", 'a', 1);
    std::string incremental = archive_bytes(tmp / "i.zip", 'a', 2);
    std::string other = archive_bytes(tmp / "o.zip", 'b', 1);

    CrowdedServer() {
        server.replies["FEAT"] = FEAT_WITH_MLST;
        std::string listing;
        for (int i = 0; i < 1000; ++i) {
            const std::string n = std::to_string(i);
            listing += mlsd_file("Backup_Docs2_2026-01-01_00-00-00_" + std::to_string(i + 2) + ".zip", 10, T - 90 * DAY);
            listing += mlsd_file("notas " + n + ".txt", 3, T - 90 * DAY);
            listing += mlsd_folder("Backup_Docs.old " + n, T - 90 * DAY);
        }
        listing += mlsd_file("Backup_Docs_2026-01-05_00-00-00.zip", other.size(), T - 1 * DAY);
        listing += mlsd_file("Backup_Docs_2026-01-05_00-00-00.zip.sha256", 80, T - 1 * DAY);
        listing += mlsd_file("Backup_Docs_2026-01-03_00-00-00.zip", incremental.size(), T - 3 * DAY);
        listing += mlsd_file("Backup_Docs_2026-01-03_00-00-00.zip.sha256", 80, T - 3 * DAY);
        listing += mlsd_file("Backup_Docs_2026-01-02_00-00-00.zip", full.size(), T - 4 * DAY);
        listing += mlsd_folder("Backup_Docs_2026-01-01_00-00-00", T - 5 * DAY);
        listing += mlsd_file("Backup_Docs_2025-12-01_00-00-00.zip.sha256", 80, T - 40 * DAY);
        // Never followed: a name listed as a file and a folder, a link, a name reaching out.
        listing += mlsd_file("Backup_Docs_2025-01-01_00-00-00.zip", 10, T - 400 * DAY);
        listing += mlsd_folder("Backup_Docs_2025-01-01_00-00-00.zip", T - 400 * DAY);
        listing += "type=OS.unix=symlink;modify=" + mlsd_time(T - 400 * DAY) + "; Backup_Docs_2025-01-02_00-00-00\r\n";
        listing += mlsd_file("..\\Backup_Docs_2025-01-03_00-00-00.zip", 10, T - 400 * DAY);
        server.listing = listing;
        // The folder backup holds a file and an empty folder; its removal reads it with LIST.
        server.listings["/b/Backup_Docs_2026-01-01_00-00-00"] =
            "-rw-r--r-- 1 o g 1 Jan 01 00:00 x.txt\r\ndrwxr-xr-x 2 o g 4096 Jan 01 00:00 sub\r\n";
        server.listings["/b/Backup_Docs_2026-01-01_00-00-00/sub"] = "";
        server.put_file("/b/Backup_Docs_2026-01-01_00-00-00/x.txt", "x");
        for (const char* day : {"2026-01-05", "2026-01-03", "2025-12-01"})
            server.put_file(std::string("/b/Backup_Docs_") + day + "_00-00-00.zip.sha256", "checksum");
        server.put_file("/b/Backup_Docs_2026-01-05_00-00-00.zip", other);
        server.put_file("/b/Backup_Docs_2026-01-03_00-00-00.zip", incremental);
        server.put_file("/b/Backup_Docs_2026-01-02_00-00-00.zip", full);
    }
};

}  // namespace

// Only this source's names among thousands; archives paired with their checksum files, chain
// records read from each archive's end (REST), times from MLSD; what is never followed stays out.
TEST(FtpDestinationScripted, ListsOwnBackupsAmongThousandsOfNames) {
    CrowdedServer crowded;
    FtpDestination ftp(scripted_target(crowded.server));
    const auto backups = ftp.list_backups({.backup_prefix = PREFIX, .read_chains = true, .read_encryption = true});
    ASSERT_THAT(names_of(backups),
                ElementsAre("Backup_Docs_2026-01-05_00-00-00.zip", "Backup_Docs_2026-01-03_00-00-00.zip",
                            "Backup_Docs_2026-01-02_00-00-00.zip", "Backup_Docs_2026-01-01_00-00-00",
                            "Backup_Docs_2025-12-01_00-00-00.zip.sha256"));
    EXPECT_TRUE(backups[0].has_checksum);
    EXPECT_EQ(backups[0].chain->chain_id, std::string(32, 'b'));
    EXPECT_EQ(backups[1].chain->sequence, 2u);
    EXPECT_FALSE(backups[2].has_checksum);
    EXPECT_TRUE(backups[2].chain->full);
    EXPECT_EQ(backups[2].size, static_cast<std::int64_t>(crowded.full.size()));
    EXPECT_EQ(backups[2].time, CrowdedServer::T - 4 * DAY);
    EXPECT_EQ(backups[2].encrypted, false);
    EXPECT_EQ(backups[3].kind, BackupKind::folder);
    EXPECT_TRUE(backups[4].checksum_only);
    for (const auto& b : backups) EXPECT_FALSE(b.chain_unknown) << b.name;
    EXPECT_TRUE(ftp.reads_ranges());
    // One listing; the archives' ends by REST, never a whole archive.
    const auto commands = crowded.server.commands();
    EXPECT_THAT(verbs(commands, "MLSD"), ElementsAre("MLSD /b"));
    EXPECT_THAT(verbs(commands, "REST"), Contains(HasSubstr("REST ")));
    EXPECT_THAT(verbs(commands, "USER"), ElementsAre("USER u"));
}

// Retention over the crowded server: keep_last 1 keeps the newest archive, and the incremental
// chain is not the newest, so it goes with the folder backup and the lone checksum file; other
// sources' names and the user's files are never touched; one connection for all of it.
TEST(FtpDestinationScripted, RetentionRemovesOnlyOwnBackupsOverOneConnection) {
    CrowdedServer crowded;
    FtpDestination ftp(scripted_target(crowded.server));
    Lines lines;
    apply_retention(ftp, retention(lines, 1, 0, CrowdedServer::T));
    const auto commands = crowded.server.commands();
    EXPECT_THAT(verbs(commands, "DELE"),
                ElementsAre("DELE /b/Backup_Docs_2026-01-03_00-00-00.zip",
                            "DELE /b/Backup_Docs_2026-01-03_00-00-00.zip.sha256",
                            "DELE /b/Backup_Docs_2026-01-02_00-00-00.zip",
                            "DELE /b/Backup_Docs_2026-01-01_00-00-00/x.txt",
                            "DELE /b/Backup_Docs_2025-12-01_00-00-00.zip.sha256"));
    // The folder backup: its files first, then its folders from the deepest up.
    EXPECT_THAT(verbs(commands, "RMD"),
                ElementsAre("RMD /b/Backup_Docs_2026-01-01_00-00-00/sub", "RMD /b/Backup_Docs_2026-01-01_00-00-00"));
    EXPECT_THAT(verbs(commands, "USER"), ElementsAre("USER u"));
    EXPECT_THAT(lines.lines, ElementsAre("Retenção FTP: removidos 4."));
}

// keep_last 2 keeps the incremental archive, and with it its full archive.
TEST(FtpDestinationScripted, KeptIncrementalKeepsItsChain) {
    CrowdedServer crowded;
    FtpDestination ftp(scripted_target(crowded.server));
    Lines lines;
    apply_retention(ftp, retention(lines, 2, 0, CrowdedServer::T));
    for (const auto& dele : verbs(crowded.server.commands(), "DELE"))
        EXPECT_THAT(dele, testing::Not(testing::AnyOf(HasSubstr("2026-01-02"), HasSubstr("2026-01-03"))));
    EXPECT_THAT(lines.lines, ElementsAre("Retenção FTP: removidos 2."));
}

// A server refusing REST: no chain can be read, every archive's chain is unknown and every archive
// older than a kept one stays; what is no archive goes. Reads from an offset still work, slowly.
TEST(FtpDestinationScripted, RefusedRestLeavesChainsUnknownAndKept) {
    CrowdedServer crowded;
    crowded.server.replies["REST"] = "502 REST not implemented.\r\n";
    FtpDestination ftp(scripted_target(crowded.server));
    const auto backups = ftp.list_backups({.backup_prefix = PREFIX, .read_chains = true});
    EXPECT_TRUE(backups[0].chain_unknown);
    EXPECT_TRUE(backups[2].chain_unknown);
    EXPECT_FALSE(backups[3].chain_unknown);  // a folder backup
    EXPECT_FALSE(ftp.reads_ranges());
    EXPECT_EQ(verbs(crowded.server.commands(), "REST").size(), 1u);  // asked once
    EXPECT_EQ(read_stored_chain_record(ftp, backups[2].name, crowded.full.size())->sequence, 1u);

    Lines lines;
    apply_retention(ftp, retention(lines, 1, 0, CrowdedServer::T));
    EXPECT_THAT(verbs(crowded.server.commands(), "DELE"),
                ElementsAre("DELE /b/Backup_Docs_2026-01-01_00-00-00/x.txt",
                            "DELE /b/Backup_Docs_2025-12-01_00-00-00.zip.sha256"));
    EXPECT_THAT(lines.lines, ElementsAre("Retenção FTP: removidos 2."));
}

// A server refusing DELE: everything stays, retention says so once, and counts nothing.
TEST(FtpDestinationScripted, RefusedDeleKeepsEverythingWithOneLine) {
    CrowdedServer crowded;
    crowded.server.replies["DELE"] = "550 Permission denied.\r\n";
    FtpDestination ftp(scripted_target(crowded.server));
    Lines lines;
    apply_retention(ftp, retention(lines, 1, 0, CrowdedServer::T));
    EXPECT_THAT(verbs(crowded.server.commands(), "RMD"), IsEmpty());
    EXPECT_THAT(lines.lines, ElementsAre("Retenção FTP: o servidor recusou a remoção de "
                                         "Backup_Docs_2026-01-03_00-00-00.zip: 550 Permission denied."));
}

// A listing cut short: retention says why in the system's words, and nothing is removed.
TEST(FtpDestinationScripted, ListingCutShortRemovesNothing) {
    CrowdedServer crowded;
    crowded.server.reset_data_after_bytes = 40000;
    FtpDestination ftp(scripted_target(crowded.server));
    Lines lines;
    apply_retention(ftp, retention(lines, 1, 0, CrowdedServer::T));
    EXPECT_THAT(verbs(crowded.server.commands(), "DELE"), IsEmpty());
    ASSERT_EQ(lines.lines.size(), 1u);
    EXPECT_THAT(lines.lines[0], HasSubstr("Retenção FTP: não foi possível ler os backups em ftp://127.0.0.1:"));
    EXPECT_THAT(lines.lines[0], HasSubstr("nada foi removido."));
}

// Without MLST, a DOS LIST: its times (the server's own zone) are not used; MDTM is not offered;
// the name's timestamp gives the time, and a name without one has none: never removed by age.
TEST(FtpDestinationScripted, DosListingTakesTimesFromNames) {
    TempDir tmp;
    ScriptedFtpServer server;  // refuses FEAT: LIST
    const std::string zip = archive_bytes(tmp / "a.zip");
    server.listing =
        "01-01-26  06:00AM       <DIR>          Backup_Docs_2020-01-01_00-00-00\r\n"
        "01-01-26  06:00AM                " + std::to_string(zip.size()) + " Backup_Docs_2020-01-02_00-00-00.zip\r\n"
        "01-01-26  06:00AM                   80 Backup_Docs_2020-01-02_00-00-00.zip.sha256\r\n"
        "01-01-26  06:00AM                " + std::to_string(zip.size()) + " Backup_Docs.zip\r\n"
        "01-01-26  06:00AM                    9 Backup_Docs_2099-01-01_00-00-00.zip.sha256\r\n"
        "01-01-26  06:00AM                    5 Leia-me.txt\r\n";
    server.put_file("/b/Backup_Docs_2020-01-02_00-00-00.zip", zip);
    server.put_file("/b/Backup_Docs.zip", zip);
    server.listings["/b/Backup_Docs_2020-01-01_00-00-00"] = "";
    FtpDestination ftp(scripted_target(server));
    const auto backups = ftp.list_backups({.backup_prefix = PREFIX, .read_chains = true});
    ASSERT_THAT(names_of(backups),
                ElementsAre("Backup_Docs_2099-01-01_00-00-00.zip.sha256", "Backup_Docs_2020-01-02_00-00-00.zip",
                            "Backup_Docs_2020-01-01_00-00-00", "Backup_Docs.zip"));
    EXPECT_FALSE(backups[3].time.has_value());
    EXPECT_EQ(backups[1].size, static_cast<std::int64_t>(zip.size()));
    EXPECT_TRUE(backups[1].has_checksum);

    Lines lines;
    apply_retention(ftp, retention(lines, 0, 30, 1'790'000'000.0));
    EXPECT_THAT(verbs(server.commands(), "DELE"),
                ElementsAre("DELE /b/Backup_Docs_2020-01-02_00-00-00.zip",
                            "DELE /b/Backup_Docs_2020-01-02_00-00-00.zip.sha256"));
    EXPECT_THAT(verbs(server.commands(), "RMD"), ElementsAre("RMD /b/Backup_Docs_2020-01-01_00-00-00"));
    EXPECT_THAT(verbs(server.commands(), "MDTM"), IsEmpty());
    EXPECT_THAT(lines.lines,
                ElementsAre("Retenção FTP: 1 backup(s) sem data conhecida no servidor; mantidos pela regra de idade.",
                            "Retenção FTP: removidos 2."));
}

namespace {

// The same cases on pyftpdlib and ProFTPD, in clear text and in TLS.
class FtpDestinationReal : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const bool proftpd = GetParam().rfind("proftpd", 0) == 0;
        tls = GetParam().ends_with("-tls");
        const std::string why = proftpd ? tavorel::test::proftpd_unavailable()
                                : tls   ? tavorel::test::pyftpdlib_tls_unavailable()
                                        : tavorel::test::pyftpdlib_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (const std::string shared = tavorel::test::own_server_folder_unavailable(); !shared.empty())
            GTEST_SKIP() << shared;
        if (tls) {
#ifdef _WIN32
            GTEST_SKIP() << "no certificates are made on Windows";
#else
            const auto certs = tavorel::test::make_test_certificates(cert_dir.path());
            trust = std::make_unique<tavorel::test::EnvGuard>("SSL_CERT_FILE", certs.ca_file.string());
            const tavorel::test::FtpServerTls settings{
                .cert_file = certs.localhost.cert_file, .key_file = certs.localhost.key_file, .required = true};
            server = proftpd ? tavorel::test::start_proftpd_tls(settings) : tavorel::test::start_pyftpdlib_tls(settings);
#endif
        } else {
            server = proftpd ? tavorel::test::start_proftpd() : tavorel::test::start_pyftpdlib();
        }
    }

    FtpTarget target() const {
        return {.host = server->host(), .port = server->port(), .user = server->user(),
                .password = server->password(), .remote_dir = "/backups", .tls = tls};
    }

    bool tls = false;
    TempDir cert_dir;
    std::unique_ptr<tavorel::test::EnvGuard> trust;
    std::unique_ptr<FtpServerProcess> server;
};

}  // namespace

// Stores archives with their checksum files and folder backups under their own names, reads them
// back (from an offset, and a folder's files), then retention by age and by count removes only
// this source's backups, keeping an incremental chain whole.
TEST_P(FtpDestinationReal, StoresListsReadsAndKeepsOnlyWhatRetentionKeeps) {
    TempDir tmp;
    const fs::path base = server->root() / "backups";
    const double now = static_cast<double>(std::time(nullptr));
    FtpDestination ftp(target());
    EXPECT_THAT(ftp.list_backups({.backup_prefix = PREFIX}), IsEmpty());  // no base folder yet

    // Archives: a chain of two, another full one; each with its checksum file.
    const struct {
        const char* name;
        char chain;
        std::uint64_t seq;
        double age_days;
    } archives[] = {{"Backup_Docs_2026-01-01_00-00-00.zip", 'a', 1, 50},
                    {"Backup_Docs_2026-01-02_00-00-00.zip", 'a', 2, 2},
                    {"Backup_Docs_2026-01-03_00-00-00.zip", 'b', 1, 40}};
    for (const auto& a : archives) {
        const fs::path local = tmp / a.name;
        write_file(local, archive_bytes(tmp / "scratch.zip", a.chain, a.seq));
        write_file(fs::path(local.string() + ".sha256"), "hash\n");
        const StoreResult stored = ftp.store({.output = local, .with_checksum = true});
        EXPECT_EQ(stored.location, std::string("/backups/") + a.name);
        EXPECT_EQ(read_file(base / a.name), read_file(local));
        EXPECT_EQ(read_file(base / (std::string(a.name) + ".sha256")), "hash\n");
    }
    EXPECT_THROW(ftp.store({.output = tmp / archives[0].name}), tavorel::core::FileSystemError);  // taken

    // A folder backup into its own folder; a folder stored contents_only goes into the base folder.
    write_file(tmp / "tree/sub/deep/f.txt", "deep file");
    write_file(tmp / "tree/top.txt", "top");
    EXPECT_EQ(ftp.store({.output = tmp / "tree", .name = "Backup_Docs_2026-01-04_00-00-00"}).location,
              "/backups/Backup_Docs_2026-01-04_00-00-00");
    EXPECT_EQ(read_file(base / "Backup_Docs_2026-01-04_00-00-00/sub/deep/f.txt"), "deep file");
    write_file(tmp / "loose/Leia-me.txt", "the user's own");
    ftp.store({.output = tmp / "loose", .contents_only = true});
    EXPECT_EQ(read_file(base / "Leia-me.txt"), "the user's own");
    write_file(base / "Backup_Docs2_2026-01-01_00-00-00.zip", "another source");

    // Times as the server's disk has them.
    for (const auto& a : archives) {
        tavorel::test::set_file_times(base / a.name, now, now - a.age_days * DAY);
        tavorel::test::set_file_times(base / (std::string(a.name) + ".sha256"), now, now - a.age_days * DAY);
    }
#ifndef _WIN32
    // A link inside a folder backup to a folder outside it: removal takes the link, never what it
    // points to.
    write_file(server->root() / "fora/guardar.txt", "outside the backup");
    fs::create_directory_symlink(server->root() / "fora", base / "Backup_Docs_2026-01-04_00-00-00/sub/elo");
#endif
    tavorel::test::set_file_times(base / "Backup_Docs_2026-01-04_00-00-00", now, now - 30 * DAY);
    tavorel::test::set_file_times(base / "Backup_Docs2_2026-01-01_00-00-00.zip", now, now - 99 * DAY);

    const auto backups = ftp.list_backups({.backup_prefix = PREFIX, .read_chains = true, .read_encryption = true});
    ASSERT_THAT(names_of(backups),
                ElementsAre("Backup_Docs_2026-01-02_00-00-00.zip", "Backup_Docs_2026-01-04_00-00-00",
                            "Backup_Docs_2026-01-03_00-00-00.zip", "Backup_Docs_2026-01-01_00-00-00.zip"));
    EXPECT_EQ(backups[0].chain->sequence, 2u);
    EXPECT_TRUE(backups[0].has_checksum);
    EXPECT_EQ(backups[0].encrypted, false);
    EXPECT_NEAR(*backups[0].time, now - 2 * DAY, 1.0);

    // Reads: from an offset, and a folder backup's files, parents first.
    const std::string whole = read_file(base / archives[0].name);
    std::string tail(whole.size() - 10, '\0');
    ASSERT_TRUE(read_fully(*ftp.read(archives[0].name, 10), tail.data(), tail.size()));
    EXPECT_EQ(tail, whole.substr(10));
    std::vector<std::string> paths;
    for (const StoredFile& f : ftp.folder_files("Backup_Docs_2026-01-04_00-00-00"))
        paths.push_back(f.path + (f.folder ? "/" : ":" + std::to_string(f.size)));
    EXPECT_THAT(paths, testing::IsSupersetOf({"sub/", "sub/deep/", "sub/deep/f.txt:9", "top.txt:3"}));
    EXPECT_LT(std::find(paths.begin(), paths.end(), "sub/"), std::find(paths.begin(), paths.end(), "sub/deep/"));

    // keep_days 7: the incremental stays, so its full archive does; the folder backup and the
    // other full archive are old.
    Lines lines;
    apply_retention(ftp, retention(lines, 0, 7, now));
    EXPECT_THAT(lines.lines, ElementsAre("Retenção FTP: removidos 2."));
    EXPECT_EQ(read_file(server->root() / "fora/guardar.txt"), "outside the backup");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(base)) left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, UnorderedElementsAre("Backup_Docs_2026-01-01_00-00-00.zip",
                                           "Backup_Docs_2026-01-01_00-00-00.zip.sha256",
                                           "Backup_Docs_2026-01-02_00-00-00.zip",
                                           "Backup_Docs_2026-01-02_00-00-00.zip.sha256",
                                           "Backup_Docs2_2026-01-01_00-00-00.zip", "Leia-me.txt"));

    // keep_last 1 keeps the incremental, and with it its full archive: nothing goes.
    lines.lines.clear();
    apply_retention(ftp, retention(lines, 1, 0, now));
    EXPECT_THAT(lines.lines, IsEmpty());
    EXPECT_TRUE(fs::exists(base / "Backup_Docs_2026-01-01_00-00-00.zip"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpDestinationReal,
                         testing::Values("pyftpdlib", "proftpd", "pyftpdlib-tls", "proftpd-tls"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A folder backup travels under a passing name and takes its own once whole; a server that will
// not rename gets it straight under its name; a part left by a store that died is cleared first.
TEST(FtpDestinationPyftpdlib, FolderBackupTakesItsNameOnlyWhole) {
    std::string why = tavorel::test::pyftpdlib_unavailable();
    if (why.empty()) why = tavorel::test::own_server_folder_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    write_file(tmp / "tree/sub/f.txt", "file");
    for (const std::string perm : {"elradfmw", "elradmw"}) {  // with and without renames
        const auto server = tavorel::test::start_pyftpdlib(perm);
        const fs::path base = server->root() / "backups";
        write_file(base / ".tavorel-part-Backup_Docs_2026-01-04_00-00-00/stale/old.txt", "from a store that died");
        FtpDestination ftp({.host = server->host(), .port = server->port(), .user = server->user(),
                            .password = server->password(), .remote_dir = "/backups"});
        EXPECT_EQ(ftp.store({.output = tmp / "tree", .name = "Backup_Docs_2026-01-04_00-00-00"}).location,
                  "/backups/Backup_Docs_2026-01-04_00-00-00")
            << perm;
        EXPECT_EQ(tavorel::test::files_below(base),
                  (std::map<std::string, std::string>{{"Backup_Docs_2026-01-04_00-00-00/sub/f.txt", "file"}}))
            << perm;
    }
}
