/*
 * Tests run_backup in folder mode, where the source tree is copied to a new folder rather than
 * zipped, together with the naming helpers unique_path, backup_base_name and safe_timestamp.
 * BackupRun wraps run_backup, records every progress report and message line, and can call a hook
 * on each report, which is how a run gets cancelled midway. tree lists a folder as relative paths,
 * with "/" after folders. The tests check copied contents and times, empty and long-path folders,
 * progress figures, cancellation that leaves the destination empty, skipped unreadable entries and
 * failures that come before any output.
 */
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/core/partial_output.h"
#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/folder_ops.h"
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

// The 3 MiB progress test expects one report per block, and its figures fit one block per MiB.
constexpr std::int64_t MiB = 1024 * 1024;

// Reports and lines pile up across calls on one object, so a test that calls it more than once
// sees every run's output.
struct BackupRun {
    std::vector<ProgressInfo> reports;
    std::vector<std::string> lines;
    CancelEvent cancel;
    std::function<void(const ProgressInfo&)> hook;
    std::vector<fs::path> leave_out;

    // With timestamp false, the output name is fixed, which lets tests predict paths such as
    // Backup_Docs and Backup_Docs_2.
    fs::path operator()(const fs::path& src, const fs::path& dst, bool timestamp = false) {
        return run_backup({
            .source_dir = src,
            .destination_dir = dst,
            .compress_zip = false,
            .include_timestamp = timestamp,
            .encrypt_enabled = true,  // no effect in folder mode
            .encrypt_password = "segredo",
            .leave_out = leave_out,
            .on_progress =
                [this](const ProgressInfo& p) {
                    // The report is stored before the hook runs, so the report that triggers a
                    // cancel is still kept.
                    reports.push_back(p);
                    if (hook) hook(p);
                },
            .on_message = [this](const std::string& l) { lines.push_back(l); },
            .cancel_event = cancel,
        });
    }
};

// The trailing "/" on folders keeps an empty folder distinct from a file of the same name.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        out.insert(e.path().lexically_relative(root).generic_string() + (e.is_directory() ? "/" : ""));
    return out;
}

}  // namespace

// Empty folders are part of the tree: each comes with the backup, a long path's too, and none
// counts as a file.
TEST(FolderBackup, CopiesTreeWithTimesAndEmptyFolders) {
    TempDir dir;
    const fs::path src = dir / "Docs";
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub/b.txt", "beta");
    write_file(src / "relatório ção/ã.txt", "não");
    fs::create_directories(src / "Pasta Vazia");
    fs::create_directories(src / "a/b/vazia");
    // The fractional seconds check that the copied modification time keeps its sub-second part,
    // which the later check reads back as 1600000000.25.
    set_file_times(src / "sub/b.txt", 1700000000.5, 1600000000.25);
    // A path well past 260 characters in total.
    fs::path deep = src;
    // Six 60-character components make about 360 characters below src, well past 260 even before
    // the temp path.
    for (int i = 0; i < 6; ++i) deep /= std::string(60, char('a' + i));
    write_file(deep / "fundo.txt", "deep");
    fs::create_directories(deep / "vazia funda");

    BackupRun run;
    fs::path out = run(src, dir / "dest");
    // Times first: reading a file may move its access time.
    FileTimes t = _stat_times(out / "sub/b.txt");
    EXPECT_NEAR(t.atime, _stat_times(src / "sub/b.txt").atime, 1e-6);
    EXPECT_NEAR(t.mtime, 1600000000.25, 1e-6);
    EXPECT_EQ(out, dir / "dest/Backup_Docs");
    EXPECT_EQ(read_file(out / "a.txt"), "alpha");
    EXPECT_EQ(read_file(out / "sub/b.txt"), "beta");
    EXPECT_EQ(read_file(out / "relatório ção/ã.txt"), "não");
    fs::path deep_copy = out / deep.lexically_relative(src) / "fundo.txt";
    // This guards the case itself: if the copy's path were not over 260 characters, long paths
    // would go untested.
    EXPECT_GT(deep_copy.string().size(), 260u);
    EXPECT_EQ(read_file(deep_copy), "deep");
    // Each empty folder must list with result 0 and no entries.
    for (const fs::path& empty : {fs::path("Pasta Vazia"), fs::path("a/b/vazia"), deep.lexically_relative(src) / "vazia funda"}) {
        // Listed as the engine lists: wine's library lists a long path as some other folder.
        std::vector<tavorel::platform::FolderEntry> entries;
        EXPECT_EQ(tavorel::platform::list_folder(_long(out / empty), entries), 0) << empty;
        EXPECT_TRUE(entries.empty()) << empty;
    }
    EXPECT_FALSE(fs::exists(out / "Docs.zip.sha256"));  // no encryption or checksum in folder mode

    ASSERT_GE(run.reports.size(), 2u);
    EXPECT_EQ(run.reports.front().current_file, "");
    EXPECT_EQ(run.reports.back().current_file, "");
    // Four files: a.txt, sub/b.txt, the accented one and fundo.txt; the empty folders add nothing
    // to either count.
    EXPECT_EQ(run.reports.back().files_done, 4);
    EXPECT_EQ(run.reports.back().files_total, 4);
    EXPECT_NEAR(run.reports.back().percent, 100.0, 1e-9);
    EXPECT_TRUE(run.lines.empty());
}

TEST(FolderBackup, NamesAreUniqueAndTimestamped) {
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    BackupRun run;
    // Each later run into the same destination takes the next free number, starting at _2.
    EXPECT_EQ(run(dir / "Docs", dir / "d"), dir / "d/Backup_Docs");
    EXPECT_EQ(run(dir / "Docs", dir / "d"), dir / "d/Backup_Docs_2");
    EXPECT_EQ(run(dir / "Docs", dir / "d"), dir / "d/Backup_Docs_3");

    fs::path stamped = run(dir / "Docs", dir / "t", true);
    std::smatch m;
    std::string name = stamped.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(Backup_Docs_(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}))")))
        << name;
    // A second run in the same second takes the numbered variant of the same name.
    fs::create_directories(dir / "t2" / name);
    // The numbered variant goes after the timestamp, since the timestamp is part of the name that
    // is already taken.
    fs::path again = unique_path(dir / "t2" / name);
    EXPECT_EQ(again.filename().string(), name + "_2");
}

// The cases show where the number goes: before the first dot, unless that dot is the name's first
// or last character, in which case it goes at the end.
TEST(FolderBackup, UniquePathTable) {
    TempDir dir;
    struct Case {
        std::string existing;  // created before the call ("" = nothing)
        std::string asked;
        std::string expected;
    } cases[] = {
        {"", "Backup_Docs", "Backup_Docs"},
        {"Backup_Docs", "Backup_Docs", "Backup_Docs_2"},
        {"Backup_Docs.zip", "Backup_Docs.zip", "Backup_Docs_2.zip"},
        {"Backup_my.docs", "Backup_my.docs", "Backup_my_2.docs"},
        {"Backup_my.docs_2024-03-05_14-07-09", "Backup_my.docs_2024-03-05_14-07-09",
         "Backup_my_2.docs_2024-03-05_14-07-09"},
        {".hidden", ".hidden", ".hidden_2"},
        {"trailing.", "trailing.", "trailing._2"},
    };
    for (const auto& c : cases) {
        TempDir d;
        if (!c.existing.empty()) write_file(d / c.existing, "");
        EXPECT_EQ(unique_path(d / c.asked), d / c.expected) << c.asked;
    }
    // Names the caller marks as taken count as existing ones, whether or not anything is there.
    write_file(dir / "t3/Backup_Docs_2.zip", "");
    // Backup_Docs.zip and Backup_Docs_3.zip are taken by the list, and Backup_Docs_2.zip by the
    // disk, so 4 is the first free number; Outro.zip plays no part.
    EXPECT_EQ(unique_path(dir / "t3/Backup_Docs.zip", {"Backup_Docs.zip", "Backup_Docs_3.zip", "Outro.zip"}),
              dir / "t3/Backup_Docs_4.zip");
    // A name that is not taken comes back unchanged, even though it already ends in _2.
    EXPECT_EQ(unique_path(dir / "t3/Outro_2.zip", {"Backup_Docs.zip"}), dir / "t3/Outro_2.zip");
    write_file(dir / "x.zip", "");
    // The numbers 2 to 9998 are all used, so 9999 is the last one tried; once it exists too, the
    // call throws.
    for (int n = 2; n <= 9998; ++n) write_file(dir / ("x_" + std::to_string(n) + ".zip"), "");
    EXPECT_EQ(unique_path(dir / "x.zip"), dir / "x_9999.zip");
    write_file(dir / "x_9999.zip", "");
    try {
        unique_path(dir / "x.zip");
        FAIL();
    } catch (const BackupError& e) {
        EXPECT_STREQ(e.what(), "Não foi possível gerar um nome de destino único.");
    }
}

TEST(FolderBackup, BaseNameOfARootIsOrigem) {
    // A root has no folder name to use, so "origem" stands in for it; an empty timestamp adds no
    // suffix.
    EXPECT_EQ(backup_base_name("/", ""), "Backup_origem");
    EXPECT_EQ(backup_base_name("/home/u/Docs", "2024-03-05_14-07-09"), "Backup_Docs_2024-03-05_14-07-09");
    EXPECT_TRUE(safe_timestamp(false).empty());
    EXPECT_TRUE(std::regex_match(safe_timestamp(true), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})")));
}

TEST(FolderBackup, ProgressOfA3MiBFile) {
    TempDir dir;
    tavorel::test::write_pattern_file(dir / "src/big.bin", 3 * MiB);
    BackupRun run;
    run(dir / "src", dir / "dst");
    // The block reports fall at 1/3, 2/3 and 3/3, and the closing report repeats 100.
    ASSERT_EQ(run.reports.size(), 5u);  // opening, three blocks, closing
    const double expected[] = {0.0, 100.0 / 3, 200.0 / 3, 100.0, 100.0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(run.reports[i].percent, expected[i], 1e-9) << i;
        EXPECT_EQ(run.reports[i].total_bytes, 3 * MiB);
        // The opening report has no ETA yet, since nothing has been copied; every report after it
        // has one.
        EXPECT_EQ(run.reports[i].eta_seconds.has_value(), i >= 1) << i;
    }
    EXPECT_EQ(run.reports[1].current_file, (dir / "src" / "big.bin").string());
    EXPECT_EQ(run.reports[2].files_done, 0);  // the file being copied is not counted yet
    EXPECT_EQ(run.reports[4].files_done, 1);
}

TEST(FolderBackup, EmptySourceGivesEmptyOutputAndTwoReports) {
    TempDir dir;
    fs::create_directories(dir / "src/only_empty_folder");
    BackupRun run;
    fs::path out = run(dir / "src", dir / "dst");
    EXPECT_EQ(tree(out), std::set<std::string>{"only_empty_folder/"});
    // Only the opening and closing reports come, and with zero total bytes the percent stays at 0
    // rather than 100.
    ASSERT_EQ(run.reports.size(), 2u);
    for (const auto& r : run.reports) {
        EXPECT_EQ(r.percent, 0.0);
        EXPECT_EQ(r.total_bytes, 0);
        EXPECT_FALSE(r.eta_seconds);
    }
    EXPECT_TRUE(run.lines.empty());
}

// A cancelled run leaves nothing that could pass for a backup: the partial copy goes as a whole.
TEST(FolderBackup, CancelDuringThirdOfFiveFilesLeavesNothingBehind) {
    TempDir dir;
    for (int i = 1; i <= 5; ++i) tavorel::test::write_pattern_file(dir / "src" / ("f" + std::to_string(i)), 2 * MiB);
    BackupRun run;
    // Which file is third depends on the listing order; cancel at the first block of the third one seen.
    std::vector<std::string> seen;
    // current_file is pushed to seen only when it changes, so seen holds distinct files in the
    // order copied; cancel is set at the first report of the third file.
    run.hook = [&](const ProgressInfo& p) {
        if (!p.current_file.empty() && (seen.empty() || seen.back() != p.current_file)) seen.push_back(p.current_file);
        if (seen.size() == 3) run.cancel.set();
    };
    try {
        run(dir / "src", dir / "dst");
        FAIL() << "no cancellation";
    } catch (const CancelledError& e) {
        EXPECT_STREQ(e.what(), "Backup cancelado.");
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(fs::is_empty(dir / "dst"));
    EXPECT_TRUE(run.lines.empty());  // no skip line, no summary
    // The last report still names a file, because the closing report is never sent.
    EXPECT_NE(run.reports.back().current_file, "");  // no closing report
}

TEST(FolderBackup, CancelBeforeStartLeavesNothingBehind) {
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    BackupRun run;
    run.cancel.set();
    EXPECT_THROW(run(dir / "src", dir / "dst"), CancelledError);
    // Only the opening report is sent before the cancel is noticed.
    EXPECT_EQ(run.reports.size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir / "dst"));
}

TEST(FolderBackup, DestinationInsideSourceLeavesOutEarlierBackupsMirrorAndStaging) {
    TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "a.txt", "a");
    write_file(src / "Backups2/b.txt", "b");  // only its name starts like the destination's
    write_file(src / "Backups/Mirror_src/a.txt", "a");
    write_file(src / "app/_temp_dest/Backup_src.zip", "zip");
    const std::string line = "Pastas deixadas de fora da origem (destino dentro da origem): " +
                             (dir / "src/Backups").string() + "; " + (dir / "src/app/_temp_dest").string();
    // The second pass runs with the first pass's Backup_src already inside Backups, so the whole
    // destination, not only the mirror, has to be left out again.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        BackupRun run;
        run.leave_out = {src / "Backups/Mirror_src", src / "app/_temp_dest"};
        const fs::path out = run(src, src / "Backups");
        // "app" holds nothing but the staging folder: an empty folder as far as the backup goes.
        EXPECT_EQ(tree(out), (std::set<std::string>{"a.txt", "Backups2/", "Backups2/b.txt", "app/"}));
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), line), 1);
        // Only a.txt and Backups2/b.txt count.
        EXPECT_EQ(run.reports.back().files_total, 2);
    }
    // Without a folder inside the source nothing is said.
    BackupRun run;
    run(src, dir / "dest");
    EXPECT_TRUE(run.lines.empty());
}

TEST(FolderBackup, UnreadableFileIsSkippedAndSummarised) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    for (int i = 0; i < 10; ++i) write_file(dir / "src" / ("f" + std::to_string(i) + ".txt"), "data" + std::to_string(i));
    fs::path locked = dir / "src" / "f4.txt";
    Unreadable guard(locked);
    BackupRun run;
    fs::path out = run(dir / "src", dir / "dst");
    EXPECT_EQ(tree(out).size(), 9u);
    EXPECT_FALSE(fs::exists(out / "f4.txt"));
    // The four lines are: the skip line, the summary, the examples heading, and each skipped path
    // as an example.
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], "Arquivo ignorado (Local): " + locked.string());
    EXPECT_EQ(run.lines[1], "Backup concluído com 1 arquivo(s) ignorado(s).");
    EXPECT_EQ(run.lines[2], "Exemplos (até 20):");
    EXPECT_EQ(run.lines[3], locked.string());
    // The skipped file still counts as done, so files_done reaches all 10.
    EXPECT_EQ(run.reports.back().files_done, 10);
    EXPECT_EQ(run.reports.back().total_bytes, 45);  // ten 5-byte files, one skipped
}

TEST(FolderBackup, UnreadableSubfolderIsReportedAsSkipped) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/locked/hidden.txt", "h");
    Unreadable guard(dir / "src/locked");
    BackupRun run;
    fs::path out = run(dir / "src", dir / "dst");
    EXPECT_EQ(tree(out), (std::set<std::string>{"a.txt"}));
    ASSERT_FALSE(run.lines.empty());
    const std::string prefix = "Arquivo ignorado (Local): " + (dir / "src" / "locked").string() + " (";
    // Only the prefix is checked, because the reason in parentheses comes from the system.
    EXPECT_EQ(run.lines[0].rfind(prefix, 0), 0u) << run.lines[0];
    EXPECT_EQ(run.lines[1], "Backup concluído com 1 arquivo(s) ignorado(s).");
}

TEST(FolderBackup, SourceThatCannotBeListedFailsBeforeAnyOutput) {
    TempDir dir;
    write_file(dir / "a_file", "x");
    struct Case {
        fs::path source;
        std::string message_start;
    } cases[] = {
        {dir / "missing", "A pasta de origem não existe: " + (dir / "missing").string()},
        {dir / "a_file", "A origem não é uma pasta: " + (dir / "a_file").string()},
    };
    for (const auto& c : cases) {
        BackupRun run;
        try {
            run(c.source, dir / "dst");
            FAIL() << c.source;
        } catch (const BackupError& e) {
            EXPECT_EQ(std::string(e.what()), c.message_start);
        }
        // Both failures come before the first progress report and before the destination folder is
        // created.
        EXPECT_TRUE(run.reports.empty());
        EXPECT_FALSE(fs::exists(dir / "dst"));
    }
}

TEST(FolderBackup, UnreadableSourceRootFailsBeforeAnyOutput) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    Unreadable guard(dir / "src");
    BackupRun run;
    try {
        run(dir / "src", dir / "dst");
        FAIL();
    } catch (const BackupError& e) {
        // The message only has to begin with this text, since the rest carries the system's
        // reason.
        EXPECT_EQ(std::string(e.what()).rfind("Não foi possível ler a pasta de origem: " + (dir / "src").string(), 0), 0u)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "dst"));
}

TEST(FolderBackup, OutputFolderThatCannotBeCreatedFailsTheRun) {
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "dest_is_a_file", "x");
    BackupRun run;
    // The destination path is a file, so the output folder cannot be created under it.
    EXPECT_THROW(run(dir / "src", dir / "dest_is_a_file"), FileSystemError);
}

// The working name is the run's own: a destination that refuses the backup's folder is named as
// the user chose it, in the same words as an archive run's.
TEST(FolderBackup, DestinationThatRefusesTheOutputIsNamedNotTheWorkingName) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's read-only mark does not stop new entries on Windows";
#else
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    fs::create_directories(dir / "dest");
    // Read and execute without write lets the folder be listed but keeps new entries out of it.
    fs::permissions(dir / "dest", fs::perms::owner_read | fs::perms::owner_exec);
    std::string message;
    try {
        BackupRun run;
        run(dir / "src", dir / "dest");
    } catch (const BackupError& e) {
        message = e.what();
    }
    // Permissions are restored so the temporary folder can be removed afterward.
    fs::permissions(dir / "dest", fs::perms::owner_all);
    EXPECT_THAT(message, testing::StartsWith("Não foi possível gravar no destino " + (dir / "dest").string() + ": "));
    // No ".tavorel-" working name may show through in the message.
    EXPECT_THAT(message, testing::Not(testing::HasSubstr(".tavorel-")));
    // The refused run leaves nothing behind in the destination.
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
#endif
}
