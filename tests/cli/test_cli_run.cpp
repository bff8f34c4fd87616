// `tavorel-cli run`: a saved profile's job from the command line, its refusals, Ctrl-C, and a
// SIGKILL in the middle of a ZIP job.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_app/config/app_config.h"
#include "backup_app/job/job_lock.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::config::AppConfig;
using tavorel::config::BackupConfig;
using tavorel::test::cli_path;
using tavorel::test::read_file;
using tavorel::test::lines_of;
using tavorel::test::run_command;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// A text as it appears between the quotes of a JSON string (Windows paths carry backslashes).
std::string in_json(const std::string& text) {
    const std::string quoted = nlohmann::json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}


class CliRun : public testing::Test {
protected:
    CliRun() {
        write_file(dir / "Docs/a.txt", "alpha");
        write_file(dir / "Docs/sub/b.txt", "beta");
        fs::create_directories(dir / "dest");
        base.source_dir = (dir / "Docs").string();
        base.destination_dir = (dir / "dest").string();
        base.include_timestamp = false;
    }

    // Saves the profiles, the first one active.
    void save(const std::vector<std::pair<std::string, BackupConfig>>& profiles) {
        AppConfig app{.active_profile = profiles.front().first};
        for (const auto& [name, cfg] : profiles) app.profiles.insert_or_assign(name, cfg);
        fs::create_directories(config.parent_path());
        tavorel::config::save_app_config(config, app);
    }

    tavorel::test::CommandResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        args.insert(args.begin(), {cli_path(), "run", "--config", config.string()});
        return run_command(args, env);
    }

#ifndef _WIN32
    // Starts `tavorel-cli run` in the background, stdout and stderr to files.
    pid_t spawn() {
        const std::string cli = cli_path(), cfg = config.string(), out = (dir / "out.txt").string(),
                          err = (dir / "err.txt").string();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::freopen(out.c_str(), "w", stdout);
            ::freopen(err.c_str(), "w", stderr);
            ::execl(cli.c_str(), cli.c_str(), "run", "--config", cfg.c_str(), nullptr);
            _exit(127);
        }
        return pid;
    }
#endif

    // Waits until a working copy of a run has data in the destination.
    bool wait_for_working_copy() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (fs::directory_iterator it(dir / "dest", ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().starts_with(".tavorel-tmp-") &&
                    (it->is_directory(ec) ? !fs::is_empty(it->path(), ec) : it->file_size(ec) > 0))
                    return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // Enough data that does not compress for the run to be still writing when the signal comes.
    void add_big_files() {
        std::mt19937_64 random(13);
        std::string block(8 << 20, '\0');
        for (int i = 0; i < 32; ++i) {
            for (std::size_t k = 0; k < block.size(); k += 8) {
                const std::uint64_t v = random();
                std::memcpy(&block[k], &v, 8);
            }
            write_file(dir / "Docs/big" / ("f" + std::to_string(i)), block);
        }
    }

    std::vector<std::string> history() {
        return fs::exists(dir / "app/history.jsonl") ? lines_of(read_file(dir / "app/history.jsonl"))
                                                     : std::vector<std::string>{};
    }

    TempDir dir;
    fs::path config = dir / "app/config.json";
    BackupConfig base;
};

}  // namespace

TEST_F(CliRun, RunsTheActiveOrNamedProfile) {
    BackupConfig zip = base;
    zip.incremental_enabled = true;
    BackupConfig folder = base;
    folder.compress_zip = false;
    save({{"Padrão", folder}, {"Meu perfil", zip}});

    auto r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(lines_of(r.out),
                ElementsAre("Iniciando backup...", "Destino: local", "Executando backup local...",
                            testing::MatchesRegex("Backup concluído: 2 arquivo\\(s\\), 9 B em .+,. s; "
                                                  "0 ignorado\\(s\\)\\."),
                            (dir / "dest/Backup_Docs").string()));
    EXPECT_EQ(r.err, "");

    r = run({"--profile", "Meu perfil"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = lines_of(r.out);
    EXPECT_EQ(out.back(), (dir / "dest/Backup_Docs.zip").string());
    // The profile's first incremental archive holds every file.
    EXPECT_THAT(out[out.size() - 2], testing::StartsWith("Backup concluído (completo): 2 arquivo(s), 9 B em "));
    // Manifest and history live beside the settings file.
    EXPECT_TRUE(fs::exists(dir / "app/manifest_Meu_perfil.json"));
    const auto records = history();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("\"profile\": \"Padrão\", \"local_output\": \"" +
                                      in_json((dir / "dest/Backup_Docs").string()) + "\", \"ftp_output\": \"\", \"skipped\": 0, \"zip\": false"));
    EXPECT_THAT(records[1], HasSubstr("\"profile\": \"Meu perfil\""));
}

TEST_F(CliRun, RefusalsAndUsage) {
    BackupConfig encrypted = base;
    encrypted.encrypt_enabled = true;
    BackupConfig no_destination = base;
    no_destination.local_enabled = false;
    // A disk that is not connected: its mount point's parent is there, the folder is not.
    BackupConfig unplugged = base;
    unplugged.destination_dir = (dir / "mnt/disco").string();
    fs::create_directories(dir / "mnt");
    save({{"Padrão", encrypted}, {"Nenhum", no_destination}, {"Desconectado", unplugged}});
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string err;
    } cases[] = {
        {{}, {}, 1, "Criptografia ativada, mas a senha está vazia.\n"},
        {{"--profile", "Nenhum"}, {}, 1, "Selecione pelo menos um destino (Local ou FTP).\n"},
        {{"--profile", "Desconectado"}, {}, 1, "A pasta de destino local não existe.\n"},
        {{"--profile", "Outro"}, {}, 1, "Perfil não encontrado: Outro\n"},
        {{"--bogus"}, {}, 2, ""},
        {{"--profile"}, {}, 2, ""},
        {{}, {{"TAVOREL_ZIP_PASSWORD", "segredo"}}, 0, ""},
    };
    for (const Case& c : cases) {
        auto r = run(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 1) {
            EXPECT_EQ(r.err, c.err);
        } else if (c.exit_code == 2) {
            EXPECT_THAT(r.err, HasSubstr("Uso: tavorel-cli run"));
        }
    }
    // A refused run leaves no history record; only the run that went through does.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir / "mnt"));
    auto missing = run_command({cli_path(), "run", "--config", (dir / "none.json").string()});
    EXPECT_EQ(missing.exit_code, 1);
}

// The lock stands for a job of the same profile in the window or in another run.
TEST_F(CliRun, AJobOfTheSameProfileRunningElsewhereRefusesTheRun) {
    save({{"Padrão", base}, {"Meu perfil", base}});
    {
        const auto held = tavorel::job::JobLock::take(dir / "app", "Padrão");
        const auto shared =
            tavorel::job::JobLock::take(dir / "app", "Meu_perfil");  // the same manifest
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"--profile", "Meu perfil"}}) {
            SCOPED_TRACE(args.empty() ? "active profile" : args[1]);
            auto r = run(args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "Já existe um backup deste perfil em andamento.\n");
            EXPECT_EQ(r.out, "");
        }
        EXPECT_TRUE(history().empty());
        EXPECT_TRUE(fs::is_empty(dir / "dest"));
    }
    // Each job lets the lock go when it ends, so the next one starts.
    for (int i = 0; i < 2; ++i) {
        auto r = run({});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(CliRun, InterruptCancelsAndRecordsTheFailure) {
#ifdef _WIN32
    GTEST_SKIP() << "sends SIGINT/SIGTERM to a forked child; on Windows Ctrl-C arrives through the console "
                    "handler, which needs a console shared with the test (GenerateConsoleCtrlEvent)";
#else
    base.compress_zip = false;
    save({{"Padrão", base}});
    add_big_files();
    pid_t pid = spawn();
    ASSERT_TRUE(wait_for_working_copy());
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 1) << "the run finished before the interrupt arrived";
    EXPECT_EQ(read_file(dir / "err.txt"), "Backup cancelado.\n");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_THAT(history()[0], HasSubstr("\"success\": false, \"profile\": \"Padrão\", \"error\": \"Backup cancelado.\"}"));
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
#endif
}

// A ZIP job killed outright leaves nothing that passes for a backup: retention keeps the good
// archive, and the next run succeeds and clears the leftover.
TEST_F(CliRun, KilledZipJobLeavesTheGoodArchive) {
#ifdef _WIN32
    GTEST_SKIP() << "starts the CLI in the background and kills it with SIGKILL (fork, kill)";
#else
    if (!tavorel::test::have_tool("sha256sum")) GTEST_SKIP() << "sha256sum missing";
    BackupConfig cfg = base;
    cfg.retention_enabled = true;
    cfg.retention_keep_last = 1;  // one backup: an archive and its checksum file
    save({{"Padrão", cfg}});
    ASSERT_EQ(run({}).exit_code, 0);
    const std::string good = read_file(dir / "dest/Backup_Docs.zip");

    add_big_files();
    pid_t pid = spawn();
    ASSERT_TRUE(wait_for_working_copy());
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(dir / "dest/Backup_Docs.zip"), good);
    EXPECT_FALSE(fs::exists(dir / "dest/Backup_Docs_2.zip"));
    EXPECT_EQ(history().size(), 1u);

    fs::remove_all(dir / "Docs/big");
    auto r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), (dir / "dest/Backup_Docs_2.zip").string());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "dest")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("Backup_Docs_2.zip", "Backup_Docs_2.zip.sha256"));
    auto sum = run_command({"sha256sum", "-c", "Backup_Docs_2.zip.sha256"}, {}, {}, dir / "dest");
    EXPECT_EQ(sum.exit_code, 0) << sum.out << sum.err;
    EXPECT_EQ(history().size(), 2u);
#endif
}
