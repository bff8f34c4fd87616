#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#undef BLOCK_SIZE  // the kernel's, not the engine's
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/mirror.h"
#include "backup_app/backup_engine/mirror_copy.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/mirror_folder.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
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

// True for a symbolic link; on Windows for any reparse point (a link or a junction), which the
// library there does not always report as a link.
bool is_link(const fs::path& path) {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return fs::is_symlink(path);
#endif
}

// A relative path as UTF-8 with "/" separators.
std::string rel_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Every file (and link) below `dir`, relative, without following links.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const bool link = is_link(it->path());
        if (!it->is_directory() || link) files.insert(rel_text(it->path().lexically_relative(dir)));
        if (link) it.disable_recursion_pending();
    }
    return files;
}

// Every folder below `dir`, relative, without following links.
std::set<std::string> folders_below(const fs::path& dir) {
    std::set<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (is_link(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) folders.insert(rel_text(it->path().lexically_relative(dir)));
    }
    return folders;
}

std::vector<std::string> removed_line(int n) {
    return {"Espelho: removidos " + std::to_string(n) + " arquivo(s) no destino."};
}

double mtime_of(const fs::path& p) { return _stat_times(p).mtime; }

// Every mirror file's contents, by relative path.
std::map<std::string, std::string> contents_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& rel : files_below(dir)) out[rel] = read_file(dir / fs::path(std::u8string(rel.begin(), rel.end())));
    return out;
}

// Makes `link` a symbolic link to `target`. Wine cannot make links itself (it reports success and
// makes nothing), so under wine the link is made on the Linux side, where wine shows it as a
// reparse point. Returns an explanation when no link could be made.
std::string plant_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    auto r = run_command({"ln", "-s", target.string(), link.string()});
    if (r.exit_code != 0 || !fs::exists(fs::symlink_status(link)))
        return "cannot make a symbolic link here (" + r.err + ")";
#else
    if (fs::is_directory(target))
        fs::create_directory_symlink(target, link);
    else
        fs::create_symlink(target, link);
#endif
    return {};
}

// Removes a planted link when the test ends. Under wine the temporary folder's removal would take
// the link for the folder it leads to and empty that instead.
class PlantedLink {
public:
    explicit PlantedLink(fs::path link) : link_(std::move(link)) {}
    ~PlantedLink() {
#ifdef _WIN32
        if (!link_.empty()) run_command({"rm", "-f", link_.string()});
#endif
    }
    PlantedLink(const PlantedLink&) = delete;
    PlantedLink& operator=(const PlantedLink&) = delete;

private:
    fs::path link_;
};

#define PLANT_LINK_CONCAT2(a, b) a##b
#define PLANT_LINK_CONCAT(a, b) PLANT_LINK_CONCAT2(a, b)
// Plants the link for the rest of the enclosing scope, or skips the test.
#define PLANT_LINK_OR_SKIP(target, link)                                         \
    PlantedLink PLANT_LINK_CONCAT(planted_link_, __LINE__)(link);                \
    if (const std::string why = plant_link(target, link); !why.empty()) GTEST_SKIP() << why

#ifndef _WIN32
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
#endif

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
    EXPECT_EQ(folders_below(mirror), (std::set<std::string>{"nothing-here", "sub", "sub/deep"}));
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
    EXPECT_EQ(folders_below(mirror), std::set<std::string>{});  // the emptied folders went with their files
}

TEST(Mirror, EmptySourceEmptiesTheMirror) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "a" / "1.txt", "1");
    write_file(src / "2.txt", "2");
    run_mirror(src, mirror);
    fs::remove_all(src);
    fs::create_directories(src);
    EXPECT_EQ(run_mirror(src, mirror), removed_line(2));
    EXPECT_TRUE(fs::is_directory(mirror));
    EXPECT_TRUE(fs::is_empty(mirror));
}

// The source's empty folders are in the mirror; a folder the source no longer has goes once it is
// empty, and one that still holds what could not be removed (here a link, which is never followed)
// stays with it. Only files are counted. A file that became an empty folder takes two refreshes,
// as a folder that became a file does: one removes the file, the next makes the folder.
TEST(Mirror, EmptyFoldersFollowTheSource) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "x.txt", "x");
    write_file(src / "troca", "a file, then a folder");
    fs::create_directories(src / "Pasta Vazia");
    fs::create_directories(src / "a" / "b" / "vazia");
    fs::create_directories(src / "velha" / "funda");
    EXPECT_TRUE(run_mirror(src, mirror).empty());
    EXPECT_EQ(folders_below(mirror),
              (std::set<std::string>{"Pasta Vazia", "a", "a/b", "a/b/vazia", "velha", "velha/funda"}));

    fs::remove(src / "Pasta Vazia");
    fs::remove_all(src / "velha");
    fs::remove(src / "a" / "b" / "vazia");  // a/b is empty now, and so still in the source
    fs::remove(src / "troca");
    fs::create_directories(src / "troca");
    write_file(mirror / "feita a mao" / "nota.txt", "by hand");
    write_file(root / "fora" / "alvo.txt", "outside");
    fs::create_directories(mirror / "com ligacao");
    PlantedLink planted(mirror / "com ligacao" / "ligacao");
    // Where no link can be made the folder is left empty, and goes.
    const bool linked = plant_link(root / "fora", mirror / "com ligacao" / "ligacao").empty();
    std::set<std::string> folders{"a", "a/b"}, files{"x.txt"};
    if (linked) {
        folders.insert("com ligacao");
        files.insert("com ligacao/ligacao");
    }

    EXPECT_EQ(run_mirror(src, mirror), removed_line(2));
    EXPECT_EQ(folders_below(mirror), folders);
    EXPECT_EQ(files_below(mirror), files);
    EXPECT_EQ(read_file(root / "fora" / "alvo.txt"), "outside");

    EXPECT_TRUE(run_mirror(src, mirror).empty());
    folders.insert("troca");
    EXPECT_EQ(folders_below(mirror), folders);
}

TEST(Mirror, FailedCopyLeavesThePreviousMirrorFileAndNoTemporary) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a source that opens and then fails to read (a link to /proc/self/mem); Windows has "
                    "none (a locked source that cannot be opened: UnreadableSourceFileKeepsItsOlderCopy)";
#endif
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
        std::set<std::string> folders_left;
    } cases[] = {
        // extra.txt and the folder "solta" go: the source root itself was listed
        {"subfolder", "private", {"top.txt", "private/p.txt", "private/deeper/q.txt", "other/o.txt"}, 1,
         {"private", "private/deeper", "private/vazia", "private/feita a mao", "other"}},
        {"source root", "", {"top.txt", "private/p.txt", "private/deeper/q.txt", "other/o.txt", "extra.txt"}, 0,
         {"private", "private/deeper", "private/vazia", "private/feita a mao", "other", "solta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
        write_file(src / "top.txt", "t");
        write_file(src / "private" / "p.txt", "p");
        write_file(src / "private" / "deeper" / "q.txt", "q");
        fs::create_directories(src / "private" / "vazia");
        write_file(src / "other" / "o.txt", "o");
        run_mirror(src, mirror);
        write_file(mirror / "extra.txt", "by hand");
        fs::create_directories(mirror / "solta");
        fs::create_directories(mirror / "private" / "feita a mao");
        std::vector<std::string> lines;
        {
            Unreadable locked(src / c.locked);
            lines = run_mirror(src, mirror);
        }
        EXPECT_EQ(lines, c.removed ? removed_line(c.removed) : std::vector<std::string>{});
        EXPECT_EQ(files_below(mirror), c.left);
        EXPECT_EQ(folders_below(mirror), c.folders_left);
    }

    // A folder that is really gone loses its copies, and then goes itself.
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "private" / "p.txt", "p");
    fs::create_directories(src / "private" / "vazia");
    run_mirror(src, mirror);
    fs::remove_all(src / "private");
    EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
    EXPECT_TRUE(fs::is_empty(mirror));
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
    write_file(mirror / "big.bin", "previous big");
    write_file(mirror / "stale.txt", "stale");
#ifdef _WIN32
    // Large enough that the copy is still running when the watcher reacts.
    write_file(src / "big.bin", "");
    fs::resize_file(src / "big.bin", 1LL << 30);
    // The temporary file of the copy appears in the mirror folder: cancel right then. Windows has
    // no inotify here, so the watcher looks at the folder until the file shows.
    CancelEvent cancel;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(mirror, ec)) {
                if (entry.path().filename().wstring().starts_with(L".tavorel-copy")) {
                    cancel.set();
                    return;
                }
            }
        }
    });
    EXPECT_THROW(run_mirror(src, mirror, false, cancel), CancelledError);
    done = true;
    watcher.join();
#else
    {
        // Large enough that the copy is still running when the watcher reacts.
        int fd = ::open((src / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
        ::close(fd);
    }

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
#endif
    EXPECT_EQ(read_file(mirror / "big.bin"), "previous big");
    EXPECT_EQ(files_below(mirror), (std::set<std::string>{"big.bin", "stale.txt"}));
}

void check_mirror_inside(const fs::path& source, const fs::path& src) {
    SCOPED_TRACE(source.string());
    const std::vector<std::string> line{"Pasta deixada de fora da origem (destino dentro da origem): " +
                                        (source / "dest" / "Mirror_Docs").string()};
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(run_mirror(source, src / "dest" / "Mirror_Docs"), line);
        EXPECT_EQ(files_below(src / "dest" / "Mirror_Docs"), (std::set<std::string>{"a.txt", "sub/b.txt"}));
    }
}

TEST(Mirror, MirrorInsideTheSourceIsNotCopiedIntoItself) {
    TempDir root;
    const fs::path src = root / "Docs";
    write_file(src / "a.txt", "a");
    write_file(src / "sub" / "b.txt", "b");

#ifdef _WIN32
    // Windows matches folder names without regard to letter case.
    EXPECT_EQ(run_mirror(root / "DOCS", src / "dest" / "Mirror_Docs").size(), 1u);
    EXPECT_EQ(files_below(src / "dest" / "Mirror_Docs"), (std::set<std::string>{"a.txt", "sub/b.txt"}));
#endif
    // Reached directly, and through a link to the source.
    for (int via_link = 0; via_link < 2; ++via_link) {
        const fs::path source = via_link ? root / "DocsLink" : src;
        if (via_link) {
            PLANT_LINK_OR_SKIP(src, source);
            check_mirror_inside(source, src);
        } else {
            check_mirror_inside(source, src);
        }
    }
}

// The job's mirror lies in its destination: with the destination inside the source, the backups
// beside the mirror stay out of it too, and copies an earlier refresh made of them go.
TEST(Mirror, LeavesOutTheFoldersItIsToldOfInsideTheSource) {
    TempDir root;
    const fs::path src = root / "Docs";
    const fs::path dest = src / "Backups";
    const fs::path mirror = dest / "Mirror_Docs";
    write_file(src / "a.txt", "a");
    write_file(src / "Backups2/b.txt", "b");
    write_file(dest / "Backup_Docs/a.txt", "a");
    write_file(dest / "Backup_Docs.zip", "zip");
    write_file(mirror / "Backups/Backup_Docs.zip", "copied by an earlier refresh");
    const std::vector<std::string> said{"Pasta deixada de fora da origem (destino dentro da origem): " +
                                        (root / "Docs/Backups").string()};
    const auto refresh = [&](bool announce) {
        std::vector<std::string> lines;
        mirror_local({.source_dir = src,
                      .mirror_dir = mirror,
                      .on_message = [&](const std::string& line) { lines.push_back(line); },
                      .leave_out = {dest, root / "app/_temp_dest"},
                      .announce_left_out = announce});
        return lines;
    };
    std::vector<std::string> first = said;
    first.push_back(removed_line(1).front());
    EXPECT_EQ(refresh(true), first);
    EXPECT_EQ(files_below(mirror), (std::set<std::string>{"a.txt", "Backups2/b.txt"}));
    EXPECT_TRUE(refresh(false).empty());
    EXPECT_EQ(files_below(mirror), (std::set<std::string>{"a.txt", "Backups2/b.txt"}));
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
#ifdef _WIN32
    // Names here ignore letter case: each copy lands on the mirror file of the old letter case, and
    // the deletion pass keeps it whatever letter case the name ends up with.
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / u8"Relatório.TXT", "renamed");
    write_file(src / "Pasta" / "Nota.txt", "n");
    write_file(mirror / u8"relatório.txt", "old");
    write_file(mirror / "pasta" / "nota.txt", "old");
    write_file(mirror / "outro.txt", "x");
    EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
    std::map<std::string, std::string> by_folded_name;
    for (const auto& [rel, content] : contents_below(mirror)) by_folded_name[_fold_case(rel)] = content;
    EXPECT_EQ(by_folded_name, (std::map<std::string, std::string>{{_fold_case("Relatório.TXT"), "renamed"},
                                                                  {_fold_case("Pasta/Nota.txt"), "n"}}));
    EXPECT_EQ(files_below(mirror).size(), 2u);
    return;
#endif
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
    // Linux file systems tell letter cases apart, Windows ones do not; the probe leaves nothing behind.
    EXPECT_EQ(_folder_ignores_case(dir.path()), native_path_style == PathStyle::windows);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_THROW(_folder_ignores_case(dir / "missing"), FileSystemError);
}

TEST(Mirror, FoldsLetterCaseBeyondAscii) {
#ifdef _WIN32
    // The system's own table, which folds to upper case.
    EXPECT_EQ(_fold_case("RELATÓRIO Ção.TXT"), _fold_case("relatório ção.txt"));
    EXPECT_EQ(_fold_case("ÀÉÎÕÜ"), "ÀÉÎÕÜ");
    EXPECT_EQ(_fold_case("àéîõü"), "ÀÉÎÕÜ");
    EXPECT_NE(_fold_case("relatorio.txt"), _fold_case("relatório.txt"));
#else
    EXPECT_EQ(_fold_case("RELATÓRIO Ção.TXT"), "relatório ção.txt");
    EXPECT_EQ(_fold_case("ÀÉÎÕÜ"), "àéîõü");
    EXPECT_EQ(_fold_case("a\xff" "B"), "a\xff" "b");  // not UTF-8: kept as it is
#endif
}

TEST(Mirror, NeverFollowsLinksOutOfTheMirror) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs", precious = root / "precious";
    write_file(src / "a.txt", "a");
    write_file(precious / "p.txt", "precious");
    write_file(precious / "deep" / "q.txt", "precious q");
    fs::create_directories(mirror);
    PLANT_LINK_OR_SKIP(precious, mirror / "to-folder");
    PLANT_LINK_OR_SKIP(precious / "p.txt", mirror / "to-file");

    // The link to a file is not in the source: it goes as a link; the link to a folder is not walked.
#ifdef _WIN32
    // Under wine a link made outside it looks like the file it leads to, and nothing that takes
    // names can remove the link alone: it stays, and so does that file.
    const auto lines = run_mirror(src, mirror);
    EXPECT_TRUE(lines == removed_line(1) || lines.empty());
#else
    EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mirror / "to-file")));
#endif
    EXPECT_TRUE(is_link(mirror / "to-folder"));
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
    PLANT_LINK_OR_SKIP(outside / "target.txt", mirror / "through-link.txt");
    write_file(mirror / "x" / "inner.txt", "a folder where the source now has a file");
    for (int i = 0; i < 4; ++i) write_file(mirror / "z" / ("f" + std::to_string(i)), std::string(5000, 'o'));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        run_mirror(src, mirror);
        for (const char* rel : {"a.bin", "linked.txt", "through-link.txt", "z/f0", "z/f1", "z/f2", "z/f3", "z/big"})
            EXPECT_EQ(read_file(mirror / rel), read_file(src / rel)) << rel;
        EXPECT_FALSE(is_link(mirror / "through-link.txt"));
        EXPECT_EQ(read_file(outside / "precious.txt"), "precious");
        EXPECT_EQ(read_file(outside / "target.txt"), "target");
        // The folder in the way of the file keeps it out of the first run; its file, unknown to
        // the source, goes and the emptied folder with it, so the next run puts the file there.
        std::set<std::string> expected{"a.bin", "linked.txt", "through-link.txt", "z/f0", "z/f1", "z/f2", "z/f3", "z/big"};
        if (run == 0) {
            EXPECT_FALSE(fs::exists(mirror / "x"));
        } else {
            EXPECT_EQ(read_file(mirror / "x"), "now a file");
            expected.insert("x");
        }
        EXPECT_EQ(files_below(mirror), expected);
    }
}

// An entry of a source folder whose stat fails (the library preloaded into the command makes it so)
// may still exist: its copy, and everything else below that folder, stays.
TEST(Mirror, EntryThatCannotBeExaminedKeepsItsCopy) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a library preloaded into the command (LD_PRELOAD) to make one stat fail; Windows has "
                    "no such fixture";
#else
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
#endif
}

// Each mirror file is a fresh copy of its own source: what the user set on one mirror file (mode,
// owner, extended attributes) neither survives the refresh nor turns up on another file.
TEST(Mirror, EveryFileGetsTheMetadataOfAFreshCopy) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX modes, owners and extended attributes; the Windows counterpart is "
                    "ReadOnlyMirrorFilesAreReplacedAndRemoved";
#else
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
#endif
}

// A mirror file the user made read-only is still replaced by a fresh, writable copy, and one the
// source no longer has is still removed (Windows refuses both while the attribute is set).
TEST(Mirror, ReadOnlyMirrorFilesAreReplacedAndRemoved) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "keep.txt", "new keep");
    write_file(mirror / "keep.txt", "old keep");
    write_file(mirror / "sub" / "stale.txt", "stale");
    for (const char* rel : {"keep.txt", "sub/stale.txt"})
        fs::permissions(mirror / rel, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);

    EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
    EXPECT_EQ(files_below(mirror), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(mirror / "keep.txt"), "new keep");
    EXPECT_NE(fs::status(mirror / "keep.txt").permissions() & fs::perms::owner_write, fs::perms::none);
}

#ifdef _WIN32
// Another program holds a mirror file open without sharing: that file cannot be replaced, so it
// keeps its contents and no temporary file stays beside it; the rest of the refresh goes on, and
// the next refresh after the program let go replaces it.
TEST(Mirror, MirrorFileLockedByAnotherProgramIsPassedOver) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    write_file(src / "busy.txt", "new busy");
    write_file(src / "free.txt", "new free");
    write_file(mirror / "busy.txt", "old busy");
    write_file(mirror / "stale.txt", "stale");
    {
        Unreadable locked(mirror / "busy.txt");
        EXPECT_EQ(run_mirror(src, mirror), removed_line(1));
    }
    EXPECT_EQ(contents_below(mirror),
              (std::map<std::string, std::string>{{"busy.txt", "old busy"}, {"free.txt", "new free"}}));
    EXPECT_TRUE(run_mirror(src, mirror).empty());
    EXPECT_EQ(read_file(mirror / "busy.txt"), "new busy");
}
#endif

// A mirror that cannot take writes ends the refresh at once with a message naming the mirror
// folder and the system's reason; every file already there stays whole and nothing is removed.
TEST(Mirror, DestinationThatCannotTakeWritesFailsTheRefresh) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a small or read-only file system mounted for the test (tmpfs) or a file size limit "
                    "(ulimit -f); neither exists under Windows";
#else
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
#endif
}

namespace {

// Notes what each mirror file held when it was last flushed, and what each replaced file held when
// the flush took place; set for its own lifetime.
class FlushOrderLog : public tavorel::platform::MirrorDiskObserver {
public:
    FlushOrderLog() { tavorel::platform::set_mirror_disk_observer(this); }
    ~FlushOrderLog() override { tavorel::platform::set_mirror_disk_observer(nullptr); }

    void flushed_file(const fs::path& file) override { note(file); }
    void flushed_file_system(const fs::path& folder) override {
        // Every temporary file in the folder is on the disk as it is now.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().starts_with(".tavorel-copy")) note(entry.path());
        }
    }
    void replaced(const fs::path& temp, const fs::path& target) override {
        const auto flushed = on_disk_.find(temp);
        placed_.push_back({target, flushed == on_disk_.end() ? std::nullopt : std::optional(flushed->second)});
    }

    struct Placed {
        fs::path target;
        std::optional<std::string> flushed;  // the file's data when it was flushed; none if never
    };
    const std::vector<Placed>& placed() const { return placed_; }
    void clear() { placed_.clear(); }

private:
    void note(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (in) on_disk_[file] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::map<fs::path, std::string> on_disk_;
    std::vector<Placed> placed_;
};

}  // namespace

// A crash must leave every mirror file with either its old or its new contents in full: each copy
// takes its name only after all of its data was flushed to the disk, whether it replaces a file or
// is the first of its name.
TEST(Mirror, EveryCopyIsOnTheDiskBeforeItTakesItsName) {
    TempDir root;
    const fs::path src = root / "Docs", mirror = root / "Mirror_Docs";
    std::map<std::string, std::string> files{{"a.txt", "alpha"}, {"empty.txt", ""}};
    for (int i = 0; i < 30; ++i)
        files["sub/f" + std::to_string(i)] = std::string(100 + i, static_cast<char>('a' + i % 26));
    files["sub/deep/big.bin"] = std::string(3 * 1024 * 1024 + 5, 'B');
    for (const auto& [rel, content] : files) write_file(src / rel, content);

    FlushOrderLog log;
    for (const char* run : {"first run: new names", "second run: replacing every file"}) {
        SCOPED_TRACE(run);
        log.clear();
        EXPECT_TRUE(run_mirror(src, mirror).empty());
        EXPECT_EQ(log.placed().size(), files.size());
        for (const auto& placed : log.placed()) {
            SCOPED_TRACE(placed.target.string());
            ASSERT_TRUE(placed.flushed.has_value()) << "put in place without a flush";
            EXPECT_EQ(*placed.flushed, read_file(placed.target));
        }
        EXPECT_EQ(contents_below(mirror), files);
    }
}
