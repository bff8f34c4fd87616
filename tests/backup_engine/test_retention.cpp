/*
 * Checks local retention end to end. Each test builds backup-like entries in a temporary folder:
 * files, folders, archives with checksum files, links and a FIFO. It gives them exact modification
 * times, runs apply_retention_local with a fixed clock, and compares what is left and the lines
 * reported. make_item, names_in and run_retention all share the constant NOW, so every age is an
 * exact offset and no test depends on the real time. Name matching through is_own_backup_name and
 * the tree removers _rmtree_long and _delete_tree_or_file are also tested directly.
 */
#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/retention.h"
#include "backup_app/core/file_ops.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
using tavorel::test::read_file;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::Unreadable;
using tavorel::test::write_file;

namespace {

// A fixed "current time" in seconds since the epoch. Item times are written as NOW minus an age,
// and run_retention's clock returns this same value, so an item made with NOW - 8 * DAY is exactly
// 8 days old to the rules.
constexpr double NOW = 1'700'000'000.0;
constexpr double DAY = 86400.0;

// One entry to create: a file named name, or, when folder is true, a folder holding sub/data.txt.
// mtime is the time in seconds given to the top entry.
struct Item {
    std::string name;
    double mtime;
    bool folder = false;
};

// Creates the entry under dest with content that names it, so later reads can tell which backup a
// surviving file came from.
void make_item(const fs::path& dest, const Item& item) {
    fs::path p = dest / item.name;
    if (item.folder) {
        write_file(p / "sub" / "data.txt", "backup of " + item.name);
    } else {
        write_file(p, "backup " + item.name);
    }
    // The times are set after the writes because creating sub/data.txt updates the folder's
    // modification time, so a time set earlier would be lost.
    set_file_times(p, item.mtime, item.mtime);
}

// Lists only the top level, and returns a set so that comparisons ignore the system's listing
// order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Runs retention with no keep_output, so only the rules decide what stays, and returns every
// on_message line in the order it was sent.
std::vector<std::string> run_retention(const fs::path& dest, int keep_last, int keep_days,
                                       const std::string& prefix = "Backup_Docs") {
    std::vector<std::string> lines;
    apply_retention_local({
        .destination_dir = dest,
        .backup_prefix = prefix,
        .keep_last = keep_last,
        .keep_days = keep_days,
        .on_message = [&](const std::string& line) { lines.push_back(line); },
        .now = [] { return NOW; },
    });
    return lines;
}

// The day is a single digit, so this forms a real date only for i from 1 to 9; for example,
// folder_name(3) gives Backup_Docs_2024-03-03_10-00-00.
std::string folder_name(int i) { return "Backup_Docs_2024-03-0" + std::to_string(i) + "_10-00-00"; }

}  // namespace

// The cases show the accepted shape. It is the exact prefix, case-sensitive, followed by either _N
// (N from 2 to 9999, no leading zero) or a full date-time suffix that may end in its own _N, and
// then nothing, .zip or .zip.sha256. Anything else after the prefix belongs to another source or
// to no backup, such as Docs2, _old, _1, a date without a time, or a bare underscore.
TEST(RetentionNames, RecognisesOnlyTheOutputsOfItsOwnSource) {
    struct Case {
        const char* name;
        const char* prefix;
        bool own;
    } cases[] = {
        {"Backup_Docs", "Backup_Docs", true},
        {"Backup_Docs_2", "Backup_Docs", true},
        {"Backup_Docs_9999", "Backup_Docs", true},
        {"Backup_Docs.zip", "Backup_Docs", true},
        {"Backup_Docs_3.zip", "Backup_Docs", true},
        {"Backup_Docs.zip.sha256", "Backup_Docs", true},
        {"Backup_Docs_2024-03-05_14-07-09", "Backup_Docs", true},
        {"Backup_Docs_2024-03-05_14-07-09_2", "Backup_Docs", true},
        {"Backup_Docs_2024-03-05_14-07-09.zip", "Backup_Docs", true},
        {"Backup_Docs_2024-03-05_14-07-09_12.zip.sha256", "Backup_Docs", true},
        {"Backup_my.docs", "Backup_my.docs", true},
        {"Backup_my.docs_2.zip", "Backup_my.docs", true},
        {"Backup_my.docs_2024-03-05_14-07-09", "Backup_my.docs", true},
        // another source whose name begins with this one
        {"Backup_Docs2", "Backup_Docs", false},
        {"Backup_Docs2_2024-03-05_14-07-09", "Backup_Docs", false},
        {"Backup_Docs2.zip", "Backup_Docs", false},
        {"Backup_Docs_old", "Backup_Docs", false},
        {"Backup_Docs_old_2024-03-05_14-07-09", "Backup_Docs", false},
        {"Backup_Docs.zipx", "Backup_Docs", false},
        {"Backup_Docs.sha256", "Backup_Docs", false},
        {"Backup_Docs_1", "Backup_Docs", false},
        {"Backup_Docs_02", "Backup_Docs", false},
        {"Backup_Docs_10000", "Backup_Docs", false},
        {"Backup_Docs_2024-03-05", "Backup_Docs", false},
        {"Backup_Docs_", "Backup_Docs", false},
        {"backup_docs", "Backup_Docs", false},
        {"Mirror_Docs", "Backup_Docs", false},
        {"Notes.txt", "Backup_Docs", false},
        // a numbered folder of a dotted source name moves the number before the dot
        {"Backup_my_2.docs", "Backup_my.docs", false},
    };
    // Streaming the name makes a failing case show which entry was misjudged.
    for (const auto& c : cases) EXPECT_EQ(is_own_backup_name(c.name, c.prefix), c.own) << c.name;
}

// Each case builds item_count backups of rising age, half archives and half folders, plus an
// unrelated Notes.txt. Worked case "age then count": of 12 items, the last 3 are 17, 18 and 19
// days old, so keep_days 7 removes them. The other 9 are 0 to 8 hours old and fewer than keep_last
// 10, so all 9 stay and the line reads removidos 3. With keep_last 5 instead, 7 go, still reported
// in a single line.
TEST(Retention, CountAndAgeRules) {
    struct Case {
        const char* label;
        int item_count;
        int old_count;  // the oldest items are this many days past the limit of 7 days
        int keep_last;
        int keep_days;
        int expected_left;
        const char* expected_line;  // nullptr: no line
    } cases[] = {
        {"count only", 7, 0, 3, 0, 3, "Retenção: removidos 4."},
        {"age then count", 12, 3, 10, 7, 9, "Retenção: removidos 3."},
        {"age and count together", 12, 3, 5, 7, 5, "Retenção: removidos 7."},
        {"keep_last 0 switches the count rule off", 4, 0, 0, 0, 4, nullptr},
        {"keep_last 0 with an age: only the age rule", 5, 3, 0, 7, 2, "Retenção: removidos 3."},
        {"fewer than keep_last", 3, 0, 5, 0, 3, nullptr},
        {"negative keep_last counts as 0", 3, 0, -2, 0, 3, nullptr},
        {"negative keep_days switches age off", 5, 3, 10, -7, 5, nullptr},
        {"age rule off keeps old items", 5, 3, 10, 0, 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dest;
        std::vector<std::string> newest_first;
        for (int i = 0; i < c.item_count; ++i) {
            // Item i is i hours old; the last old_count items are 8 days and more old.
            double age = i < c.item_count - c.old_count ? i * 3600.0 : (8 + i) * DAY;
            // Even i gives an archive file such as Backup_Docs_2.zip and odd i a folder such as
            // Backup_Docs_3, so both kinds are ranked together. Numbering starts at 2 because _1
            // is not an own name.
            std::string name = i % 2 ? "Backup_Docs_" + std::to_string(i + 2) : "Backup_Docs_" + std::to_string(i + 2) + ".zip";
            make_item(dest.path(), {name, NOW - age, i % 2 == 1});
            newest_first.push_back(name);
        }
        // An entry outside the naming scheme must survive every case.
        write_file(dest / "Notes.txt", "mine");
        auto lines = run_retention(dest.path(), c.keep_last, c.keep_days);

        // Items were pushed newest first, so the survivors are exactly the first expected_left
        // names.
        std::set<std::string> expected(newest_first.begin(), newest_first.begin() + c.expected_left);
        expected.insert("Notes.txt");
        EXPECT_EQ(names_in(dest.path()), expected);
        // A run that removes nothing must send no line at all.
        if (c.expected_line)
            EXPECT_EQ(lines, std::vector<std::string>{c.expected_line});
        else
            EXPECT_TRUE(lines.empty());
    }
}

// An archive and its checksum file (written just after it) are one backup for both rules: kept or
// removed together, and counted once. A checksum file whose archive is gone is a backup of its own.
TEST(Retention, ArchiveAndItsChecksumFileAreOneBackup) {
    // For keep_last k the destination holds five backups: four archive-and-checksum pairs and one
    // orphaned checksum file, so 5 - k are reported. With k = 2, pairs 3 and 4 stay, while pairs 1
    // and 2 plus the orphan go; the line says removidos 3 although five files vanish.
    for (int keep_last : {1, 2, 3}) {
        SCOPED_TRACE(keep_last);
        TempDir dest;
        for (int i = 1; i <= 4; ++i) {
            std::string archive = folder_name(i) + ".zip";
            // Archive i is 10 - i hours old, so archive 4 is the newest; the orphan, at 20 hours,
            // is older than all of them.
            make_item(dest.path(), {archive, NOW - (10 - i) * 3600.0});
            // The checksum is one second newer than its archive, as a checksum written right after
            // the archive would be.
            make_item(dest.path(), {archive + ".sha256", NOW - (10 - i) * 3600.0 + 1});
        }
        make_item(dest.path(), {"Backup_Docs_2024-01-01_10-00-00.zip.sha256", NOW - 20 * 3600.0});  // archive gone
        auto lines = run_retention(dest.path(), keep_last, 0);
        std::set<std::string> expected;
        // Walks down from the newest pair, collecting the k pairs that should remain.
        for (int i = 4; i > 4 - keep_last; --i) {
            expected.insert(folder_name(i) + ".zip");
            expected.insert(folder_name(i) + ".zip.sha256");
        }
        EXPECT_EQ(names_in(dest.path()), expected);
        EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos " + std::to_string(5 - keep_last) + "."});
    }
    // By age too: the checksum file of an old archive goes with it, a newer one stays.
    TempDir dest;
    // The pair's age follows the archive: at 10 days it is past keep_days 7, and its checksum goes
    // with it even though its own time is only 1 day old.
    make_item(dest.path(), {folder_name(1) + ".zip", NOW - 10 * DAY});
    make_item(dest.path(), {folder_name(1) + ".zip.sha256", NOW - 1 * DAY});
    run_retention(dest.path(), 0, 7);
    EXPECT_TRUE(names_in(dest.path()).empty());
}

// The output the job has just made stays whatever the clocks say: a destination whose clock is
// behind gives it an old time, and an old backup with a future time sorts before it.
TEST(Retention, NeverRemovesTheOutputTheJobJustMade) {
    // By time alone, keep_last 1 and keep_days 7 would keep the future-dated Backup_Docs.zip as
    // newest and drop Backup_Docs_2.zip as 40 days old. keep_output names the latter, so it and
    // its checksum stay, and the test expects no removal and no line.
    TempDir dest;
    const fs::path made = dest / "Backup_Docs_2.zip";
    make_item(dest.path(), {"Backup_Docs.zip", NOW + 30 * DAY});  // from a clock that ran ahead
    make_item(dest.path(), {"Backup_Docs.zip.sha256", NOW + 30 * DAY});
    make_item(dest.path(), {"Backup_Docs_2.zip", NOW - 40 * DAY});
    make_item(dest.path(), {"Backup_Docs_2.zip.sha256", NOW - 40 * DAY});
    std::vector<std::string> lines;
    apply_retention_local({
        .destination_dir = dest.path(),
        .backup_prefix = "Backup_Docs",
        .keep_last = 1,
        .keep_days = 7,
        .keep_output = made,
        .on_message = [&](const std::string& line) { lines.push_back(line); },
        .now = [] { return NOW; },
    });
    EXPECT_EQ(names_in(dest.path()), (std::set<std::string>{"Backup_Docs.zip", "Backup_Docs.zip.sha256",
                                                             "Backup_Docs_2.zip", "Backup_Docs_2.zip.sha256"}));
    EXPECT_TRUE(lines.empty());
}

TEST(Retention, ItemWithoutTimeGoesFirstByCountAndNeverByAge) {
    TempDir dest;
    make_item(dest.path(), {"Backup_Docs_2", NOW - 1 * DAY});
    make_item(dest.path(), {"Backup_Docs_3", NOW - 30 * DAY});
    // This entry is a folder, so time 0 is tested on a folder rather than a file.
    make_item(dest.path(), {"Backup_Docs_4", 0.0, true});  // time 0: as good as unknown

    // The age rule takes the 30-day-old item but not the one without a time.
    auto lines = run_retention(dest.path(), 10, 7);
    // With 3 items and keep_last 10 the count rule removes nothing, so the single removal is the
    // 30-day-old Backup_Docs_3.
    EXPECT_EQ(names_in(dest.path()), (std::set<std::string>{"Backup_Docs_2", "Backup_Docs_4"}));
    EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos 1."});

    // The count rule sorts it after every known time, so it goes first.
    make_item(dest.path(), {"Backup_Docs_5", NOW - 100 * DAY});
    // Now _2 (1 day), _4 (time 0) and _5 (100 days) remain. Time 0 ranks as older than any known
    // time, so keep_last 2 keeps _2 and _5, even though _5 is 100 days old, and removes _4.
    lines = run_retention(dest.path(), 2, 0);
    EXPECT_EQ(names_in(dest.path()), (std::set<std::string>{"Backup_Docs_2", "Backup_Docs_5"}));
    EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos 1."});
}

// 58 backups share one time. keep_last 10 must keep the first 10 in directory listing order, so
// any reordering of the tied items would change which ones survive.
TEST(Retention, EqualTimesKeepListingOrder) {
    TempDir dest;
    // Enough items that an unstable sort would reorder them.
    for (int i = 2; i < 60; ++i) make_item(dest.path(), {"Backup_Docs_" + std::to_string(i), NOW - DAY});
    // The system's own listing order (std::filesystem's iteration lists the same way).
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(dest.path())) {
        std::string name = e.path().filename().string();
        // Keeps only the test's own entries, in the order the system lists them.
        if (name.starts_with("Backup_")) listing.push_back(name);
    }

    run_retention(dest.path(), 10, 0);
    EXPECT_EQ(names_in(dest.path()), std::set<std::string>(listing.begin(), listing.begin() + 10));
}

// Every entry is 400 days old and keep_days is 1, so only the naming rules protect them: Docs2 is
// another source, _old and the lowercase name do not match, and Mirror_Docs lacks the prefix. Only
// the timestamped Backup_Docs folder goes, so the line reads removidos 1.
TEST(Retention, NeverTouchesOtherSourcesOrUnrelatedEntries) {
    TempDir dest;
    const std::vector<std::string> others = {"Backup_Docs2_2024-03-05_14-07-09", "Backup_Docs2.zip",
                                             "Backup_Docs2.zip.sha256", "Backup_Docs_old", "Notes.txt",
                                             "backup_docs_2"};
    for (const auto& name : others) make_item(dest.path(), {name, NOW - 400 * DAY});
    make_item(dest.path(), {"Mirror_Docs", NOW - 400 * DAY, true});
    make_item(dest.path(), {"Backup_Docs_2024-03-05_14-07-09", NOW - 400 * DAY, true});
#ifndef _WIN32
    ::mkfifo((dest / "Backup_Docs_3").c_str(), 0644);  // neither file nor folder
#endif

    auto lines = run_retention(dest.path(), 0, 1);
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert("Mirror_Docs");
#ifndef _WIN32
    // The FIFO has an own name but is neither a file nor a folder, so it is left in place and not
    // counted.
    expected.insert("Backup_Docs_3");
#endif
    EXPECT_EQ(names_in(dest.path()), expected);
    // Also checks the folder's contents, so emptying a folder that otherwise stays would fail the
    // test.
    EXPECT_EQ(read_file(dest / "Mirror_Docs" / "sub" / "data.txt"), "backup of Mirror_Docs");
    EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos 1."});
}

// Both runs must remove the three old entries in dest, two links named like backups and one real
// backup folder holding links, while precious and precious.txt stay intact.
TEST(Retention, LinksAreRemovedAsLinksAndNeverFollowed) {
    TempDir root;
    const fs::path dest = root / "dest";
    const fs::path precious = root / "precious";
    write_file(precious / "a.txt", "keep a");
    write_file(precious / "deep" / "b.txt", "keep b");
    write_file(root / "precious.txt", "keep c");
    fs::create_directories(dest);
    set_file_times(precious, NOW - 300 * DAY, NOW - 300 * DAY);  // the link items take these times
    set_file_times(root / "precious.txt", NOW - 300 * DAY, NOW - 300 * DAY);

    // A link named like a backup, and a backup folder holding links that lead out of it.
    auto make_items = [&] {
        fs::create_directory_symlink(precious, dest / "Backup_Docs_2024-01-01_00-00-00");
        fs::create_symlink(root / "precious.txt", dest / "Backup_Docs_2024-01-02_00-00-00.zip");
        // The real backup folder holds a folder link at its top, another one level down and a file
        // link, so removal must meet links at any depth without descending into them.
        const fs::path folder = dest / "Backup_Docs_2024-01-03_00-00-00";
        write_file(folder / "own.txt", "backup");
        fs::create_directory_symlink(precious, folder / "inner");
        fs::create_directories(folder / "sub");
        fs::create_directory_symlink(precious, folder / "sub" / "deeper");
        fs::create_symlink(root / "precious.txt", folder / "file-link");
        // Set after the contents are made, since adding them changes the folder's time.
        set_file_times(folder, NOW - 300 * DAY, NOW - 300 * DAY);
    };

    {
        // Probes once whether folder links can be created here; on Windows a failure skips the
        // test, elsewhere it fails it.
        std::error_code ec;
        fs::create_directory_symlink(precious, root / "probe", ec);
#ifdef _WIN32
        if (ec) GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or junctions)";
#endif
        ASSERT_FALSE(ec) << ec.message();
        fs::remove(root / "probe");
    }
    // Runs once with keep_last 100 and age 7, where only the age rule can act, and once with the
    // age rule alone. make_items rebuilds the entries because the first run empties dest.
    for (auto [keep_last, keep_days] : {std::pair{100, 7}, std::pair{0, 7}}) {
        SCOPED_TRACE(keep_last);
        make_items();
        auto lines = run_retention(dest, keep_last, keep_days);
        // All three entries are 300 days old, so both runs empty dest and report 3.
        EXPECT_TRUE(fs::is_empty(dest));
        EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos 3."});
        EXPECT_EQ(read_file(precious / "a.txt"), "keep a");
        EXPECT_EQ(read_file(precious / "deep" / "b.txt"), "keep b");
        EXPECT_EQ(read_file(root / "precious.txt"), "keep c");
    }
}

// Tests the two tree removers directly: one handed a folder link, the other a real folder holding
// links to a folder, to a file and to a missing target.
TEST(RemoveTree, NeverFollowsALinkOutOfTheFolder) {
    TempDir root;
    const fs::path precious = root / "precious";
    write_file(precious / "a.txt", "keep a");
    write_file(precious / "deep" / "b.txt", "keep b");

    // The folder handed over is itself a link: the link goes, its target stays whole.
    std::error_code ec;
    fs::create_directory_symlink(precious, root / "link", ec);
#ifdef _WIN32
    if (ec) GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or junctions)";
#endif
    ASSERT_FALSE(ec) << ec.message();
    _rmtree_long(root / "link");
    // symlink_status looks at the link itself, so a link left behind would still be seen even
    // though its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));

    const fs::path tree = root / "tree";
    write_file(tree / "x" / "y.txt", "gone");
    fs::create_directory_symlink(precious, tree / "x" / "to-folder");
    fs::create_symlink(precious / "a.txt", tree / "to-file");
    fs::create_directory_symlink(root / "missing", tree / "dangling");
    // A return of true reports complete removal, the dangling link included.
    EXPECT_TRUE(_delete_tree_or_file(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));

    // Both files, one of them in a nested folder, prove no link was followed.
    EXPECT_EQ(read_file(precious / "a.txt"), "keep a");
    EXPECT_EQ(read_file(precious / "deep" / "b.txt"), "keep b");
}

TEST(Retention, MissingOrUnlistableDestinationDoesNothing) {
    TempDir root;
    // A destination that does not exist yields no line, and retention must not create it.
    EXPECT_TRUE(run_retention(root / "missing", 0, 1).empty());
    EXPECT_FALSE(fs::exists(root / "missing"));

    TAVOREL_REQUIRE_PERMISSIONS();
    make_item(root.path(), {"Backup_Docs_2", NOW - 100 * DAY});
    {
        // While the hold lasts, the 100-day-old backup under keep_days 1 must yield no line and
        // stay; the block ends the hold before the final check.
        Unreadable locked(root.path());
        EXPECT_TRUE(run_retention(root.path(), 0, 1).empty());
    }
    EXPECT_TRUE(fs::exists(root / "Backup_Docs_2"));
}

// A folder whose removal partly failed counts as removed, once: the rules decide once which
// backups go.
TEST(Retention, FolderThatPartlyResistsIsCountedOnce) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dest;
    make_item(dest.path(), {"Backup_Docs_2", NOW - 100 * DAY, true});
    const fs::path sub = dest / "Backup_Docs_2" / "sub";
#ifdef _WIN32
    std::vector<std::string> lines;
    {
        // A file another program holds open without sharing cannot be removed.
        Unreadable held(sub / "data.txt");
        lines = run_retention(dest.path(), 0, 7);
    }
#else
    ::chmod(sub.c_str(), 0555);  // its file cannot be removed
    auto lines = run_retention(dest.path(), 0, 7);
    ::chmod(sub.c_str(), 0755);
#endif
    // The file survived, yet the folder is reported once as removed.
    EXPECT_EQ(read_file(sub / "data.txt"), "backup of Backup_Docs_2");
    EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos 1."});
}
