// FTP-only archive jobs and the staging folder `_temp_dest`: an archive waits there only until the
// server confirmed its upload, and whatever earlier runs left there is counted, never removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "backup_app/backup_engine/restore.h"
#include "backup_app/ftp/ftp_safe_store.h"
#include "backup_app/platform/output_lock.h"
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
using testing::EndsWith;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

const std::string KEPT_LINE = "O backup ficou na pasta temporária: ";
const std::string LEFTOVERS_LINE = "A pasta temporária ";

// The names of everything directly in `folder`; none when it is missing.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder))
        return names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class StagedJob : public BackupJob {
  protected:
    StagedJob() {
        cfg.local_enabled = false;
        cfg.compress_zip = true;
        cfg.sha256_enabled = true;
    }

    fs::path staging() const { return fs::weakly_canonical(app / "_temp_dest"); }

    // Runs the job and keeps a copy of the staged archive as it was when the upload began.
    Posted run_keeping_sent(const fs::path& sent) {
        return run([&](const std::string& line) {
            if (line != "Enviando para FTP...")
                return;
            // Removed first: the Windows runtime's copy_file does not overwrite, and a failure
            // here would go unseen (the job swallows its caller's failures).
            const fs::path sent_checksum(sent.native() + fs::path(".sha256").native());
            fs::remove(sent);
            fs::remove(sent_checksum);
            for (const auto& e : fs::directory_iterator(staging())) {
                if (e.path().extension() == ".zip")
                    fs::copy_file(e.path(), sent);
                if (e.path().extension() == ".sha256")
                    fs::copy_file(e.path(), sent_checksum);
            }
        });
    }
};

}  // namespace

// Once the server confirmed the size, the staged archive and its checksum file go; every run still
// gets a name of its own, so the second does not replace the first on the server. The job then
// names the copy on the server: the "done" text, and the record, whose local_output is empty.
// Mirror and retention do not run without the local destination.
TEST_F(StagedJob, ArchiveIsRemovedOnceTheServerConfirmedIt) {
    const auto servers = real_servers();
    if (servers.empty())
        GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
    cfg.mirror_enabled = true;
    cfg.retention_enabled = true;
    cfg.retention_keep_last = 0;
    write_file(dir / "dest/Backup_Docs_2020-01-01_00-00-00.zip",
               "old");  // retention would remove it
    for (const auto& [server_name, start] : servers) {
        SCOPED_TRACE(server_name);
        fs::remove_all(app);
        auto server = start();
        use_ftp(server->port(), server->user(), server->password());
        std::map<std::string, std::string> sent;
        for (const std::string name : {"Backup_Docs.zip", "Backup_Docs_2.zip"}) {
            SCOPED_TRACE(name);
            write_file(dir / "Docs/a.txt", "alpha " + name);
            const Posted p = run_keeping_sent(dir / "sent.zip");
            ASSERT_EQ(p.end_kind, "done") << p.end_text;
            EXPECT_TRUE(p.end_was_last);
            EXPECT_EQ(p.end_text, "/" + name);
            EXPECT_EQ(p.logs.front(), "Executando backup local...");
            EXPECT_THAT(p.logs, Contains("FTP concluído: /" + name));
            EXPECT_THAT(p.logs, Not(Contains(StartsWith(KEPT_LINE))));
            EXPECT_THAT(p.logs, Not(Contains(StartsWith(LEFTOVERS_LINE))));
            EXPECT_THAT(p.logs, Not(Contains("Atualizando espelho (Mirror)...")));
            EXPECT_THAT(p.logs, Not(Contains("Aplicando retenção...")));
            sent[name] = read_file(dir / "sent.zip");
            // The checksum file goes with its archive, under the archive's name, as written here.
            sent[name + ".sha256"] = read_file(dir / "sent.zip.sha256");
            EXPECT_THAT(sent[name + ".sha256"], EndsWith("  " + name + "\n"));
            EXPECT_THAT(names_in(staging()), ElementsAre());
        }
        for (const auto& [name, bytes] : sent)
            EXPECT_EQ(read_file(server->root() / name), bytes) << name;
        const auto lines = history_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[1],
                    HasSubstr("\"local_output\": \"\", \"ftp_output\": \"/Backup_Docs_2.zip\""));
    }
    EXPECT_TRUE(fs::exists(dir / "dest/Backup_Docs_2020-01-01_00-00-00.zip"));
    EXPECT_FALSE(fs::exists(dir / "dest/Mirror_Docs"));
    EXPECT_THAT(job_start_lines(cfg), ElementsAre("Iniciando backup...", "Destino: FTP"));
}

// A server that does not know SIZE stored the archive unchecked: the staged copy stays, and the
// job names it as its output, as it did before uploads could be confirmed.
TEST_F(StagedJob, ServerWithoutSizeLeavesTheArchiveStaged) {
    tavorel::test::ScriptedFtpServer server;
    server.replies["SIZE"] = "500 Unknown command.\r\n";
    use_ftp(server.port());
    const Posted p = run();
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    const fs::path archive = staging() / "Backup_Docs.zip";
    EXPECT_EQ(p.end_text, archive.string());
    EXPECT_THAT(p.logs, Contains(tavorel::ftp::FTP_NO_SIZE_LINE));
    EXPECT_THAT(p.logs, Contains(KEPT_LINE + archive.string()));
    EXPECT_THAT(names_in(staging()), ElementsAre("Backup_Docs.zip", "Backup_Docs.zip.sha256"));
    EXPECT_EQ(server.stored().at("Backup_Docs.zip"), read_file(archive));
    ASSERT_EQ(history_lines().size(), 1u);
    EXPECT_THAT(history_lines()[0],
                HasSubstr("\"local_output\": \"" + in_json(archive.string()) + "\""));
}

// A staged archive whose removal fails, or whose name cannot be kept taken, stays, and is the
// job's output as before; the log says which file stays and why.
TEST_F(StagedJob, ArchiveThatCannotGoStaysTheOutput) {
    TAVOREL_REQUIRE_PERMISSIONS();
    struct Case {
        std::string name;
        bool lock_staging;  // the archive cannot be removed once it is on the server
        std::string line;   // the start of the line naming what stays
    } cases[] = {
        {"archive cannot be removed", true, "Não foi possível apagar da pasta temporária: "},
        {"name cannot be kept", false,
         "Não foi possível registrar o envio em " +
             fs::weakly_canonical(app / "staged_uploads.txt").string() +
             "; o backup ficou na pasta temporária: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        if (!c.lock_staging)
            fs::create_directories(app / "staged_uploads.txt");
        tavorel::test::ScriptedFtpServer server;
        use_ftp(server.port());
        const fs::path archive = staging() / "Backup_Docs.zip";
        std::optional<tavorel::test::Unreadable> locked;
        const Posted p = run([&](const std::string& line) {
#ifdef _WIN32
            // An open file without sharing cannot be removed on Windows.
            if (c.lock_staging && line.starts_with("FTP concluído: "))
                locked.emplace(archive);
#else
            if (c.lock_staging && line.starts_with("FTP concluído: "))
                locked.emplace(staging());
#endif
        });
        locked.reset();
        ASSERT_EQ(p.end_kind, "done") << p.end_text;
        EXPECT_EQ(p.end_text, archive.string());
        EXPECT_THAT(p.logs, Contains(StartsWith(c.line + archive.string())));
        EXPECT_THAT(names_in(staging()), ElementsAre("Backup_Docs.zip", "Backup_Docs.zip.sha256"));
        EXPECT_EQ(server.stored().at("Backup_Docs.zip"), read_file(archive));
        ASSERT_EQ(history_lines().size(), 1u);
        EXPECT_THAT(history_lines()[0],
                    HasSubstr("\"local_output\": \"" + in_json(archive.string()) + "\""));
    }
}

// An upload that fails or is cancelled keeps the staged archive; the line naming it comes last
// before the job's error, which is recorded as ever.
TEST_F(StagedJob, FailedUploadLeavesTheArchiveStaged) {
    tavorel::test::write_pattern_file(dir / "Docs/big.bin", 3 << 20);
    struct Case {
        std::string name;
        std::function<void(tavorel::test::ScriptedFtpServer&)> script;
        bool closed_port = false;
        bool cancel = false;
        std::string failure;  // the start of the job's error
    } cases[] = {
        {"server refuses STOR",
         [](auto& s) {
             s.replies_in_turn["STOR"] = {"", "553 Could not create file.\r\n"};
         },
         false, false, "553 Could not create file."},
        {"closed port", {}, true, false, ""},
        {"cancelled", {}, false, true, "Backup cancelado (FTP)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        cancel.clear();
        tavorel::test::ScriptedFtpServer server;
        if (c.script)
            c.script(server);
        use_ftp(c.closed_port ? tavorel::test::free_tcp_port() : server.port());
        const Posted p = run([&](const std::string& line) {
            if (c.cancel && line == "Enviando para FTP...")
                cancel.set();
        });
        EXPECT_EQ(p.end_kind, "error");
        EXPECT_THAT(p.end_text, StartsWith(c.failure));
        const fs::path archive = staging() / "Backup_Docs.zip";
        ASSERT_FALSE(p.logs.empty());
        EXPECT_EQ(p.logs.back(), KEPT_LINE + archive.string());
        EXPECT_EQ(std::count_if(p.logs.begin(), p.logs.end(),
                                [](const auto& l) { return l.starts_with(KEPT_LINE); }),
                  1);
        EXPECT_THAT(names_in(staging()), ElementsAre("Backup_Docs.zip", "Backup_Docs.zip.sha256"));
        ASSERT_EQ(history_lines().size(), 1u);
        EXPECT_THAT(history_lines()[0],
                    HasSubstr("\"success\": false, \"profile\": \"Padrão\", \"error\": \"" +
                              in_json(p.end_text) + "\"}"));
    }
}

// What earlier runs left in the staging folder is counted once, before the upload, and stays:
// archives of this source with their checksum files, and a checksum file whose archive is gone.
// Other sources' archives, working copies of a run, other files and folders do not count.
TEST_F(StagedJob, LeftoversOfEarlierRunsAreCountedAndKept) {
    const fs::path stage = app / "_temp_dest";
    const std::map<std::string, std::size_t> counted{
        {"Backup_Docs.zip", 2000},
        {"Backup_Docs.zip.sha256", 60},
        {"Backup_Docs_2020-01-01_00-00-00_3.zip", 400},
        {"Backup_Docs_7.zip.sha256", 100},
    };
    // A working copy of a run of this process, which is alive: the job leaves it alone.
    const std::string working = ".tavorel-tmp-" +
                                std::to_string(tavorel::platform::current_process_id()) +
                                "-1-Backup_Docs_9.zip";
    const std::vector<std::string> ignored{"Backup_Docs2.zip", working, "notas.txt",
                                           "Backup_Docs_8.zip.part"};
    for (const auto& [name, size] : counted) write_file(stage / name, std::string(size, 'x'));
    for (const std::string& name : ignored) write_file(stage / name, std::string(5000, 'y'));
    fs::create_directories(stage / "Backup_Docs_5.zip");
    const auto before = names_in(stage);

    tavorel::test::ScriptedFtpServer server;
    use_ftp(server.port());
    const Posted p = run();
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    const std::string line =
        LEFTOVERS_LINE + staging().string() +
        " guarda 3 backup(s) de execuções anteriores (2,5 KB); apague-os quando estiverem no "
        "servidor FTP.";
    EXPECT_EQ(std::count(p.logs.begin(), p.logs.end(), line), 1);
    const auto at = std::find(p.logs.begin(), p.logs.end(), line);
    ASSERT_NE(at, p.logs.end());
    EXPECT_EQ(*std::next(at), "Enviando para FTP...");
    // The new archive took the next free name, went up and left; the rest is as it was.
    EXPECT_EQ(p.end_text, "/Backup_Docs_2.zip");
    EXPECT_TRUE(server.stored().contains("Backup_Docs_2.zip"));
    EXPECT_EQ(names_in(stage), before);
}

// An incremental profile without the local destination: its chain lives in the program folder, so
// the second run adds to the chain, and its archive takes a name of its own on the server, where
// the whole chain restores the source as it is now.
TEST_F(StagedJob, IncrementalChainGoesUpMemberByMember) {
    // Names other tests left on a shared server would be taken.
    if (const std::string why = tavorel::test::own_server_folder_unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto server = real_server();
    if (!server)
        GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
    use_ftp(server->port(), server->user(), server->password());
    cfg.incremental_enabled = true;
    for (int job = 1; job <= 2; ++job) {
        SCOPED_TRACE(job);
        write_file(dir / "Docs/muda.txt", "versão " + std::to_string(job));
        const Posted p = run();
        ASSERT_EQ(p.end_kind, "done") << p.end_text;
        EXPECT_THAT(p.logs, Contains(StartsWith(job == 1 ? "Backup concluído (completo): "
                                                         : "Backup concluído (incremental): ")));
        EXPECT_THAT(names_in(staging()), ElementsAre());
    }
    EXPECT_THAT(names_in(server->root()), Contains("Backup_Docs_2.zip"));
    const fs::path back = dir / "restaurado";
    tavorel::backup_engine::restore_backup(
        {.backup = server->root() / "Backup_Docs_2.zip", .destination_dir = back});
    EXPECT_EQ(files_below(back), files_below(dir / "Docs"));
}
