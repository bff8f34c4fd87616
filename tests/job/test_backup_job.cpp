// The backup job end to end: real engine, real FTP servers on 127.0.0.1, a temporary program folder.
#include "backup_app/job/backup_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "backup_job_fixture.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::job;
using namespace tavorel::job_test;
using tavorel::config::BackupConfig;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Local off, ZIP off, FTP on: no local run, the source folder itself is uploaded and is the output.
TEST_F(BackupJob, FtpOnlyFolderUploadsTheSourceItself) {
    auto server = real_server();
    if (!server) GTEST_SKIP() << tavorel::test::pyftpdlib_unavailable();
    use_ftp(server->port(), server->user(), server->password());
    cfg.local_enabled = false;
    cfg.compress_zip = false;
    cfg.ftp_remote_dir = "/up";
    cfg.source_dir = (dir / "Docs").string() + "//";

    Posted p = run();
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    EXPECT_EQ(p.end_text, (dir / "Docs").string());
    EXPECT_THAT(p.logs, Not(Contains("Executando backup local...")));
    EXPECT_EQ(read_file(server->root() / "up/sub/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(app / "_temp_dest"));
    ASSERT_EQ(history_lines().size(), 1u);
    EXPECT_THAT(history_lines()[0], HasSubstr("\"local_output\": \"" + in_json((dir / "Docs").string()) + "\", \"ftp_output\": \"/up\""));
    // Without a local copy the figures are the upload's.
    EXPECT_THAT(history_lines()[0], HasSubstr("\"files\": 2, \"bytes\": 9, \"duration_s\": "));
    EXPECT_THAT(p.logs, Contains(testing::StartsWith("Backup concluído: 2 arquivo(s), 9 B em ")));
}

TEST_F(BackupJob, HistoryRecordsByteForByte) {
    cfg.compress_zip = false;
    Posted ok = run();
    ASSERT_EQ(ok.end_kind, "done") << ok.end_text;
    // The summary closes the job's lines; only its time is not known in advance.
    ASSERT_EQ(ok.logs.size(), 2u);
    EXPECT_EQ(ok.logs[0], "Executando backup local...");
    EXPECT_THAT(ok.logs[1], testing::MatchesRegex("Backup concluído: 2 arquivo\\(s\\), 9 B em .+,. s; "
                                                  "0 ignorado\\(s\\)\\."));

    // A missing source fails before any stage: the mirror of that name loses nothing.
    cfg.source_dir = (dir / "missing").string();
    cfg.compress_zip = true;
    cfg.mirror_enabled = true;
    write_file(dir / "dest/Mirror_missing/kept.txt", "kept");
    Posted failed = run();
    EXPECT_TRUE(fs::exists(dir / "dest/Mirror_missing/kept.txt"));
    EXPECT_EQ(failed.end_kind, "error");
    EXPECT_EQ(failed.end_text, "A pasta de origem não existe: " + (dir / "missing").string());

    std::vector<std::string> lines = history_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The job's time, a number of seconds, is the last member of a success record.
    const std::size_t time_at = lines[0].rfind("\"duration_s\": ");
    ASSERT_NE(time_at, std::string::npos) << lines[0];
    const auto duration = nlohmann::json::parse(lines[0].substr(time_at + 14, lines[0].size() - time_at - 15));
    EXPECT_TRUE(duration.is_number() && duration.get<double>() >= 0) << lines[0];
    lines[0] = lines[0].substr(0, time_at) + "\"duration_s\": T}";
    EXPECT_THAT(lines,
                ElementsAre("{\"started_at\": \"2024-03-05T14:07:10\", \"ended_at\": \"2024-03-05T14:07:11\", \"success\": true, "
                            "\"profile\": \"Padrão\", \"local_output\": \"" +
                                in_json((dir / "dest/Backup_Docs").string()) +
                                "\", \"ftp_output\": \"\", \"skipped\": 0, \"zip\": false, \"incremental\": false, "
                                "\"sha256\": true, \"encrypted\": false, \"files\": 2, \"bytes\": 9, \"duration_s\": T}",
                            "{\"started_at\": \"2024-03-05T14:07:10\", \"ended_at\": \"2024-03-05T14:07:11\", \"success\": false, "
                            "\"profile\": \"Padrão\", \"error\": \"A pasta de origem não existe: " +
                                in_json((dir / "missing").string()) + "\"}"));
}

// An upload failing after a good local backup: the archive stays, retention does not run, and the
// failure record has no local_output.
TEST_F(BackupJob, UploadFailureAfterLocalBackupKeepsArchiveAndSkipsRetention) {
    tavorel::test::ScriptedFtpServer server;
    server.replies["PASS"] = "530 Login incorrect.\r\n";
    use_ftp(server.port());
    cfg.retention_enabled = true;
    cfg.retention_keep_last = 0;  // would remove the new archive itself

    Posted p = run();
    EXPECT_EQ(p.end_kind, "error");
    EXPECT_THAT(p.end_text, HasSubstr("530 Login incorrect."));
    EXPECT_TRUE(fs::exists(dir / "dest/Backup_Docs.zip"));
    EXPECT_THAT(p.logs, Not(Contains("Aplicando retenção...")));
    ASSERT_EQ(history_lines().size(), 1u);
    EXPECT_THAT(history_lines()[0], Not(HasSubstr("local_output")));
    EXPECT_THAT(history_lines()[0], HasSubstr("\"success\": false, \"profile\": \"Padrão\", \"error\": \""));
}

// Three files skipped by the local run and one by the upload of the new backup folder count 4;
// the mirror's lines do not count.
TEST_F(BackupJob, SkippedFilesAddUpAcrossStages) {
    TAVOREL_REQUIRE_PERMISSIONS();
    for (const char* name : {"x1", "x2", "x3"}) write_file(dir / "Docs" / name, "locked");
    fs::remove(dir / "Docs/sub/b.txt");
    tavorel::test::Unreadable l1(dir / "Docs/x1"), l2(dir / "Docs/x2"), l3(dir / "Docs/x3");
    write_file(dir / "Docs/sub/c.txt", "gamma");
    tavorel::test::ScriptedFtpServer server;
    // The empty store that tries the renames, then the first file is refused and the second taken.
    server.replies_in_turn["STOR"] = {"", "553 Could not create file.\r\n"};
    use_ftp(server.port());
    cfg.compress_zip = false;
    cfg.mirror_enabled = true;
    write_file(dir / "dest/Mirror_Docs/stray.txt", "removed by the mirror");

    Posted p = run();
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    EXPECT_THAT(p.logs, Contains(HasSubstr("Arquivo ignorado (FTP): " + (dir / "dest/Backup_Docs").string())));
    EXPECT_THAT(p.logs, Contains("Espelho: removidos 1 arquivo(s) no destino."));
    ASSERT_EQ(history_lines().size(), 1u);
    EXPECT_THAT(history_lines()[0], HasSubstr("\"skipped\": 4,"));
}

// A server that refuses every file, or that knows no TLS while the profile pins a certificate:
// the job fails with the upload's message, never "Backup concluído", and its record says so. The
// pin means TLS even with the switch off, so nothing follows the refused AUTH TLS.
TEST_F(BackupJob, UploadThatStoredNothingFailsTheJob) {
    struct Case {
        std::string name;
        std::string stor_reply;
        std::string pin;
        std::string failure;
    } cases[] = {
        {"every file refused", "553 Could not create file.\r\n", "",
         "O servidor FTP não aceitou nenhum arquivo: 553 Could not create file."},
        {"pinned certificate, server without TLS", "", std::string(64, 'b'),
         "O servidor FTP recusou o TLS (AUTH TLS): 502 Command not implemented."},
    };
    cfg.compress_zip = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app / "history.jsonl");
        tavorel::test::ScriptedFtpServer server;
        if (!c.stor_reply.empty()) server.replies["STOR"] = c.stor_reply;
        use_ftp(server.port());
        cfg.ftp_tls = false;
        cfg.ftp_tls_fingerprint = c.pin;
        Posted p = run();
        EXPECT_EQ(p.end_kind, "error");
        EXPECT_EQ(p.end_text, c.failure);
        EXPECT_THAT(p.logs, Not(Contains("FTP concluído: /")));
        ASSERT_EQ(history_lines().size(), 1u);
        EXPECT_THAT(history_lines()[0], HasSubstr("\"success\": false"));
        EXPECT_THAT(history_lines()[0], HasSubstr("\"error\": \"" + in_json(c.failure) + "\"}"));
        if (!c.pin.empty()) {
            EXPECT_THAT(server.commands(), ElementsAre("AUTH TLS"));
        }
        EXPECT_TRUE(server.stored().empty());
    }
}

// Cancelling at each stage: the stage's own message ends the job as a failure; retention does not
// test the flag, so a cancel there lets the job finish.
TEST_F(BackupJob, CancelAtEachStage) {
    tavorel::test::write_pattern_file(dir / "Docs/big.bin", 3 << 20);
    tavorel::test::ScriptedFtpServer server;
    struct Case {
        std::string stage_line;
        std::string end_kind;
        std::string end_text;
    } cases[] = {
        {"Executando backup local...", "error", "Backup cancelado."},
        {"Atualizando espelho (Mirror)...", "error", "Cancelado."},
        {"Enviando para FTP...", "error", "Backup cancelado (FTP)."},
        {"Aplicando retenção...", "done", ""},
    };
    cfg.mirror_enabled = true;
    cfg.retention_enabled = true;
    use_ftp(server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage_line);
        cancel.clear();
        fs::remove(app / "history.jsonl");
        Posted p = run([&](const std::string& line) {
            if (line == c.stage_line) cancel.set();
        });
        EXPECT_EQ(p.end_kind, c.end_kind);
        if (c.end_kind == "error") {
            EXPECT_EQ(p.end_text, c.end_text);
            ASSERT_EQ(history_lines().size(), 1u);
            EXPECT_THAT(history_lines()[0], HasSubstr("\"error\": \"" + c.end_text + "\"}"));
        }
    }
}

// A destination chosen inside the source: the job's backups and its mirror hold neither earlier
// backups nor the mirror, and the log says so once per job.
TEST_F(BackupJob, DestinationInsideSourceHoldsNoEarlierBackupOrMirror) {
    const fs::path dest = dir / "Docs/Backups";
    fs::create_directories(dest);
    cfg.destination_dir = dest.string();
    cfg.compress_zip = false;
    cfg.mirror_enabled = true;
    const auto files_below = [](const fs::path& root) {
        std::set<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) files.insert(e.path().lexically_relative(root).generic_string());
        return files;
    };
    const std::set<std::string> source_files{"a.txt", "sub/b.txt"};
    const std::string line = "Pasta deixada de fora da origem (destino dentro da origem): " + dest.string();
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const Posted p = run();
        ASSERT_EQ(p.end_kind, "done") << p.end_text;
        EXPECT_EQ(std::count(p.logs.begin(), p.logs.end(), line), 1);
        EXPECT_EQ(files_below(fs::path(std::u8string(p.end_text.begin(), p.end_text.end()))), source_files);
        EXPECT_EQ(files_below(dest / "Mirror_Docs"), source_files);
    }
}

// A job with FTP alone uploads the source folder itself: the program's staging folder inside it
// (a program kept in Documentos) stays out of the upload.
TEST_F(BackupJob, UploadOfTheSourceLeavesOutTheStagingFolderInside) {
    app = dir / "Docs/Tavorel";
    write_file(app / "_temp_dest/Backup_Docs.zip", "restos de um envio anterior");
    cfg.local_enabled = false;
    cfg.compress_zip = false;
    tavorel::test::ScriptedFtpServer server;
    use_ftp(server.port());
    const Posted p = run();
    ASSERT_EQ(p.end_kind, "done") << p.end_text;
    EXPECT_THAT(p.logs, Contains("Pasta deixada de fora da origem (destino dentro da origem): " +
                                 (app / "_temp_dest").string()));
    std::vector<std::string> stored;
    for (const auto& [name, data] : server.stored()) stored.push_back(name);
    EXPECT_THAT(stored, Contains(HasSubstr("a.txt")));
    EXPECT_THAT(stored, Not(Contains(HasSubstr("_temp_dest"))));
}

TEST(BackupJobNames, SafeProfileName) {
    const std::string fifty(50, 'a');
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Padrão", "Padrão"},
        {"Meu perfil", "Meu_perfil"},
        {"a/b\\c:d.e", "a_b_c_d_e"},
        {"x²³½Ⅻ٣-_", "x²³½Ⅻ٣-_"},
        {"日本語", "日本語"},
        {"💾 backup", "__backup"},
        {"", "padrao"},
        {fifty + "bcd", fifty},
        {std::string(49, 'a') + "ção", std::string(49, 'a') + "ç"},
        {std::string("a\xff") + "b", "a_b"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_profile_name(c.in), c.out) << c.in;
    // Names that differ only in replaced characters share one manifest.
#ifdef _WIN32
    const fs::path app = "C:\\app";
#else
    const fs::path app = "/app";
#endif
    EXPECT_EQ(manifest_path(app, "a b"), manifest_path(app, "a.b"));
    EXPECT_EQ(manifest_path(app, " "), app / "manifest__.json");
}

TEST(BackupJobNames, MirrorAndRetentionNames) {
    TempDir dir;
    fs::create_directories(dir / "Docs");
    EXPECT_EQ(mirror_folder((dir / "d").string(), (dir / "Docs").string() + "/"), dir / "d/Mirror_Docs");
    EXPECT_EQ(mirror_folder((dir / "d").string(), "/"), dir / "d/Mirror_");
    EXPECT_EQ(retention_prefix("/"), "Backup_origem");
    EXPECT_EQ(platform_path_text("/a//b/./c/"), fs::path("/a/b/c").make_preferred().string());
    EXPECT_EQ(platform_path_text("/"), fs::path("/").make_preferred().string());

    // The mirror takes the name as entered, retention the name the run gives its outputs.
    std::error_code ec;
    fs::create_directory_symlink(dir / "Docs", dir / "link", ec);
#ifdef _WIN32
    if (ec) GTEST_SKIP() << "this Windows cannot create a symbolic link to a folder: " << ec.message();
#endif
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(mirror_folder((dir / "d").string(), (dir / "link").string()), dir / "d/Mirror_link");
    EXPECT_EQ(retention_prefix((dir / "link").string()), "Backup_Docs");
}

TEST(BackupJobNames, CountingMessagesCountsOnlySkippedLines) {
    std::vector<std::string> posted;
    CountingMessages counting([&](const std::string& kind, Payload payload) {
        EXPECT_EQ(kind, "log");
        posted.push_back(std::get<std::string>(payload));
    });
    for (const char* line : {"Arquivo ignorado: /a (x)", "Arquivo ignorado (FTP): /b (y)", "arquivo ignorado: /c",
                             " Arquivo ignorado", "Espelho: removidos 2 arquivo(s) no destino.", "Retenção: removidos 1."})
        counting(line);
    EXPECT_EQ(counting.skipped(), 2);
    EXPECT_EQ(posted.size(), 6u);
}
