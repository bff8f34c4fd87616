// The restore as the window runs it: the checks of its dialog, whether a backup needs a password,
// and the message that ends it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/job/backup_job.h"
#include "backup_app/job/restore_job.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::job;
using tavorel::test::files_below;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {

// Collects what a job posts: it counts progress messages, keeps each log line, and takes any other
// kind as the single end message. A second end message fails the test.
struct Posted {
    std::vector<std::string> logs;
    std::string end_kind, end_text;
    int progress = 0;

    PostFn post() {
        // The callback captures `this`, so the Posted object must outlive the job it was given to.
        // Every caller here keeps it on the stack across the job call.
        return [this](const std::string& kind, Payload payload) {
            if (kind == "progress") {
                ++progress;
            } else if (kind == "log") {
                // std::get throws if a log payload is not a string.
                logs.push_back(std::get<std::string>(payload));
            } else {
                EXPECT_TRUE(end_kind.empty()) << "a second end message: " << kind;
                end_kind = kind;
                end_text = std::get<std::string>(payload);
            }
        };
    }
};

// Runs one ZIP job of `src` into `dest` and returns the archive it made.
fs::path zip_job(const fs::path& src, const fs::path& dest, const fs::path& app, bool incremental,
                 const std::string& password) {
    tavorel::config::BackupConfig cfg;
    cfg.source_dir = src.string();
    cfg.destination_dir = dest.string();
    cfg.compress_zip = true;
    cfg.incremental_enabled = incremental;
    // Encryption is switched on exactly when a password is given.
    cfg.encrypt_enabled = !password.empty();
    Posted posted;
    run_backup_job({.cfg = cfg,
                    .encrypt_password = password,
                    .profile = "Padrão",
                    .app_dir = app,
                    .post = posted.post()});
    EXPECT_EQ(posted.end_kind, "done") << posted.end_text;
    // The "done" message carries the archive's path, which becomes the return value.
    return posted.end_text;
}

}  // namespace

TEST(RestoreJob, ChecksNameTheFirstChoiceMissing) {
    TempDir dir;
    const fs::path folder = dir / "Backup_Docs", archive = dir / "Backup_Docs.zip";
    write_file(folder / "a.txt", "a");
    // The archive is not a real ZIP. The "encrypted" cases pass needs_password explicitly, so
    // check_restore judges only the paths and that flag.
    write_file(archive, "não é zip");
    struct Case {
        const char* label;
        RestoreJobArgs args;
        bool needs_password;
        std::optional<std::string> problem;
    };
    // "x" / ".." resolves back to the backup folder, so it is refused like the folder itself. A
    // sibling folder whose name only starts with the same text is accepted.
    const Case cases[] = {
        {"nothing chosen",
         {},
         false,
         "Escolha o backup a restaurar: um arquivo .zip ou uma pasta de backup."},
        {"backup gone",
         {.backup = dir / "sumiu.zip", .destination_dir = dir / "out"},
         false,
         "O backup escolhido não existe: " + (dir / "sumiu.zip").string()},
        {"no destination",
         {.backup = archive},
         false,
         "Escolha a pasta de destino da restauração."},
        {"destination is the backup folder",
         {.backup = folder, .destination_dir = folder},
         false,
         "A pasta de destino não pode ficar dentro da pasta do backup."},
        {"destination inside the backup folder",
         {.backup = folder, .destination_dir = folder / "x" / ".."},
         false,
         "A pasta de destino não pode ficar dentro da pasta do backup."},
        {"destination beside the backup folder",
         {.backup = folder, .destination_dir = dir / "Backup_Docs2"},
         false,
         std::nullopt},
        {"an archive may be restored into its own folder",
         {.backup = archive, .destination_dir = dir.path()},
         false,
         std::nullopt},
        {"encrypted without password",
         {.backup = archive, .destination_dir = dir / "out"},
         true,
         "O backup está criptografado: digite a senha."},
        {"encrypted with password",
         {.backup = archive, .destination_dir = dir / "out", .password = "x"},
         true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(check_restore(c.args, c.needs_password), c.problem);
    }
}

TEST(RestoreJob, APasswordIsNeededWhenAnyArchiveOfTheChainIsEncrypted) {
    TempDir dir;
    const fs::path src = dir / "Docs", app = dir / "app";
    write_file(src / "a.txt", "primeira versão");
    fs::create_directories(dir / "plain");
    fs::create_directories(dir / "secret");
    // A plain, non-incremental archive with no password, made in its own folder, never needs one.
    const fs::path plain = zip_job(src, dir / "plain", app, false, "");
    // The first archive of an encrypted incremental chain in "secret"; the second job adds to the
    // same chain.
    const fs::path full = zip_job(src, dir / "secret", app, true, "segredo");
    // Nothing changed: the second member of the chain holds no entry, so only its chain says that
    // the restore needs the password.
    const fs::path unchanged = zip_job(src, dir / "secret", app, true, "segredo");
    write_file(dir / "lixo.zip", "não é zip");

    EXPECT_FALSE(backup_needs_password(plain));
    EXPECT_TRUE(backup_needs_password(full));
    EXPECT_TRUE(backup_needs_password(unchanged));
    // A folder, a file that is not a ZIP, a missing path and an empty path all answer false
    // instead of throwing.
    EXPECT_FALSE(backup_needs_password(dir / "plain"));  // a folder
    EXPECT_FALSE(backup_needs_password(dir / "lixo.zip"));
    EXPECT_FALSE(backup_needs_password(dir / "sumiu.zip"));
    EXPECT_FALSE(backup_needs_password({}));
}

TEST(RestoreJob, EndsWithTheSummaryOrWhatCouldNotBeRestored) {
    TempDir dir;
    const fs::path src = dir / "Docs", app = dir / "app";
    // 22 files are used so that 22 failures exceed the 20 names the end message lists.
    for (int i = 0; i < 22; ++i)
        write_file(src / ("f" + std::to_string(i) + ".txt"), "arquivo " + std::to_string(i));
    fs::create_directories(dir / "dest");
    // Encrypted but not incremental, so the archive alone holds every file.
    const fs::path archive = zip_job(src, dir / "dest", app, false, "segredo");

    {
        SCOPED_TRACE("everything restored");
        Posted posted;
        // run_restore_job returns true only when everything was restored.
        EXPECT_TRUE(run_restore_job({.backup = archive,
                                     .destination_dir = dir / "ok",
                                     .password = "segredo",
                                     .post = posted.post()}));
        EXPECT_EQ(posted.end_kind, "restore_done");
        EXPECT_EQ(posted.end_text, "Restaurado(s) 22 arquivo(s) em " + (dir / "ok").string() + ".");
        EXPECT_GT(posted.progress, 0);
        // The restored tree must match the source file for file.
        EXPECT_EQ(files_below(dir / "ok"), files_below(src));
    }
    {
        SCOPED_TRACE("wrong password: nothing written");
        Posted posted;
        // A wrong password fails before any file is written, and the error names only the
        // archive's file name.
        EXPECT_FALSE(run_restore_job({.backup = archive,
                                      .destination_dir = dir / "wrong",
                                      .password = "errada",
                                      .post = posted.post()}));
        EXPECT_EQ(posted.end_kind, "restore_error");
        EXPECT_EQ(posted.end_text, "Senha incorreta para " + archive.filename().string() + ".");
        EXPECT_TRUE(files_below(dir / "wrong").empty());
    }
    {
        SCOPED_TRACE("files left out: the summary, then twenty names");
        // A folder in the place of each file: none can be written, even when replacing.
        for (int i = 0; i < 22; ++i)
            fs::create_directories(dir / "busy" / ("f" + std::to_string(i) + ".txt"));
        Posted posted;
        // overwrite is true, yet each target name is a folder, so every file fails.
        EXPECT_FALSE(run_restore_job({.backup = archive,
                                      .destination_dir = dir / "busy",
                                      .overwrite = true,
                                      .password = "segredo",
                                      .post = posted.post()}));
        EXPECT_EQ(posted.end_kind, "restore_error");
        std::vector<std::string> lines;
        // Splits the end text on "\n". The piece after the last newline is appended after the
        // loop, giving the summary, 20 names and "... e mais 2": 22 lines.
        std::size_t start = 0;
        for (std::size_t nl; (nl = posted.end_text.find('\n', start)) != std::string::npos;
             start = nl + 1)
            lines.push_back(posted.end_text.substr(start, nl - start));
        lines.push_back(posted.end_text.substr(start));
        ASSERT_EQ(lines.size(), 22u);
        EXPECT_EQ(lines[0], "Restaurado(s) 0 arquivo(s) em " + (dir / "busy").string() +
                                "; 22 não restaurado(s).");
        EXPECT_EQ(lines[21], "... e mais 2.");
        // The log carries all 22 names, while the end message keeps the first 20 in the same
        // order, so lines[i] matches logs[i - 1].
        ASSERT_EQ(posted.logs.size(), 22u);  // every name in the log
        for (int i = 1; i <= 20; ++i) {
            EXPECT_EQ(lines[i], posted.logs[i - 1]);
            EXPECT_TRUE(lines[i].starts_with("Não restaurado: f")) << lines[i];
        }
    }
}
