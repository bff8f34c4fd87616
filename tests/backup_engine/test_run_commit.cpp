#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/core/partial_output.h"
#include "backup_app/backup_engine/retention.h"
#include "backup_app/core/errors.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/output_lock.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
namespace platform = tavorel::platform;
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

struct FolderFlushFault {
    explicit FolderFlushFault(int error) { platform::_testing::folder_flush_error = error; }
    ~FolderFlushFault() { platform::_testing::folder_flush_error = 0; }
};

#ifndef _WIN32
// The file system answers as a FUSE mount (sshfs) does: no no-replace rename, no hard links.
struct WithoutNoReplaceRename {
    WithoutNoReplaceRename() { platform::_testing::without_no_replace_rename = true; }
    ~WithoutNoReplaceRename() {
        platform::_testing::without_no_replace_rename = false;
        platform::_testing::before_checked_rename = nullptr;
    }
};

// A finished working copy of `kind` holding `content`, ready for its commit.
void fill(PartialOutput& out, PartialOutput::Kind kind, const std::string& content) {
    if (kind == PartialOutput::Kind::folder) {
        write_file(out.path() / "f.txt", content);
    } else {
        write_file(out.path(), content);
        out.lock_file();
    }
}

std::string content_of(const fs::path& committed, PartialOutput::Kind kind) {
    return read_file(kind == PartialOutput::Kind::folder ? committed / "f.txt" : committed);
}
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

// A run that cannot take its working copy's lock, because another process keeps it, stops with a
// clear message instead of writing a copy that another run's cleanup may take for a leftover.
TEST(RunCommit, WorkingCopyLockedElsewhereStopsTheRunClearly) {
    TempDir dir;
    const fs::path dst = dir / "dst";
    fs::create_directories(dst);
    PartialOutput out(PartialOutput::Kind::file, dst / "Backup_A.zip");
    write_file(out.path(), "PK");
    platform::OutputLock other;
    platform::EntryInfo info;
    bool taken = false;
    ASSERT_EQ(other.try_take(out.path(), taken, info), 0);
    ASSERT_TRUE(taken);
    try {
        out.lock_file();
        ADD_FAILURE() << "worked on without the lock";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()), "Não foi possível bloquear a cópia de trabalho " +
                                             platform::utf8_text(out.path()) +
                                             ": outro processo a mantém bloqueada.");
    }
    other.release();
    out.lock_file();
    EXPECT_EQ(out.commit(), dst / "Backup_A.zip");
    EXPECT_EQ(read_file(dst / "Backup_A.zip"), "PK");
}

// Where neither a no-replace rename nor hard links exist (sshfs and other FUSE mounts), the
// finished output is committed by a checked rename; it is never thrown away, and it never replaces
// anything that stood under its name before the commit, nor another run's output committed at the
// same time.
TEST(RunCommit, WithoutNoReplaceRenameOrHardLinksCommitsByACheckedRename) {
#ifdef _WIN32
    GTEST_SKIP()
        << "Windows renames the locked output through its own handle, which never replaces";
#else
    WithoutNoReplaceRename fuse;
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "zip" : "folder");
        TempDir dir;
        write_file(dir / "Src/a.txt", "a");
        const RunBackupArgs args{.source_dir = dir / "Src",
                                 .destination_dir = dir / "dst",
                                 .compress_zip = zip,
                                 .include_timestamp = false};
        RunResult first = backup(args);
        RunResult second = backup(args);
        ASSERT_EQ(first.error, "");
        ASSERT_EQ(second.error, "");
        EXPECT_EQ(first.out.filename(), zip ? "Backup_Src.zip" : "Backup_Src");
        EXPECT_EQ(second.out.filename(), zip ? "Backup_Src_2.zip" : "Backup_Src_2");
        EXPECT_EQ(count_partials(dir / "dst"), 0);
        if (!zip) {
            EXPECT_EQ(read_file(second.out / "a.txt"), "a");
        }
    }

    for (auto kind : {PartialOutput::Kind::file, PartialOutput::Kind::folder}) {
        const bool is_folder = kind == PartialOutput::Kind::folder;
        SCOPED_TRACE(is_folder ? "folder" : "file");
        TempDir dir;
        const fs::path dst = dir / "dst";
        fs::create_directories(dst);

        // Taken after the name was chosen, or in the instant between the check and the rename.
        PartialOutput before(kind, dst / "Backup_A");
        fill(before, kind, "novo");
        write_file(dst / "Backup_A", "antigo");
        EXPECT_EQ(before.commit(), dst / "Backup_A_2");
        EXPECT_EQ(read_file(dst / "Backup_A"), "antigo");
        EXPECT_EQ(content_of(dst / "Backup_A_2", kind), "novo");

        PartialOutput racing(kind, dst / "Backup_B");
        fill(racing, kind, "novo");
        platform::_testing::before_checked_rename = [&](const fs::path& to) {
            if (to.filename() == "Backup_B")
                write_file(to / "antigo.txt", "antigo");
        };
        EXPECT_EQ(racing.commit(), dst / "Backup_B_2");
        platform::_testing::before_checked_rename = nullptr;
        EXPECT_EQ(read_file(dst / "Backup_B/antigo.txt"), "antigo");
        EXPECT_EQ(content_of(dst / "Backup_B_2", kind), "novo");

        // Two runs of this computer committing the same name at once: the second one's check
        // waits until the first one's rename is done.
        PartialOutput one(kind, dst / "Backup_C"), two(kind, dst / "Backup_C");
        fill(one, kind, "um");
        fill(two, kind, "dois");
        std::optional<std::thread> second_run;
        fs::path second_out;
        std::atomic<bool> started{false};
        platform::_testing::before_checked_rename = [&](const fs::path&) {
            if (started.exchange(true))
                return;
            second_run.emplace([&] { second_out = two.commit(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
        const fs::path first_out = one.commit();
        second_run->join();
        platform::_testing::before_checked_rename = nullptr;
        EXPECT_EQ(first_out, dst / "Backup_C");
        EXPECT_EQ(second_out, dst / "Backup_C_2");
        EXPECT_EQ(content_of(first_out, kind), "um");
        EXPECT_EQ(content_of(second_out, kind), "dois");
        EXPECT_EQ(count_partials(dst), 0);
    }
#endif
}

// The destination folder must reach the disk after the commit, or a crash could leave the backup
// under its working name: a failure fails the run, keeping the output under its final name. A file
// system that cannot sync folders at all is no failure.
TEST(RunCommit, FolderThatCannotBeSyncedAfterTheCommitFailsTheRun) {
    struct Case {
        int error;
        bool fails;
    };
#ifdef _WIN32
    const Case cases[] = {{ERROR_IO_DEVICE, true},
                          {ERROR_WRITE_PROTECT, true},
                          {ERROR_INVALID_FUNCTION, false},
                          {ERROR_NOT_SUPPORTED, false}};
#else
    const Case cases[] = {{EIO, true}, {EROFS, true}, {EINVAL, false}, {ENOTSUP, false}};
#endif
    for (const Case& c : cases) {
        for (bool zip : {false, true}) {
            SCOPED_TRACE(platform::system_error_text(c.error) + (zip ? ", zip" : ", folder"));
            TempDir dir;
            write_file(dir / "Src/a.txt", "a");
            const fs::path dst = dir / "dst";
            RunResult r;
            {
                FolderFlushFault fault(c.error);
                r = backup({.source_dir = dir / "Src",
                            .destination_dir = dst,
                            .compress_zip = zip,
                            .include_timestamp = false});
            }
            const fs::path final_path = dst / (zip ? "Backup_Src.zip" : "Backup_Src");
            if (c.fails) {
                EXPECT_EQ(r.error, "Não foi possível gravar no destino " +
                                       platform::utf8_text(dst) +
                                       ": a pasta não pôde ser sincronizada com o disco (" +
                                       platform::system_error_text(c.error) + ")");
                EXPECT_EQ(r.out, fs::path());
            } else {
                EXPECT_EQ(r.error, "");
                EXPECT_EQ(r.out, final_path);
            }
            EXPECT_TRUE(fs::exists(final_path));
            if (!zip) {
                EXPECT_EQ(read_file(final_path / "a.txt"), "a");
            }
            EXPECT_EQ(count_partials(dst), 0);
        }
    }
}

// The working name is longer than the output's own; an output name that fits the file system must
// not fail for it (names of 255 bytes, or 255 UTF-16 units on Windows).
TEST(RunCommit, OutputWhoseWorkingNameWouldBeTooLongStillWorks) {
    std::vector<std::string> names{std::string(224, 'a')};
#ifndef _WIN32
    std::string cedillas;
    for (int i = 0; i < 112; ++i)
        cedillas += "\u00e7";  // two bytes each: the cut must fall between characters
    names.push_back(cedillas);
#endif
    for (const std::string& name : names) {
        for (bool zip : {false, true}) {
            SCOPED_TRACE(name.substr(0, 4) + (zip ? ", zip" : ", folder"));
            TempDir dir;
            const fs::path src = dir / "s" / platform::path_from_utf8(name);
            write_file(src / "a.txt", "a");
            RunResult r = backup({.source_dir = src,
                                  .destination_dir = dir / "dst",
                                  .compress_zip = zip,
                                  .include_timestamp = true});
            ASSERT_EQ(r.error, "");
            const std::string out_name = platform::utf8_text(r.out.filename());
            EXPECT_TRUE(out_name.starts_with("Backup_" + name + "_"));
            EXPECT_LE(r.out.filename().native().size(), 255u);
            if (!zip) {
                EXPECT_EQ(read_file(r.out / "a.txt"), "a");
            }
            EXPECT_EQ(count_partials(dir / "dst"), 0);

            // A working copy cut short is still known as one, so a killed run's is cleared.
            PartialOutput out(zip ? PartialOutput::Kind::file : PartialOutput::Kind::folder, r.out);
            const fs::path working = out.path().filename();
            const std::string working_text = platform::utf8_text(working);
            EXPECT_LE(working.native().size(), 255u);
            EXPECT_TRUE(is_partial_output_name(working_text)) << working_text;
            // The output's name cut between two characters.
            const std::string kept = working_text.substr(working_text.find("Backup_"));
            ASSERT_LT(kept.size(), out_name.size());
            EXPECT_TRUE(out_name.starts_with(kept)) << working_text;
            EXPECT_NE(static_cast<unsigned char>(out_name[kept.size()]) & 0xC0, 0x80)
                << working_text;
        }
    }
}
