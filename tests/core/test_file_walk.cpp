/*
 * Checks list_files and iter_files. The walk goes folder by folder from the top down and yields
 * files, including links to files. It does not follow links to folders and reads each folder only
 * when it reaches it. Folders it cannot list become WalkFailure entries, and a root that fails is
 * flagged separately. The walk can also collect empty folders and leave out given folders. The
 * stat-fault test runs this test binary again in a child process, with a preloaded library that
 * makes one entry's stat fail.
 */
#include "backup_app/core/file_walk.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::core;
using tavorel::test::run_command;
using tavorel::test::TempDir;
using tavorel::test::Unreadable;
using tavorel::test::write_file;

namespace {
// Turns the paths into a set of root-relative paths with forward slashes, so comparisons ignore
// order and the platform's path separator.
std::set<std::string> relative_set(const std::vector<fs::path>& files, const fs::path& root) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.lexically_relative(root).generic_string());
    return out;
}
}  // namespace

TEST(FileWalk, YieldsFilesOnlyFolderByFolderTopDown) {
    TempDir dir;
    write_file(dir / "src/a.txt", "");
    write_file(dir / "src/sub/b.txt", "");
    write_file(dir / "src/sub/deeper/c.txt", "");
    write_file(dir / "src/z.txt", "");
    fs::create_directories(dir / "src/empty");
    // The empty folder yields nothing.
    auto files = list_files(dir / "src");
    EXPECT_EQ(relative_set(files, dir / "src"),
              (std::set<std::string>{"a.txt", "z.txt", "sub/b.txt", "sub/deeper/c.txt"}));
    // The root's own files come before anything below it, and a folder's files before its subfolders'.
    auto pos = [&](const char* rel) {
        // Gives the index of the path in the yielded order. A path that is absent gives the end
        // index.
        return std::find(files.begin(), files.end(), dir / "src" / rel) - files.begin();
    };
    EXPECT_LT(pos("a.txt"), pos("sub/b.txt"));
    EXPECT_LT(pos("z.txt"), pos("sub/b.txt"));
    EXPECT_LT(pos("sub/b.txt"), pos("sub/deeper/c.txt"));
    // Every yielded path starts with the root exactly as it was given.
    for (const auto& f : files) EXPECT_EQ(f.string().rfind((dir / "src").string(), 0), 0u);
}

// Folders holding nothing the walk yields or enters are kept; a folder holding only an empty one
// is not empty itself, a left-out folder is not entered, and an unlistable folder is not empty.
TEST(FileWalk, ReportsEmptyFoldersButNotTheRootOrUnlistedOnes) {
    TempDir dir;
    write_file(dir / "src/a.txt", "");
    fs::create_directories(dir / "src/Pasta Vazia");
    fs::create_directories(dir / "src/outer/inner");
    fs::create_directories(dir / "src/holds_left_out/out");
    write_file(dir / "src/holds_left_out/out/x.txt", "");
    write_file(dir / "src/full/b.txt", "");
    fs::create_directories(dir / "src/locked");
    std::optional<Unreadable> locked;
    if (tavorel::test::permissions_enforced()) locked.emplace(dir / "src/locked");
    std::vector<WalkFailure> failures;
    std::vector<fs::path> empty;
    // "holds_left_out" counts as empty because its only child is left out and never entered.
    // "outer" holds a folder, so only "inner" is reported. An unlistable "locked" is a failure and
    // is not reported as empty; where permissions are not enforced, "locked" is simply an empty
    // folder.
    list_files(dir / "src", &failures, nullptr, {.folders = {dir / "src/holds_left_out/out"}}, &empty);
    std::set<std::string> expected{"Pasta Vazia", "outer/inner", "holds_left_out"};
    if (!locked) expected.insert("locked");
    EXPECT_EQ(relative_set(empty, dir / "src"), expected);
    EXPECT_EQ(failures.size(), locked ? 1u : 0u);

    fs::create_directories(dir / "empty_root");
    // The root is never reported, even when it is empty. The vector that held three entries from
    // the previous call comes back empty, so the call replaces its contents rather than adding to
    // them.
    list_files(dir / "empty_root", nullptr, nullptr, {}, &empty);
    EXPECT_TRUE(empty.empty());
}

TEST(FileWalk, LinksToFoldersAreNotFollowedLinksToFilesAre) {
    TempDir dir;
    write_file(dir / "outside/secret.txt", "");
    write_file(dir / "src/real.txt", "");
    std::error_code ec;
    fs::create_directory_symlink(dir / "outside", dir / "src/linked_dir", ec);
#ifdef _WIN32
    if (ec) GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or junctions)";
#endif
    ASSERT_FALSE(ec) << ec.message();
    fs::create_symlink(dir / "src/real.txt", dir / "src/linked_file");
    auto files = list_files(dir / "src");
    // The folder link is neither yielded nor entered, so secret.txt never shows up. The file link
    // is yielded under its own name.
    EXPECT_EQ(relative_set(files, dir / "src"), (std::set<std::string>{"real.txt", "linked_file"}));
}

TEST(FileWalk, IsLazy) {
    TempDir dir;
    write_file(dir / "src/a.txt", "");
    fs::create_directories(dir / "src/later");
    // next() returns the next path, and nullopt once the walk is done.
    FileWalk walk = iter_files(dir / "src");
    ASSERT_EQ(walk.next(), dir / "src/a.txt");
    // This file is created after the first next() and is still found. A subfolder is listed only
    // when the walk reaches it, not up front.
    write_file(dir / "src/later/new.txt", "");  // created before the walk reaches the folder
    EXPECT_EQ(walk.next(), dir / "src/later/new.txt");
    EXPECT_EQ(walk.next(), std::nullopt);
}

TEST(FileWalk, UnlistableSubfolderIsReportedAndTheRestYielded) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    write_file(dir / "src/a.txt", "");
    write_file(dir / "src/locked/hidden.txt", "");
    write_file(dir / "src/open/b.txt", "");
    Unreadable locked(dir / "src/locked");
    std::vector<WalkFailure> failures;
    bool root_failed = true;
    // root_failed starts as true, which proves the call sets it to false.
    auto files = list_files(dir / "src", &failures, &root_failed);
    EXPECT_EQ(relative_set(files, dir / "src"), (std::set<std::string>{"a.txt", "open/b.txt"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].folder, dir / "src/locked");
    EXPECT_FALSE(failures[0].error.empty());
    EXPECT_FALSE(root_failed);
}

TEST(FileWalk, MissingRootFailsTheRootOnly) {
    TempDir dir;
    std::vector<WalkFailure> failures;
    bool root_failed = false;
    // A missing root yields no files, sets root_failed and records one failure.
    EXPECT_TRUE(list_files(dir / "missing", &failures, &root_failed).empty());
    EXPECT_TRUE(root_failed);
    ASSERT_EQ(failures.size(), 1u);

    fs::create_directories(dir / "empty");
    // Reusing the flag shows that a later call that succeeds sets it back to false.
    EXPECT_TRUE(list_files(dir / "empty", &failures, &root_failed).empty());
    EXPECT_FALSE(root_failed);
}

// An entry listed without its kind whose stat then fails. Runs itself again in a child process
// that has the stat fault library preloaded; the child does the walk and the checks.
TEST(FileWalk, EntryThatCannotBeExaminedFailsItsFolderUnlessItVanished) {
#ifdef _WIN32
    GTEST_SKIP() << "makes one stat fail through a preloaded library, which Windows has no counterpart for "
                    "(a Windows listing brings each entry's kind with it, so there is no separate stat to fail)";
#else
    // The parent sets this variable only for the child it starts, so its presence marks the child
    // run.
    if (const char* child_root = std::getenv("TAVOREL_WALK_CHILD_ROOT")) {
        const fs::path src = child_root;
        const int error = std::atoi(std::getenv("TAVOREL_STAT_FAULT_ERRNO"));
        std::vector<WalkFailure> failures;
        bool root_failed = true;
        auto files = list_files(src, &failures, &root_failed);
        EXPECT_FALSE(root_failed);
        EXPECT_EQ(relative_set(files, src), (std::set<std::string>{"top.txt", "sub/ok.txt", "sub/deeper/d.txt"}));
        // ENOENT means the entry vanished between the listing and the stat. That loses nothing, so
        // no failure is recorded.
        if (error == ENOENT) {
            EXPECT_TRUE(failures.empty());  // gone between the listing and the stat: nothing lost
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].folder, src / "sub");
            // The failure is charged to the folder that holds the entry. The text is the system
            // message, then ": '", the full path, and "'". The rest of that folder and its
            // subfolders are still walked.
            EXPECT_EQ(failures[0].error, std::string(std::strerror(error)) + ": '" + (src / "sub/bad.txt").string() + "'");
        }
        return;
    }

    TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "top.txt", "");
    write_file(src / "sub/ok.txt", "");
    write_file(src / "sub/bad.txt", "");
    write_file(src / "sub/deeper/d.txt", "");
    char self[4096];
    // readlink does not add a terminating null, so the byte count n is used to build the path.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    for (int error : {EIO, EACCES, ELOOP, ENOENT}) {
        SCOPED_TRACE(std::strerror(error));
        // The filter makes the child run only this test. The variables name the fault library, the
        // path whose stat must fail, and the error to return.
        auto r = run_command({std::string(self, static_cast<std::size_t>(n)),
                              "--gtest_filter=FileWalk.EntryThatCannotBeExaminedFailsItsFolderUnlessItVanished"},
                             {{"LD_PRELOAD", TAVOREL_STAT_FAULT_LIB},
                              {"TAVOREL_STAT_FAULT_PATH", (src / "sub/bad.txt").string()},
                              {"TAVOREL_STAT_FAULT_ERRNO", std::to_string(error)},
                              {"TAVOREL_WALK_CHILD_ROOT", src.string()}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // A filter that matched no test would still exit 0, so the output is checked to make sure
        // the one test actually ran and passed.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
#endif
}
