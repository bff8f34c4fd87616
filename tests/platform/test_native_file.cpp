/*
 * Exercises the native file layer (NativeFile, folder operations, OutputLock, EntryLookup and the
 * error helpers) with each path first passed through sys(). On Windows, sys() turns each path into
 * its extended-length absolute form. Each operation returns an int code, 0 on success, which the
 * tests sort with is_not_found, is_already_exists and is_held_elsewhere. Tests that need a folder
 * link run their other checks first and skip only the link part where the system cannot make one.
 */
#include "backup_app/platform/native_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/output_lock.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace tavorel::platform {
namespace {

// The form the engine hands the system: extended-length on Windows, so these tests also show that
// nothing in the layer sends such a path through std::filesystem.
fs::path sys(const fs::path& p) {
#ifdef _WIN32
    return fs::path(L"\\\\?\\" + fs::absolute(p).lexically_normal().native());
#else
    return p;
#endif
}

NativeFile open_ok(const fs::path& p, OpenFor mode) {
    // Starts nonzero so that a call which never sets the code fails the check below.
    int error = -1;
    NativeFile f = NativeFile::open(sys(p), mode, error);
    EXPECT_EQ(error, 0) << system_error_text(error);
    EXPECT_TRUE(f.is_open());
    return f;
}

std::string read_all(NativeFile& f) {
    std::string out;
    char buffer[7];  // small on purpose: several reads per file
    for (;;) {
        std::size_t n = 0;
        EXPECT_EQ(f.read(buffer, sizeof buffer, n), 0);
        // A read of zero bytes with a zero code is taken as the end of the file.
        if (n == 0) return out;
        out.append(buffer, n);
    }
}

// A link to a folder, or a skip where this system (or wine) cannot make one.
bool make_folder_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    // Only success is reported; callers turn a failure into a skip rather than a test failure.
    return !ec;
}

TEST(NativeFile, OpensWritesReadsAndRefusesATakenNewName) {
    TempDir tmp;
    // The name has non-ASCII letters, so the conversion to the native path form is exercised too.
    const fs::path p = tmp / "arquivo ção.bin";
    {
        NativeFile f = open_ok(p, OpenFor::write_new);
        ASSERT_EQ(f.write_all("0123456789", 10), 0);
        // A positioned write leaves the position for the next plain write alone.
        ASSERT_EQ(f.write_all_at("AB", 2, 3), 0);
        // This plain write lands at 10, after "0123456789", and not after the positioned write at
        // 3, so the size becomes 12.
        ASSERT_EQ(f.write_all("xy", 2), 0);
        std::uint64_t size = 0;
        ASSERT_EQ(f.size(size), 0);
        EXPECT_EQ(size, 12u);
        // Cutting to 11 drops the final "y": 012AB56789xy becomes 012AB56789x.
        ASSERT_EQ(f.truncate(11), 0);
        ASSERT_EQ(f.flush_to_disk(), 0);
        EXPECT_EQ(f.close(), 0);
        EXPECT_FALSE(f.is_open());
    }
    EXPECT_EQ(read_file(p), "012AB56789x");

    int error = 0;
    // A second exclusive creation of the same name must fail and leave the old content alone.
    NativeFile again = NativeFile::open(sys(p), OpenFor::write_new, error);
    EXPECT_FALSE(again.is_open());
    EXPECT_TRUE(is_already_exists(error)) << system_error_text(error);
    EXPECT_EQ(read_file(p), "012AB56789x");

    NativeFile in = open_ok(p, OpenFor::read);
    EXPECT_EQ(read_all(in), "012AB56789x");

    // Truncating open empties the file; a missing one is reported as missing.
    open_ok(p, OpenFor::write_truncate);
    EXPECT_EQ(read_file(p), "");
    NativeFile missing = NativeFile::open(sys(tmp / "nada"), OpenFor::read, error);
    EXPECT_FALSE(missing.is_open());
    EXPECT_TRUE(is_not_found(error)) << system_error_text(error);
}

TEST(NativeFile, TimesRoundTripThroughHandleAndPath) {
    TempDir tmp;
    write_file(tmp / "a", "x");
    // 100 ns steps survive on every system; times before 1970 and far after must too.
    const NativeTimes cases[] = {
        {1'600'000'000'123'456'700LL, 1'500'000'000'987'654'300LL},
        {-86'400'000'000'000LL, 4'102'444'800'000'000'000LL},
    };
    for (const NativeTimes& t : cases) {
        // Opened only to get a writable handle; the file's content plays no part here.
        NativeFile f = open_ok(tmp / "a", OpenFor::write_truncate);
        ASSERT_EQ(f.set_times(t), 0);
        NativeTimes back;
        ASSERT_EQ(f.times(back), 0);
        EXPECT_EQ(back.access_ns, t.access_ns);
        EXPECT_EQ(back.modify_ns, t.modify_ns);
        f.close();

        EntryInfo info;
        // true follows links; the time set through the handle must show by path as well.
        ASSERT_EQ(stat_entry(sys(tmp / "a"), true, info), 0);
        EXPECT_EQ(info.times.modify_ns, t.modify_ns);

        // Swapping the two times proves each field is set on its own and not both from one value.
        const NativeTimes swapped{t.modify_ns, t.access_ns};
        ASSERT_EQ(set_times(sys(tmp / "a"), swapped), 0);
        ASSERT_EQ(stat_entry(sys(tmp / "a"), true, info), 0);
        EXPECT_EQ(info.times.access_ns, t.modify_ns);
        EXPECT_EQ(info.times.modify_ns, t.access_ns);
    }
}

TEST(FolderOps, ListsEachKindWithoutFollowingLinks) {
    TempDir tmp;
    write_file(tmp / "f.txt", "abc");
    fs::create_directory(tmp / "d");
    fs::create_directory(tmp / "outside");
    write_file(tmp / "outside" / "keep", "k");
    // The link sits inside d, so the top listing has three entries whether or not the link could
    // be made.
    const bool have_link = make_folder_link(tmp / "outside", tmp / "d" / "link");

    std::vector<FolderEntry> entries;
    ASSERT_EQ(list_folder(sys(tmp.path()), entries), 0);
    // Sorted so the checks do not depend on the order the listing returns.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "d");
    EXPECT_EQ(entries[0].kind, EntryKind::folder);
    EXPECT_EQ(entries[1].name, "f.txt");
    EXPECT_EQ(entries[1].kind, EntryKind::file);
    // The third entry is "outside"; only its kind is checked.
    EXPECT_EQ(entries[2].kind, EntryKind::folder);

    EntryInfo info;
    ASSERT_EQ(stat_entry(sys(tmp / "f.txt"), false, info), 0);
    EXPECT_EQ(info.size, 3u);

    std::vector<FolderEntry> none;
    // A missing folder gives a not-found code; listing a file gives some nonzero code whose kind
    // is not checked.
    EXPECT_TRUE(is_not_found(list_folder(sys(tmp / "missing"), none)));
    EXPECT_NE(list_folder(sys(tmp / "f.txt"), none), 0);

    if (!have_link) GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or junctions)";
    entries.clear();
    ASSERT_EQ(list_folder(sys(tmp / "d"), entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, EntryKind::link);
    // With false the link itself is reported, with true the folder it points to.
    ASSERT_EQ(stat_entry(sys(tmp / "d" / "link"), false, info), 0);
    EXPECT_EQ(info.kind, EntryKind::link);
    ASSERT_EQ(stat_entry(sys(tmp / "d" / "link"), true, info), 0);
    EXPECT_EQ(info.kind, EntryKind::folder);
}

TEST(FolderOps, TreeRemovalRemovesLinksAsLinksAndKeepsTheirTargets) {
    TempDir tmp;
    fs::create_directories(tmp / "tree" / "a" / "b");
    write_file(tmp / "tree" / "a" / "b" / "f", "1");
    write_file(tmp / "tree" / "top", "2");
    write_file(tmp / "outside" / "keep", "k");
    const bool have_link = make_folder_link(tmp / "outside", tmp / "tree" / "a" / "link");

    // The link inside the tree must go as a link; had it been followed, outside/keep would be gone
    // and the read below would fail.
    remove_tree(sys(tmp / "tree"));
    // symlink_status, so a leftover dangling link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
    EXPECT_EQ(read_file(tmp / "outside" / "keep"), "k");

    if (!have_link) GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or junctions)";
    // A link standing where the tree was expected goes as a link.
    ASSERT_TRUE(make_folder_link(tmp / "outside", tmp / "root_link"));
    remove_tree(sys(tmp / "root_link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "root_link")));
    EXPECT_EQ(read_file(tmp / "outside" / "keep"), "k");
}

TEST(FolderOps, CreatesRenamesWithoutReplacingAndRemoves) {
    TempDir tmp;
    const fs::path deep = tmp / "a" / "b" / "c";
    ASSERT_EQ(create_folders(sys(deep)), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(create_folders(sys(deep)), 0);  // existing: no error
    // Unlike create_folders, the single-level call reports an existing folder as already existing.
    EXPECT_TRUE(is_already_exists(create_folder(sys(deep))));

    write_file(tmp / "in_the_way", "x");
    // A file in the way makes the deep creation fail instead of being replaced.
    EXPECT_NE(create_folders(sys(tmp / "in_the_way" / "sub")), 0);

    write_file(tmp / "from", "novo");
    write_file(tmp / "to", "antigo");
    // The last argument is false for the files and true for the folder in these calls; a taken
    // destination is refused and both files keep their contents.
    EXPECT_TRUE(is_already_exists(rename_no_replace(sys(tmp / "from"), sys(tmp / "to"), false)));
    EXPECT_EQ(read_file(tmp / "to"), "antigo");
    EXPECT_EQ(read_file(tmp / "from"), "novo");
    // A folder is not renamed over a file either.
    EXPECT_TRUE(is_already_exists(rename_no_replace(sys(tmp / "a"), sys(tmp / "to"), true)));
    ASSERT_EQ(rename_no_replace(sys(tmp / "from"), sys(tmp / "free"), false), 0);
    EXPECT_EQ(read_file(tmp / "free"), "novo");
    ASSERT_EQ(rename_no_replace(sys(tmp / "a"), sys(tmp / "a2"), true), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "a2" / "b" / "c"));
    // Called after the renames; only that it returns is checked.
    flush_folder_entry(sys(tmp.path()));

    EXPECT_EQ(remove_file(sys(tmp / "free")), 0);
    EXPECT_TRUE(is_not_found(remove_file(sys(tmp / "free"))));
    EXPECT_NE(remove_folder(sys(tmp / "a2")), 0);  // not empty
    EXPECT_EQ(remove_folder(sys(tmp / "a2" / "b" / "c")), 0);
    EXPECT_FALSE(fs::exists(tmp / "a2" / "b" / "c"));
}

TEST(FolderOps, HandlesPathsBeyondTheClassicLimit) {
    TempDir tmp;
    fs::path deep = tmp.path();
    // Twelve levels of 40 letters, a to l, add about 490 characters to the temporary folder, past
    // the 260 of classic Windows paths.
    for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    ASSERT_GT(deep.native().size(), 300u);
    ASSERT_EQ(create_folders(sys(deep)), 0);
    {
        // open_ok goes through sys(), so on Windows the file is opened by its extended-length form
        // too.
        NativeFile f = open_ok(deep / "f.txt", OpenFor::write_new);
        ASSERT_EQ(f.write_all("longe", 5), 0);
    }
    std::vector<FolderEntry> entries;
    ASSERT_EQ(list_folder(sys(deep), entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "f.txt");
    // Removing the first level takes the whole chain with it, as the empty listing then shows.
    remove_tree(sys(tmp / std::string(40, 'a')));
    entries.clear();
    ASSERT_EQ(list_folder(sys(tmp.path()), entries), 0);
    EXPECT_TRUE(entries.empty());
}

TEST(OutputLock, HeldLockKeepsOthersOutUntilReleased) {
    TempDir tmp;
    // Each check runs once for a file and once for a folder, as an output may be either.
    for (bool is_folder : {false, true}) {
        const fs::path p = tmp / (is_folder ? "pasta" : "arquivo");
        NativeFile writer;
        if (is_folder) {
            ASSERT_EQ(create_folder(sys(p)), 0);
        } else {
            // The writer's own handle stays open beside the lock, as an archive's does.
            writer = open_ok(p, OpenFor::write_new);
            ASSERT_EQ(writer.write_all("dados", 5), 0);
        }
        OutputLock live;
        ASSERT_EQ(live.hold(sys(p), is_folder), 0);
        ASSERT_TRUE(live.held());
        EXPECT_EQ(live.flush_to_disk(is_folder), 0);

        OutputLock other;
        EntryInfo info;
        bool taken = true;
        // A busy lock is not an error: the call returns 0 and reports the outcome in taken.
        ASSERT_EQ(other.try_take(sys(p), taken, info), 0);
        EXPECT_FALSE(taken) << (is_folder ? "folder" : "file");

        // On Windows the writer's own handle keeps others out as well; both are gone when a run dies.
        live.release();
        writer.close();
        ASSERT_EQ(other.try_take(sys(p), taken, info), 0);
        EXPECT_TRUE(taken);
        // info describes the entry that was taken.
        EXPECT_EQ(info.kind, is_folder ? EntryKind::folder : EntryKind::file);
    }
}

// A run checking for leftovers holds a working copy's lock for a moment while it looks at it. A
// run taking its own lock in that moment waits for it; it never goes on without the lock.
TEST(OutputLock, HoldWaitsForALockHeldElsewhereAndFailsWhenItStaysTaken) {
    TempDir tmp;
    for (bool is_folder : {false, true}) {
        SCOPED_TRACE(is_folder ? "folder" : "file");
        const fs::path p = tmp / (is_folder ? "pasta" : "arquivo");
        if (is_folder)
            ASSERT_EQ(create_folder(sys(p)), 0);
        else
            write_file(p, "dados");
        EntryInfo info;
        bool taken = false;

        OutputLock scanner;
        // The scanner takes the lock first, as a run checking for leftovers would.
        ASSERT_EQ(scanner.try_take(sys(p), taken, info), 0);
        ASSERT_TRUE(taken);
        std::thread lets_go([&] {
            // 300 ms later the scanner lets go, while hold is still waiting on the main thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            scanner.release();
        });
        OutputLock live;
        // hold must block until the scanner's release and then truly own the lock.
        const int error = live.hold(sys(p), is_folder);
        lets_go.join();
        ASSERT_EQ(error, 0) << system_error_text(error);
        EXPECT_TRUE(live.held());
        OutputLock later;
        // A third taker proves the lock is really held, not only that held() says so.
        ASSERT_EQ(later.try_take(sys(p), taken, info), 0);
        EXPECT_FALSE(taken) << "the run believes it holds a lock it does not have";
        live.release();

        // Now the scanner keeps the lock, so hold waits in vain and must give up with a
        // held-elsewhere code, with held() still false.
        ASSERT_EQ(scanner.try_take(sys(p), taken, info), 0);
        ASSERT_TRUE(taken);
        const int stays = live.hold(sys(p), is_folder);
        EXPECT_TRUE(is_held_elsewhere(stays)) << system_error_text(stays);
        EXPECT_FALSE(live.held());
    }
}

// The commit renames the locked output without letting go of it, and never over another entry.
TEST(OutputLock, RenameKeepsTheLockAndReplacesNothing) {
    TempDir tmp;
    for (bool is_folder : {false, true}) {
        SCOPED_TRACE(is_folder ? "folder" : "file");
        const fs::path p = tmp / (is_folder ? "pasta" : "arquivo");
        const fs::path taken_name = tmp / (is_folder ? "pasta-ocupada" : "arquivo-ocupado");
        const fs::path final_name = tmp / (is_folder ? "pasta-final" : "arquivo-final");
        if (is_folder) {
            ASSERT_EQ(create_folder(sys(p)), 0);
            write_file(p / "dentro.txt", "dentro");
            write_file(taken_name / "antigo.txt", "antigo");
        } else {
            write_file(p, "novo");
            write_file(taken_name, "antigo");
        }
        OutputLock live;
        ASSERT_EQ(live.hold(sys(p), is_folder), 0);

        // Renaming onto a taken name is refused and the output stays where it was.
        EXPECT_TRUE(is_already_exists(live.rename_to(sys(taken_name))));
        EXPECT_TRUE(fs::exists(p));

        const int error = live.rename_to(sys(final_name));
        ASSERT_EQ(error, 0) << system_error_text(error);
        EXPECT_FALSE(fs::exists(p));
        // is_at follows the lock to the new name.
        EXPECT_TRUE(live.is_at(sys(final_name)));
        EXPECT_FALSE(live.is_at(sys(taken_name)));
        OutputLock other;
        EntryInfo info;
        bool taken = true;
        // The lock still covers the renamed entry, so another taker is kept out.
        ASSERT_EQ(other.try_take(sys(final_name), taken, info), 0);
        EXPECT_FALSE(taken);

        // Read once the lock is gone: on Windows it keeps out every open that does not share
        // delete.
        live.release();
        EXPECT_EQ(read_file(is_folder ? taken_name / "antigo.txt" : taken_name), "antigo");
        EXPECT_EQ(read_file(is_folder ? final_name / "dentro.txt" : final_name),
                  is_folder ? "dentro" : "novo");
    }
}

TEST(OutputLock, ProcessNumbers) {
    // The running test process is necessarily alive.
    EXPECT_TRUE(process_alive(current_process_id()));
    // A process number the test expects no live process to have.
    EXPECT_FALSE(process_alive(0x3ffffff0));
}

TEST(SystemErrors, StorageFailuresAndTexts) {
#ifdef _WIN32
    // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_WRITE_PROTECT, ERROR_NOT_READY, ERROR_CRC,
    // ERROR_IO_DEVICE; then ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION.
    const int storage[] = {112, 39, 19, 21, 23, 1117};
    const int other[] = {5, 2, 32};
#else
    // Out of space, over quota, read-only file system, I/O error and file too large count as
    // storage failures; permission denied, missing and busy do not.
    const int storage[] = {ENOSPC, EDQUOT, EROFS, EIO, EFBIG};
    const int other[] = {EACCES, ENOENT, EBUSY};
#endif
    for (int code : storage) EXPECT_TRUE(is_storage_failure(code)) << code;
    for (int code : other) EXPECT_FALSE(is_storage_failure(code)) << code;
    for (int code : storage) {
        const std::string text = system_error_text(code);
        EXPECT_FALSE(text.empty());
        // No trailing newline, which Windows FormatMessage texts carry.
        EXPECT_NE(text.back(), '\n');
    }
    EXPECT_TRUE(is_already_exists(already_exists_code()));
    // UTF-8 to native path and back must keep the accents and the CJK characters.
    EXPECT_EQ(utf8_text(path_from_utf8("pasta/ação 日本")), "pasta/ação 日本");
}


// The lookup keeps a folder open between calls; whatever the order of folders and whatever fails,
// it must read exactly what a look along the whole path reads.
TEST(FolderOps, EntryLookupReadsWhatTheWholePathReads) {
    TempDir tmp;
    write_file(tmp / "a" / "one.txt", "1");
    write_file(tmp / "a" / "two.txt", "22");
    write_file(tmp / "b" / "one.txt", "333");
    write_file(tmp / "locked" / "inside.txt", "4444");
    fs::create_directories(tmp / "a" / "sub");
    struct Look {
        fs::path folder;
        const char* name;
        bool follow;
    };
    // Repeated and switched folders, a missing name, a missing folder, a file used as a folder and
    // a locked folder make the lookup replace or drop the folder it keeps open.
    std::vector<Look> looks = {
        {tmp / "a", "one.txt", true},     {tmp / "a", "two.txt", true},    {tmp / "b", "one.txt", true},
        {tmp / "a", "one.txt", true},     {tmp / "a", "missing", true},    {tmp / "missing", "one.txt", true},
        {tmp / "b", "one.txt", false},    {tmp / "a", "sub", true},        {tmp / "a" / "one.txt", "x", true},
        {tmp / "locked", "inside.txt", true},
    };
#ifndef _WIN32
    // Relative targets: "link" resolves to b/one.txt and "dangling" to nothing, so following and
    // not following give different results.
    fs::create_symlink("one.txt", tmp / "b" / "link");
    fs::create_symlink("nowhere", tmp / "b" / "dangling");
    looks.push_back({tmp / "b", "link", true});
    looks.push_back({tmp / "b", "link", false});
    looks.push_back({tmp / "b", "dangling", true});
    looks.push_back({tmp / "b", "dangling", false});
    // A folder that may be opened but not searched: each look into it is refused, both ways.
    fs::permissions(tmp / "locked", fs::perms::owner_read);
#endif
    EntryLookup lookup;
    for (const Look& look : looks) {
        SCOPED_TRACE((look.folder / look.name).string() + (look.follow ? " (following links)" : ""));
        EntryInfo by_path, by_lookup;
        const int path_error = stat_entry(sys(look.folder / look.name), look.follow, by_path);
        // The lookup takes folder and name apart; its error code must equal that of the whole
        // path, not merely be nonzero when that one is.
        const int lookup_error = lookup.stat(sys(look.folder), fs::path(look.name), look.follow, by_lookup);
        EXPECT_EQ(lookup_error, path_error) << system_error_text(lookup_error);
        if (path_error == 0 && lookup_error == 0) {
            EXPECT_EQ(by_lookup.kind, by_path.kind);
            EXPECT_EQ(by_lookup.size, by_path.size);
            EXPECT_EQ(by_lookup.times.modify_ns, by_path.times.modify_ns);
        }
    }
#ifndef _WIN32
    EntryInfo info;
    // Checked directly as well: where the test runs with rights that ignore the folder's mode,
    // both calls succeed and the comparison above alone would not notice.
    EXPECT_EQ(lookup.stat(sys(tmp / "locked"), fs::path("inside.txt"), true, info), EACCES)
        << "the test runs with the right to read any folder";
    // Full rights come back so the locked folder's contents can be removed afterwards.
    fs::permissions(tmp / "locked", fs::perms::owner_all);
#endif
}

}  // namespace
}  // namespace tavorel::platform
