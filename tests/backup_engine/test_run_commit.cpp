#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/partial_output.h"
#include "backup_app/backup_engine/retention.h"
#include "backup_app/platform/output_lock.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using tavorel::test::write_pattern_file;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

int count_partials(const fs::path& dir) {
    int n = 0;
    for (const auto& name : names_in(dir)) n += is_partial_output_name(name) ? 1 : 0;
    return n;
}

struct RunResult {
    std::vector<std::string> lines;
    std::string error;
    fs::path out;
};

RunResult backup(RunBackupArgs args) {
    RunResult r;
    args.on_progress = args.on_progress ? args.on_progress : [](const ProgressInfo&) {};
    args.on_message = [&](const std::string& l) { r.lines.push_back(l); };
    try {
        r.out = run_backup(args);
    } catch (const BackupError& e) {
        r.error = e.what();
    }
    return r;
}

#ifndef _WIN32
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}
#endif

#ifndef _WIN32
// A small file system of its own, to fill up or to make read-only. Needs the right to mount.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, bool read_only) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};
#endif

}  // namespace

// A backup killed half-way (kill -9, a power cut, the window closed mid-job) leaves nothing under
// a final name, so retention never keeps it in place of a good backup; the next run clears it.
TEST(RunCommit, KilledRunLeavesNoBackupNameAndIsClearedByTheNextRun) {
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "zip" : "folder");
        TempDir dir;
        const fs::path src = dir / "Src", dst = dir / "dst";
        write_file(src / "small.txt", "ok");
        const RunBackupArgs base{.source_dir = src, .destination_dir = dst, .compress_zip = zip, .include_timestamp = false};
        RunResult good = backup(base);
        ASSERT_EQ(good.error, "");
        write_pattern_file(src / "f0.bin", 25 * MiB);

#ifdef _WIN32
        // The run is a child process ended outright half-way. The child runs this test afresh in
        // folders of its own; the variable points it at this iteration's.
        const wchar_t* variable = zip ? L"TAVOREL_TEST_KILLED_ZIP" : L"TAVOREL_TEST_KILLED_FOLDER";
        if (::GetEnvironmentVariableW(variable, nullptr, 0) == 0) ::SetEnvironmentVariableW(variable, dir.path().c_str());
        EXPECT_EXIT(
            {
                wchar_t inherited[4096];
                ::GetEnvironmentVariableW(variable, inherited, 4096);
                RunBackupArgs a = base;
                a.source_dir = fs::path(inherited) / "Src";
                a.destination_dir = fs::path(inherited) / "dst";
                a.on_progress = [](const ProgressInfo& p) {
                    if (p.transferred_bytes >= 3 * MiB) ::TerminateProcess(::GetCurrentProcess(), 77);
                };
                try {
                    run_backup(a);
                } catch (...) {
                }
                ::ExitProcess(0);  // not reached when the end came
            },
            ::testing::ExitedWithCode(77), "");
        ::SetEnvironmentVariableW(variable, nullptr);
#else
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RunBackupArgs a = base;
            a.on_progress = [](const ProgressInfo& p) {
                if (p.transferred_bytes >= 3 * MiB) ::kill(::getpid(), SIGKILL);
            };
            try {
                run_backup(a);
            } catch (...) {
            }
            _exit(0);  // not reached when the kill came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
#endif

        const std::set<std::string> good_names =
            zip ? std::set<std::string>{"Backup_Src.zip", "Backup_Src.zip.sha256"} : std::set<std::string>{"Backup_Src"};
        std::set<std::string> left = names_in(dst);
        EXPECT_EQ(count_partials(dst), 1);
        for (const auto& name : left) {
            if (is_partial_output_name(name)) continue;
            EXPECT_TRUE(good_names.count(name)) << name;
        }

        apply_retention_local({.destination_dir = dst, .backup_prefix = "Backup_Src", .keep_last = 2, .keep_days = 0});
        for (const auto& name : good_names) EXPECT_TRUE(fs::exists(dst / name)) << name;

        RunResult next = backup(base);
        ASSERT_EQ(next.error, "");
        EXPECT_EQ(next.out.filename(), zip ? "Backup_Src_2.zip" : "Backup_Src_2");
        EXPECT_EQ(count_partials(dst), 0);
        if (!zip) {
            EXPECT_EQ(fs::file_size(next.out / "f0.bin"), static_cast<std::uintmax_t>(25 * MiB));
        }
    }
}

// Two runs into one destination at once never take each other's working copy for a leftover.
TEST(RunCommit, OnlyWorkingCopiesOfDeadRunsAreRemoved) {
    TempDir dir;
    const fs::path dst = dir / "dst";
    fs::create_directories(dst);
    PartialOutput live(PartialOutput::Kind::folder, dst / "Backup_A");
    write_file(live.path() / "x.txt", "x");

#ifdef _WIN32
    // Windows numbers processes in steps of four, far below this.
    const long dead = 0x3ffffff0;
    ASSERT_FALSE(tavorel::platform::process_alive(dead));
#else
    pid_t dead = ::fork();
    if (dead == 0) _exit(0);
    ::waitpid(dead, nullptr, 0);
#endif
    const fs::path orphan = dst / (".tavorel-tmp-" + std::to_string(dead) + "-1-Backup_B");
    write_file(orphan / "y.txt", "y");
    const fs::path orphan_file = dst / (".tavorel-tmp-" + std::to_string(dead) + "-2-Backup_B.zip");
    write_file(orphan_file, "PK");
    // Unlocked but of a live process and fresh: it may be a working copy a moment before its lock.
    const fs::path fresh =
        dst / (".tavorel-tmp-" + std::to_string(tavorel::platform::current_process_id()) + "-999-Backup_C.zip");
    write_file(fresh, "PK");

    remove_stale_partial_outputs(dst);
    EXPECT_TRUE(fs::exists(live.path() / "x.txt"));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(orphan_file));
    EXPECT_EQ(live.commit(), dst / "Backup_A");
    EXPECT_EQ(read_file(dst / "Backup_A/x.txt"), "x");
}

// A name taken while the run was writing gives the next free name; nothing is ever replaced.
TEST(RunCommit, CommitNeverReplacesAnOutputThatAppearedMeanwhile) {
    TempDir dir;
    const fs::path dst = dir / "dst";
    fs::create_directories(dst);
    PartialOutput out(PartialOutput::Kind::folder, dst / "Backup_A");
    write_file(out.path() / "new.txt", "new");
    write_file(dst / "Backup_A/old.txt", "old");
    EXPECT_EQ(out.commit(), dst / "Backup_A_2");
    EXPECT_EQ(read_file(dst / "Backup_A/old.txt"), "old");
    EXPECT_EQ(read_file(dst / "Backup_A_2/new.txt"), "new");
}

// A link planted under the checksum file's name is replaced, never written through.
TEST(RunCommit, ChecksumFileDoesNotFollowAPlantedLink) {
    TempDir dir;
    write_file(dir / "Src/a.txt", "a");
    write_file(dir / "victim.txt", "intacto");
    fs::create_directories(dir / "dst");
    std::error_code ec;
    fs::create_symlink(dir / "victim.txt", dir / "dst/Backup_Src.zip.sha256", ec);
#ifdef _WIN32
    if (ec) GTEST_SKIP() << "this system cannot create a file link (wine 8 has no symbolic links)";
#endif
    ASSERT_FALSE(ec) << ec.message();
    RunResult r = backup({.source_dir = dir / "Src", .destination_dir = dir / "dst", .compress_zip = true, .include_timestamp = false});
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.out.filename(), "Backup_Src.zip");
    EXPECT_EQ(read_file(dir / "victim.txt"), "intacto");
    EXPECT_FALSE(fs::is_symlink(dir / "dst/Backup_Src.zip.sha256"));
    EXPECT_TRUE(read_file(dir / "dst/Backup_Src.zip.sha256").ends_with("  Backup_Src.zip\n"));
}

// A destination that cannot take the data fails the run; it is not a backup with skipped files.
TEST(RunCommit, FullOrReadOnlyDestinationFailsTheRunAndLeavesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a small file system mounted on the spot; the Windows errors that mean full, "
                    "read-only or failing are checked against the same mapping in SystemErrors";
#else
    struct Case {
        const char* name;
        bool zip;
        bool incremental;
        bool read_only;
    };
    const Case cases[] = {
        {"folder, full", false, false, false},
        {"zip, full", true, false, false},
        {"incremental zip, full", true, true, false},
        {"folder, read-only", false, false, true},
        {"zip, read-only", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dst = dir / "disk";
        SmallDisk disk(dst, c.read_only);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        write_file(dir / "Src/a.txt", "a");
        write_file(dir / "Src/big.bin", random_bytes(3 * MiB, 7));
        write_file(dir / "Src/z.txt", "z");
        const fs::path manifest = dir / "manifest.json";
        write_file(manifest, "{}");

        RunResult r = backup({.source_dir = dir / "Src",
                        .destination_dir = dst,
                        .compress_zip = c.zip,
                        .include_timestamp = false,
                        .incremental_enabled = c.incremental,
                        .incremental_manifest_path = c.incremental ? manifest : fs::path()});
        EXPECT_TRUE(r.error.starts_with("Não foi possível gravar no destino " + dst.string() + ": ")) << r.error;
        EXPECT_TRUE(names_in(dst).empty());
        EXPECT_EQ(read_file(manifest), "{}");
        for (const auto& line : r.lines) EXPECT_FALSE(line.starts_with("Arquivo ignorado")) << line;
    }
#endif
}
