// The FTP server as a place that keeps backups: retention there ("Aplicar a retenção também no
// servidor FTP"), incremental chains that must be whole there, folder backups in folders of their
// own, and names the server already holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "backup_app/backup_engine/restore.h"
#include "backup_job_fixture.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::job;
using namespace tavorel::job_test;
using tavorel::test::files_below;
using tavorel::test::read_file;
using tavorel::test::write_file;
using testing::Contains;
using testing::ElementsAreArray;
using testing::Not;
using testing::StartsWith;

namespace {

const std::string NEW_CHAIN_END = "; iniciando nova cadeia com backup completo.";

// The names directly in `folder`, sorted.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Archives with their checksum files: "" stands for Backup_Docs.zip, "_2" for Backup_Docs_2.zip.
std::set<std::string> archives(const std::vector<std::string>& suffixes) {
    std::set<std::string> names;
    for (const std::string& s : suffixes) {
        names.insert("Backup_Docs" + s + ".zip");
        names.insert("Backup_Docs" + s + ".zip.sha256");
    }
    return names;
}

// An hour passes: everything directly in `folder` is an hour older, so that a server that tells
// times to the second still orders the jobs' outputs.
void an_hour_passes(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
}

bool logged_start(const Posted& p, const std::string& start) {
    return std::any_of(p.logs.begin(), p.logs.end(), [&](const std::string& l) { return l.starts_with(start); });
}

class ServerJob : public BackupJob {
  protected:
    ServerJob() {
        cfg.compress_zip = true;
        cfg.sha256_enabled = true;
    }

    // Every test here counts what the server's folder holds.
    void SetUp() override {
        BackupJob::SetUp();
        if (const std::string why = tavorel::test::own_server_folder_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    void server_retention(int keep_last) {
        cfg.retention_enabled = true;
        cfg.ftp_retention = true;
        cfg.retention_keep_last = keep_last;
        cfg.retention_keep_days = 0;
    }

    // The job after changing the source, so that each incremental archive has something in it.
    Posted job(int n) {
        write_file(dir / "Docs/muda.txt", "versão " + std::to_string(n));
        write_file(dir / "Docs/sub" / ("novo" + std::to_string(n) + ".txt"), "novo");
        return run();
    }

    std::string place(const tavorel::test::FtpServerProcess& server) const {
        return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
    }
};

}  // namespace

// FTP alone, incremental, retention on the server keeping 2: a chain of 2 rolls over to a new
// full archive, and once the newer chain holds the 2 newest, the old chain leaves the server as
// a whole. The newest archive on the server always restores the source as it is.
TEST_F(ServerJob, FtpOnlyChainsRollOverAndOldChainsLeaveTheServer) {
    const auto servers = real_servers();
    if (servers.empty())
        GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
    cfg.local_enabled = false;
    cfg.incremental_enabled = true;
    server_retention(2);
    const std::vector<std::set<std::string>> held = {
        archives({""}),           archives({"", "_2"}),      archives({"", "_2", "_3"}),
        archives({"_3", "_4"}),   archives({"_3", "_4", "_5"}), archives({"_5", "_6"}),
    };
    for (const auto& [server_name, start] : servers) {
        SCOPED_TRACE(server_name);
        fs::remove_all(app);
        auto server = start();
        use_ftp(server->port(), server->user(), server->password());
        for (int n = 1; n <= 6; ++n) {
            SCOPED_TRACE("job " + std::to_string(n));
            const Posted p = job(n);
            ASSERT_EQ(p.end_kind, "done") << p.end_text;
            const std::string name = "Backup_Docs" + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".zip";
            EXPECT_EQ(p.end_text, "/" + name);
            EXPECT_THAT(p.logs, Contains("FTP concluído: /" + name));
            EXPECT_EQ(logged_start(p, "Incremental: a cadeia atual já tem 2 backup(s)"), n == 3 || n == 5);
            EXPECT_EQ(logged_start(p, "Backup concluído (completo): "), n % 2 == 1);
            if (n == 4 || n == 6) {
                EXPECT_THAT(p.logs, Contains("Retenção FTP: removidos 2."));
            } else {
                EXPECT_FALSE(logged_start(p, "Retenção FTP: "));
            }
            EXPECT_EQ(names_in(server->root()), held[static_cast<std::size_t>(n - 1)]);
            const fs::path back = dir / (server_name + "_restaurado" + std::to_string(n));
            tavorel::backup_engine::restore_backup({.backup = server->root() / name, .destination_dir = back});
            EXPECT_EQ(files_below(back), files_below(dir / "Docs"));
            an_hour_passes(server->root());
        }
        EXPECT_THAT(names_in(app / "_temp_dest"), testing::IsEmpty());
    }
}

// The local folder and the server each keep the 2 newest backups; with the server's retention off
// the server keeps every backup, as uploads always did, while the local folder is pruned.
TEST_F(ServerJob, LocalAndServerEachKeepTheirNewest) {
    auto server_up = real_server();
    if (!server_up)
        GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
    server_up.reset();
    for (const bool on_server : {true, false}) {
        SCOPED_TRACE(on_server ? "server retention on" : "server retention off");
        fs::remove_all(dir / "dest");
        fs::create_directories(dir / "dest");
        auto server = real_server();
        use_ftp(server->port(), server->user(), server->password());
        server_retention(2);
        cfg.ftp_retention = on_server;
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE("job " + std::to_string(n));
            const Posted p = job(n);
            ASSERT_EQ(p.end_kind, "done") << p.end_text;
            EXPECT_EQ(logged_start(p, "Retenção: removidos 1."), n == 3);
            EXPECT_EQ(logged_start(p, "Retenção FTP: removidos 1."), on_server && n == 3);
            an_hour_passes(server->root());
            an_hour_passes(dir / "dest");
        }
        EXPECT_EQ(names_in(dir / "dest"), archives({"_2", "_3"}));
        EXPECT_EQ(names_in(server->root()), on_server ? archives({"_2", "_3"}) : archives({"", "_2", "_3"}));
    }
}

// With the server's retention on, each folder backup goes into a folder of its own on the server,
// named as the local one, or, without a local copy, as a run names its output (here with the
// profile's timestamp); the server keeps the 2 newest.
TEST_F(ServerJob, FolderBackupsGetFoldersOfTheirOwnAndArePruned) {
    const auto servers = real_servers();
    if (servers.empty())
        GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
    cfg.compress_zip = false;
    cfg.sha256_enabled = false;
    server_retention(2);
    const std::regex stamped(R"(Backup_Docs_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?)");
    for (const auto& [server_name, start] : servers) {
        for (const bool local : {true, false}) {
            SCOPED_TRACE(server_name + (local ? ", local on" : ", local off"));
            fs::remove_all(app);
            fs::remove_all(dir / "dest");
            fs::create_directories(dir / "dest");
            cfg.local_enabled = local;
            cfg.include_timestamp = !local;
            auto server = start();
            use_ftp(server->port(), server->user(), server->password());
            std::vector<std::string> outputs;
            for (int n = 1; n <= 3; ++n) {
                SCOPED_TRACE("job " + std::to_string(n));
                const Posted p = job(n);
                ASSERT_EQ(p.end_kind, "done") << p.end_text;
                const auto done = std::find_if(p.logs.begin(), p.logs.end(),
                                               [](const std::string& l) { return l.starts_with("FTP concluído: /"); });
                ASSERT_NE(done, p.logs.end());
                const std::string name = done->substr(std::string("FTP concluído: /").size());
                if (local) {
                    EXPECT_EQ(name, fs::path(p.end_text).filename().string());
                } else {
                    EXPECT_TRUE(std::regex_match(name, stamped)) << name;
                }
                EXPECT_THAT(outputs, Not(Contains(name)));
                outputs.push_back(name);
                EXPECT_EQ(files_below(server->root() / name), files_below(dir / "Docs"));
                EXPECT_EQ(logged_start(p, "Retenção FTP: removidos 1."), n == 3);
                an_hour_passes(server->root());
            }
            EXPECT_THAT(names_in(server->root()), ElementsAreArray(std::set<std::string>(outputs.begin() + 1, outputs.end())));
        }
    }
}

// A chain member gone from the server makes the next archive a full one, with or without the
// local folder (which still holds the whole chain); the chain then goes on from there.
TEST_F(ServerJob, ChainMemberMissingOnTheServerStartsANewChain) {
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "local on" : "local off");
        auto server = real_server();
        if (!server)
            GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
        fs::remove_all(app);
        fs::remove_all(dir / "dest");
        fs::create_directories(dir / "dest");
        cfg.local_enabled = local;
        cfg.incremental_enabled = true;
        use_ftp(server->port(), server->user(), server->password());
        const std::string incomplete = "Incremental: a cadeia atual não está completa em " + place(*server) + NEW_CHAIN_END;
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE("job " + std::to_string(n));
            if (n == 3) {
                fs::remove(server->root() / "Backup_Docs_2.zip");
                fs::remove(server->root() / "Backup_Docs_2.zip.sha256");
            }
            const Posted p = job(n);
            ASSERT_EQ(p.end_kind, "done") << p.end_text;
            EXPECT_EQ(std::count(p.logs.begin(), p.logs.end(), incomplete), n == 3 ? 1 : 0);
            EXPECT_EQ(logged_start(p, "Backup concluído (completo): "), n == 1 || n == 3);
        }
        // The newest archive on the server restores the source with what the server holds.
        const fs::path back = dir / (local ? "restaurado_local" : "restaurado");
        tavorel::backup_engine::restore_backup({.backup = server->root() / "Backup_Docs_4.zip", .destination_dir = back});
        EXPECT_EQ(files_below(back), files_below(dir / "Docs"));
    }
}

// A name the server holds is never given to a new output, with or without the local folder: an
// archive there, and a checksum file whose archive is gone, which a new archive of that name would
// meet.
TEST_F(ServerJob, NamesOnTheServerAreNotReused) {
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "local on" : "local off");
        auto server = real_server();
        if (!server)
            GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
        fs::remove_all(app);
        cfg.local_enabled = local;
        use_ftp(server->port(), server->user(), server->password());
        write_file(server->root() / "Backup_Docs.zip", "x");
        write_file(server->root() / "Backup_Docs_2.zip.sha256", "y");
        const Posted p = run();
        ASSERT_EQ(p.end_kind, "done") << p.end_text;
        EXPECT_THAT(p.logs, Contains("FTP concluído: /Backup_Docs_3.zip"));
        if (local) {
            EXPECT_EQ(p.end_text, (dir / "dest/Backup_Docs_3.zip").string());
        }
        EXPECT_EQ(read_file(server->root() / "Backup_Docs.zip"), "x");
        EXPECT_EQ(read_file(server->root() / "Backup_Docs_2.zip.sha256"), "y");
        EXPECT_EQ(names_in(server->root()), (std::set<std::string>{"Backup_Docs.zip", "Backup_Docs_2.zip.sha256",
                                                                    "Backup_Docs_3.zip", "Backup_Docs_3.zip.sha256"}));
    }
}

// A server that cannot list its backups cannot confirm the chain: the next archive is a full one,
// and the line says why. The store that follows lists and goes up as ever.
TEST_F(ServerJob, ServerThatCannotListStartsANewChain) {
    cfg.local_enabled = false;
    cfg.incremental_enabled = true;
    {
        tavorel::test::ScriptedFtpServer first;
        use_ftp(first.port());
        const Posted p = job(1);
        ASSERT_EQ(p.end_kind, "done") << p.end_text;
    }
    tavorel::test::ScriptedFtpServer server;
    for (const char* verb : {"LIST", "MLSD"}) server.replies_in_turn[verb] = {"425 Sem conexão de dados.\r\n"};
    use_ftp(server.port());
    const Posted p = job(2);
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    EXPECT_THAT(p.logs, Contains("Incremental: não foi possível listar ftp://127.0.0.1:" + std::to_string(server.port()) +
                                 "/ (425 Sem conexão de dados.)" + NEW_CHAIN_END));
    EXPECT_TRUE(logged_start(p, "Backup concluído (completo): "));
    EXPECT_TRUE(server.stored().contains("Backup_Docs_2.zip"));
}

// The server's retention never fails the job: a listing that fails there is a line of the log.
TEST_F(ServerJob, ServerRetentionThatCannotListIsALogLine) {
    cfg.local_enabled = false;
    server_retention(1);
    tavorel::test::ScriptedFtpServer server;
    // The job lists before its run, the store lists before it stores, retention lists last.
    for (const char* verb : {"LIST", "MLSD"}) server.replies_in_turn[verb] = {"", "", "425 Sem conexão de dados.\r\n"};
    use_ftp(server.port());
    const Posted p = run();
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    EXPECT_THAT(p.logs, Contains("Retenção FTP: não foi possível ler os backups em ftp://127.0.0.1:" + std::to_string(server.port()) +
                                 "/ (425 Sem conexão de dados.); nada foi removido."));
    EXPECT_TRUE(server.stored().contains("Backup_Docs.zip"));
    ASSERT_EQ(history_lines().size(), 1u);
    EXPECT_THAT(history_lines()[0], testing::HasSubstr("\"success\": true"));
}
