#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#undef BLOCK_SIZE  // the kernel's, not the engine's
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/mirror.h"
#include "backup_app/backup_engine/mirror_copy.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using tavorel::test::cli_path;
using tavorel::test::read_file;
using tavorel::test::run_command;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::Unreadable;
using tavorel::test::write_file;

namespace {

std::vector<std::string> run_mirror(const fs::path& source, const fs::path& mirror,
                                    std::optional<bool> ignore_case = std::nullopt,
                                    CancelEvent cancel = CancelEvent()) {
    std::vector<std::string> lines;
    mirror_local({
        .source_dir = source,
        .mirror_dir = mirror,
        .cancel_event = cancel,
        .on_message = [&](const std::string& line) { lines.push_back(line); },
        .ignore_case = ignore_case,
    });
    return lines;
}

// Every file (and link) below `dir`, relative, without following links.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory() || it->is_symlink()) files.insert(it->path().lexically_relative(dir).generic_string());
    }
    return files;
}

std::vector<std::string> removed_line(int n) {
    return {"Espelho: removidos " + std::to_string(n) + " arquivo(s) no destino."};
}

double mtime_of(const fs::path& p) { return _stat_times(p).mtime; }

// Every mirror file's contents, by relative path.
std::map<std::string, std::string> contents_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& rel : files_below(dir)) out[rel] = read_file(dir / rel);
    return out;
}

// A small tmpfs mounted on a fresh folder for the object's lifetime; mounted() is false where this
// process may not mount.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where, const char* options) : where_(where) {
        fs::create_directories(where_);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool make_read_only() {
        return ::mount("tmpfs", where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

private:
    fs::path where_;
    bool mounted_ = false;
};

}  // namespace

TEST(Mirror, FirstRunCopiesEveryFileWithItsTimes) {
    TempDir root;
    const fs::path src = root / "Docs";
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "deep" / "b.bin", std::string(3 * 1024 * 1024 + 17, 'b'));
    write_file(src / "empty.txt", "");
    fs::create_directories(src / "nothing-here");
    set_file_times(src / "a.txt", 1'600'000'000.25, 1'600'000'100.5);

    const fs::path mirror = root / "dest" / "Mirror_Docs";
    EXPECT_TRUE(run_mirror(src, mirror).empty());
    EXPECT_EQ(files_below(mirror), (std::set<std::string>{"a.txt", "empty.txt", "sub/deep/b.bin"}));
    EXPECT_EQ(read_file(mirror / "a.txt"), "alpha");
    EXPECT_EQ(read_file(mirror / "sub" / "deep" / "b.bin"), read_file(src / "sub" / "deep" / "b.bin"));
    EXPECT_DOUBLE_EQ(mtime_of(mirror / "a.txt"), 1'600'000'100.5);
}

TEST(Mirror, SecondRunOverwritesAndRemovesWhatTheSourceNoLongerHas) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "keep.txt", "v1");
    write_file(src / "gone.txt", "old");
    for (const char* f : {"x", "y", "z"}) write_file(src / "folder" / "inner" / f, f);
    run_mirror(src, mirror);

    write_file(src / "keep.txt", "version two");
    fs::remove(src / "gone.txt");
    fs::remove_all(src / "folder");
    write_file(mirror / "by-hand.txt", "put there by the user");
    write_file(mirror / ".tavorel-copy-1-1.tmp", "left by a run that was killed");

    EXPECT_EQ(run_mirror(src, mirror), removed_line(6));
    EXPECT_EQ(files_below(mirror), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(mirror / "keep.txt"), "version two");
    EXPECT_TRUE(fs::is_directory(mirror / "folder" / "inner"));  // folders stay
}

TEST(Mirror, EmptySourceEmptiesTheMirrorButKeepsItsFolders) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "a" / "1.txt", "1");
    write_file(src / "2.txt", "2");
    run_mirror(src, mirror);
    fs::remove_all(src);
    fs::create_directories(src);
    EXPECT_EQ(run_mirror(src, mirror), removed_line(2));
    EXPECT_TRUE(files_below(mirror).empty());
    EXPECT_TRUE(fs::is_directory(mirror / "a"));
}

TEST(Mirror, FailedCopyLeavesThePreviousMirrorFileAndNoTemporary) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "a.txt", "new a");
    write_file(mirror / "a.txt", "previous a");
    write_file(mirror / "mem.bin", "previous mem");
    // Opens fine, then fails at the first read: a copy that breaks after its target was begun.
    fs::create_symlink("/proc/self/mem", src / "mem.bin");

    EXPECT_TRUE(run_mirror(src, mirror).empty());
    EXPECT_EQ(read_file(mirror / "mem.bin"), "previous mem");
    EXPECT_EQ(read_file(mirror / "a.txt"), "new a");
    EXPECT_EQ(files_below(mirror), (std::set<std::string>{"a.txt", "mem.bin"}));
}

TEST(Mirror, UnreadableSourceFileKeepsItsOlderCopy) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "locked.txt", "new");
    write_file(mirror / "locked.txt", "older copy");
    Unreadable locked(src / "locked.txt");
    EXPECT_TRUE(run_mirror(src, mirror).empty());
    EXPECT_EQ(read_file(mirror / "locked.txt"), "older copy");
    EXPECT_EQ(files_below(mirror), std::set<std::string>{"locked.txt"});
}

TEST(Mirror, CopiesBelowAnUnlistableSourceFolderAreKept) {
    TAVOREL_REQUIRE_PERMISSIONS();
    struct Case {
        const char* label;
        const char* locked;  // relative to the source; "" is the source itself
        std::set<std::string> left;
        int removed;
    } cases[] = {
        // extra.txt goes: the source root itself was listed
        {"subfolder", "private", {"top.txt", "private/p.txt", "private/deeper/q.txt", "other/o.txt"}, 1},
        {"source root", "", {"top.txt", "private/p.txt", "private/deeper/q.txt", "other/o.txt", "extra.txt"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
        write_file(src / "top.txt", "t");
        write_file(src / "private" / "p.txt", "p");
        write_file(src / "private" / "deeper" / "q.txt", "q");
        write_file(src / "other" / "o.txt", "o");
        run_mirror(src, mirror);
        write_file(mirror / "extra.txt", "by hand");
        std::vector<std::string> lines;
        {
            Unreadable locked(src / c.locked);
            lines = run_mirror(src, mirror);
        }
        EXPECT_EQ(lines, c.removed ? removed_line(c.removed) : std::vector<std::string>{});
        EXPECT_EQ(files_below(mirror), c.left);
    }

    // A folder that is really gone loses its copies.
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "private" / "p.txt", "p");
    run_mirror(src, mirror);
    fs::remove_all(src / "private");
    EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
}

TEST(Mirror, CancelBeforeTheRunRemovesNothing) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "a.txt", "new");
    write_file(mirror / "a.txt", "old");
    write_file(mirror / "stale.txt", "stale");
    CancelEvent cancel;
    cancel.set();
    try {
        run_mirror(src, mirror, std::nullopt, cancel);
        FAIL() << "no cancellation";
    } catch (const CancelledError& e) {
        EXPECT_STREQ(e.what(), "Cancelado.");
    }
    EXPECT_EQ(read_file(mirror / "a.txt"), "old");
    EXPECT_TRUE(fs::exists(mirror / "stale.txt"));
}

TEST(Mirror, CancelDuringACopyKeepsThePreviousFileAndRemovesNothing) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    fs::create_directories(src);
    {
        // Large enough that the copy is still running when the watcher reacts.
        int fd = ::open((src / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
        ::close(fd);
    }
    write_file(mirror / "big.bin", "previous big");
    write_file(mirror / "stale.txt", "stale");

    // The temporary file of the copy appears in the mirror folder: cancel right then.
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, mirror.c_str(), IN_CREATE), 0);
    CancelEvent cancel;
    std::thread watcher([&] {
        char buf[4096];
        for (int waits = 0; waits < 300; ++waits) {
            pollfd pfd{watch, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = ::read(watch, buf, sizeof buf);
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && std::string(ev->name).starts_with(".tavorel-copy")) {
                    cancel.set();
                    return;
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
    });
    EXPECT_THROW(run_mirror(src, mirror, false, cancel), CancelledError);
    watcher.join();
    ::close(watch);
    EXPECT_EQ(read_file(mirror / "big.bin"), "previous big");
    EXPECT_EQ(files_below(mirror), (std::set<std::string>{"big.bin", "stale.txt"}));
}

TEST(Mirror, MirrorInsideTheSourceIsNotCopiedIntoItself) {
    TempDir root;
    const fs::path src = root / "Docs";
    write_file(src / "a.txt", "a");
    write_file(src / "sub" / "b.txt", "b");
    fs::create_directory_symlink(src, root / "DocsLink");

    // Reached directly, and through a link to the source.
    for (const fs::path& source : {src, root / "DocsLink"}) {
        SCOPED_TRACE(source.string());
        for (int run = 0; run < 2; ++run) {
            EXPECT_TRUE(run_mirror(source, src / "dest" / "Mirror_Docs").empty());
            EXPECT_EQ(files_below(src / "dest" / "Mirror_Docs"), (std::set<std::string>{"a.txt", "sub/b.txt"}));
        }
    }
}

TEST(Mirror, RefusesAMirrorThatIsOrHoldsTheSource) {
    TempDir root;
    const fs::path src = root / "m" / "Docs";
    write_file(src / "a.txt", "a");
    write_file(src / "Docs" / "a.txt", "nested a");
    for (const fs::path& mirror : {src, root / "m"}) {
        EXPECT_THROW(run_mirror(src, mirror), BackupError);
        EXPECT_EQ(read_file(src / "a.txt"), "a");
        EXPECT_EQ(read_file(src / "Docs" / "a.txt"), "nested a");
    }
}

TEST(Mirror, LetterCaseRuleFollowsTheFileSystem) {
    struct Case {
        bool ignore_case;
        std::set<std::string> left;
        int removed;
    } cases[] = {
        {true, {"Relatório.TXT", "relatório.txt", "Pasta/Nota.txt", "pasta/nota.txt"}, 1},
        {false, {"Relatório.TXT", "Pasta/Nota.txt"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignore_case);
        TempDir root;
        const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
        write_file(src / "Relatório.TXT", "renamed");
        write_file(src / "Pasta" / "Nota.txt", "n");
        // Copies from before the user changed the letter case, and one file the source never had.
        write_file(mirror / "relatório.txt", "old");
        write_file(mirror / "pasta" / "nota.txt", "old");
        write_file(mirror / "outro.txt", "x");
        EXPECT_EQ(run_mirror(src, mirror, c.ignore_case), removed_line(c.removed));
        EXPECT_EQ(files_below(mirror), c.left);
    }
}

TEST(Mirror, DetectsLetterCaseBehaviourOfTheFolder) {
    TempDir dir;
    // This file system tells letter cases apart; the probe leaves nothing behind.
    EXPECT_FALSE(_folder_ignores_case(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_THROW(_folder_ignores_case(dir / "missing"), FileSystemError);
}

TEST(Mirror, FoldsLetterCaseBeyondAscii) {
    EXPECT_EQ(_fold_case("RELATÓRIO Ção.TXT"), "relatório ção.txt");
    EXPECT_EQ(_fold_case("ÀÉÎÕÜ"), "àéîõü");
    EXPECT_EQ(_fold_case("a\xff" "B"), "a\xff" "b");  // not UTF-8: kept as it is
}

TEST(Mirror, NeverFollowsLinksOutOfTheMirror) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs", precious = root / "precious";
    write_file(src / "a.txt", "a");
    write_file(precious / "p.txt", "precious");
    write_file(precious / "deep" / "q.txt", "precious q");
    fs::create_directories(mirror);
    fs::create_directory_symlink(precious, mirror / "to-folder");
    fs::create_symlink(precious / "p.txt", mirror / "to-file");

    // The link to a file is not in the source: it goes as a link; the link to a folder is not walked.
    EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mirror / "to-file")));
    EXPECT_TRUE(fs::is_symlink(mirror / "to-folder"));
    EXPECT_EQ(read_file(precious / "p.txt"), "precious");
    EXPECT_EQ(read_file(precious / "deep" / "q.txt"), "precious q");

    // A source folder whose mirror counterpart is a link: nothing is written through it.
    write_file(src / "to-folder" / "p.txt", "would overwrite");
    EXPECT_THROW(run_mirror(src, mirror), FileSystemError);
    EXPECT_EQ(read_file(precious / "p.txt"), "precious");
}

TEST(Mirror, MirrorFolderThatCannotBeCreatedFails) {
    TempDir root;
    write_file(root / "Docs" / "a.txt", "a");
    write_file(root / "blocker", "a file where the mirror's parent should be");
    EXPECT_THROW(run_mirror(root / "Docs", root / "blocker" / "Mirror_Docs"), FileSystemError);
}

TEST(Mirror, ReplacingAMirrorFileNeverReachesWhatItLinksTo) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs", outside = root / "outside";
    write_file(src / "a.bin", "short a");
    write_file(src / "linked.txt", "new linked");
    write_file(src / "through-link.txt", "new through link");
    write_file(src / "x", "now a file");
    for (int i = 0; i < 4; ++i) write_file(src / "z" / ("f" + std::to_string(i)), std::string(100 + i, 'f'));
    write_file(src / "z" / "big", std::string(2 * 1024 * 1024 + 3, 'B'));

    write_file(mirror / "a.bin", std::string(3 * 1024 * 1024, 'A'));
    write_file(outside / "precious.txt", "precious");
    write_file(outside / "target.txt", "target");
    fs::create_hard_link(outside / "precious.txt", mirror / "linked.txt");
    fs::create_symlink(outside / "target.txt", mirror / "through-link.txt");
    write_file(mirror / "x" / "inner.txt", "a folder where the source now has a file");
    for (int i = 0; i < 4; ++i) write_file(mirror / "z" / ("f" + std::to_string(i)), std::string(5000, 'o'));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        run_mirror(src, mirror);
        for (const char* rel : {"a.bin", "linked.txt", "through-link.txt", "z/f0", "z/f1", "z/f2", "z/f3", "z/big"})
            EXPECT_EQ(read_file(mirror / rel), read_file(src / rel)) << rel;
        EXPECT_FALSE(fs::is_symlink(mirror / "through-link.txt"));
        EXPECT_EQ(read_file(outside / "precious.txt"), "precious");
        EXPECT_EQ(read_file(outside / "target.txt"), "target");
        // The folder keeps its name; only its file, unknown to the source, goes.
        EXPECT_TRUE(fs::is_directory(mirror / "x"));
        EXPECT_EQ(files_below(mirror), (std::set<std::string>{"a.bin", "linked.txt", "through-link.txt", "z/f0",
                                                               "z/f1", "z/f2", "z/f3", "z/big"}));
    }
}

// An entry of a source folder whose stat fails (the library preloaded into the command makes it so)
// may still exist: its copy, and everything else below that folder, stays.
TEST(Mirror, EntryThatCannotBeExaminedKeepsItsCopy) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "top.txt", "top");
    write_file(src / "sub" / "secret.txt", "good copy");
    write_file(src / "sub" / "other.txt", "other");
    run_mirror(src, mirror);
    write_file(src / "sub" / "secret.txt", "newer, unreachable");

    const std::map<std::string, std::string> fault{{"LD_PRELOAD", TAVOREL_STAT_FAULT_LIB},
                                                   {"TAVOREL_STAT_FAULT_PATH", (src / "sub" / "secret.txt").string()}};
    ASSERT_NE(run_command({"stat", (src / "sub" / "secret.txt").string()}, fault).err.find(std::strerror(EIO)),
              std::string::npos)
        << "the fault library does not take effect";
    auto r = run_command({cli_path(), "mirror", "--source", src.string(), "--mirror", mirror.string()}, fault);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, mirror.string() + "\n");  // no removal line
    EXPECT_EQ(contents_below(mirror), (std::map<std::string, std::string>{
                                          {"top.txt", "top"}, {"sub/secret.txt", "good copy"}, {"sub/other.txt", "other"}}));
}

// Each mirror file is a fresh copy of its own source: what the user set on one mirror file (mode,
// owner, extended attributes) neither survives the refresh nor turns up on another file.
TEST(Mirror, EveryFileGetsTheMetadataOfAFreshCopy) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    const mode_t old_umask = ::umask(077);
    // Root files are copied before any subfolder's, so the replaced shared.txt is gone by the time
    // the secrets are written.
    write_file(src / "shared.txt", "shared");
    for (int i = 0; i < 3; ++i) write_file(src / "private" / ("secret" + std::to_string(i) + ".txt"), "secret");
    run_mirror(src, mirror);

    const fs::path shared = mirror / "shared.txt";
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    const bool xattrs = ::setxattr(shared.c_str(), "user.test", "x", 1, 0) == 0;
    const bool owners = ::geteuid() == 0 && ::chown(shared.c_str(), 4321, 4321) == 0;
    if (!xattrs) std::cerr << "extended attributes not supported here: " << std::strerror(errno) << "; not checked\n";
    run_mirror(src, mirror);
    ::umask(old_umask);

    for (const auto& rel : files_below(mirror)) {
        SCOPED_TRACE(rel);
        struct stat st {};
        ASSERT_EQ(::lstat((mirror / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (owners) {
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        if (xattrs) {
            char value[8];
            EXPECT_LT(::getxattr((mirror / rel).c_str(), "user.test", value, sizeof value), 0);
        }
    }
    EXPECT_EQ(files_below(mirror).size(), 4u);
}

// A mirror that cannot take writes ends the refresh at once with a message naming the mirror
// folder and the system's reason; every file already there stays whole and nothing is removed.
TEST(Mirror, DestinationThatCannotTakeWritesFailsTheRefresh) {
    struct Case {
        const char* label;
        int error;
    } cases[] = {{"full disk", ENOSPC}, {"read-only disk", EROFS}, {"file size limit", EFBIG}};
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const fs::path src = root / "Docs", disk_dir = root / "disk", mirror = disk_dir / "Mirror_Docs";
        std::optional<SmallDisk> disk;
        if (c.error != EFBIG) {
            disk.emplace(disk_dir, "size=1m");
            if (!disk->mounted()) {
                std::cerr << c.label << ": cannot mount a tmpfs here (" << std::strerror(errno) << "); not checked\n";
                continue;
            }
        }
        write_file(src / "a.txt", "first a");
        write_file(src / "big.bin", std::string(40'000, 'o'));
        write_file(src / "sub" / "b.txt", "first b");
        run_mirror(src, mirror);
        write_file(mirror / "stale.txt", "the source no longer has this");
        const auto before = contents_below(mirror);

        write_file(src / "a.txt", "second a");
        write_file(src / "big.bin", std::string(2 * 1024 * 1024, 'n'));  // larger than the disk, or the limit
        write_file(src / "sub" / "b.txt", "second b");
        std::string message;
        if (c.error == EFBIG) {
            // The limit applies to the whole child; the command reports the failure instead of dying of it.
            auto r = run_command({"sh", "-c", "ulimit -f 200 && exec \"$0\" \"$@\"", cli_path(), "mirror", "--source",
                                  src.string(), "--mirror", mirror.string()});
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            message = r.err;
            if (!message.empty() && message.back() == '\n') message.pop_back();
        } else {
            if (c.error == EROFS) {
                ASSERT_TRUE(disk->make_read_only());
            }
            try {
                run_mirror(src, mirror);
                ADD_FAILURE() << "the refresh did not fail";
            } catch (const MirrorWriteError& e) {
                EXPECT_EQ(e.error_code(), c.error);
                message = e.what();
            }
        }
        EXPECT_EQ(message, "Não foi possível gravar no destino " + mirror.string() + ": " + std::strerror(c.error));
        // Files written before the failure are whole new copies; the rest are the earlier ones.
        const auto after = contents_below(mirror);
        std::set<std::string> expected = files_below(src);
        expected.insert("stale.txt");
        EXPECT_EQ(files_below(mirror), expected);  // nothing removed, no temporary file left
        for (const auto& [rel, content] : after) {
            SCOPED_TRACE(rel);
            if (rel == "stale.txt")
                EXPECT_EQ(content, before.at(rel));
            else
                EXPECT_TRUE(content == before.at(rel) || content == read_file(src / rel));
        }
        EXPECT_EQ(after.at("big.bin"), before.at("big.bin"));
        ++ran;
    }
    EXPECT_GT(ran, 0);
}
