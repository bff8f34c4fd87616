// Someone who can write into the restore's destination while it runs swaps names between two
// entries (through the restore's own seam, so the order is fixed and nothing depends on timing):
// nothing may be written outside the destination, and no temporary file may stay behind.
#include "backup_app/backup_engine/restore.h"

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/restore_writer.h"
#include "backup_app/platform/folder_ops.h"
#include "restore_test_helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

// Sets a seam of the restore for one test and unsets it again.
template <typename Fn>
class HookGuard {
  public:
    HookGuard(std::function<Fn>& hook, std::function<Fn> fn) : hook_(hook) {
        hook_ = std::move(fn);
    }
    ~HookGuard() { hook_ = nullptr; }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;

  private:
    std::function<Fn>& hook_;
};

struct Backup {
    std::string label;
    fs::path path;
};

// The same files as an archive and as a backup folder; entries in the order given (the folder's
// walk lists them by name, and the names here are given in that order).
std::vector<Backup> both_kinds(const fs::path& dir, const std::vector<TestEntry>& files) {
    write_our_archive(dir / "b.zip", files);
    for (const auto& f : files) write_file(dir / "pasta" / f.name, f.data);
    return {{"archive", dir / "b.zip"}, {"folder", dir / "pasta"}};
}

std::vector<std::string> temporaries_below(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& [rel, content] : entry_tree(root))
        if (fs::path(rel).filename().string().rfind(".tavorel-tmp", 0) == 0)
            found.push_back(rel);
    return found;
}

}  // namespace

#ifndef _WIN32  // links: wine cannot make them, and Windows needs a privilege for them

namespace {

// The names someone who saw `seen` would bet on for the next temporary file: the same name again,
// and the name with its trailing number counted on.
std::vector<fs::path> guesses_after(const fs::path& seen) {
    std::vector<fs::path> out = {seen};
    const std::string name = seen.filename().string();
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits < name.size())
        out.push_back(seen.parent_path() / (name.substr(0, digits) +
                                            std::to_string(std::stoull(name.substr(digits)) + 1)));
    return out;
}

std::size_t common_prefix(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

}  // namespace

// Links planted at the names the next temporary file could take redirect nothing: every file is
// restored in its place and the file the links lead to stays as it was.
TEST(RestoreRace, LinksAtGuessedTemporaryNamesRedirectNothing) {
    TempDir dir;
    write_file(dir / "fora/alvo.txt", "intocado");
    const std::vector<TestEntry> files = {
        {"a/1.txt", "um"}, {"a/2.txt", "dois"}, {"a/3.txt", "tres"}};
    for (const auto& backup : both_kinds(dir.path(), files)) {
        SCOPED_TRACE(backup.label);
        const fs::path out = dir / ("out " + backup.label);
        std::vector<fs::path> temps;
        std::set<std::string> planted;
        HookGuard<void(const fs::path&)> seen(_testing::temp_created,
                                              [&](const fs::path& temp) { temps.push_back(temp); });
        HookGuard<void(const std::string&)> plant(
            _testing::between_entries, [&](const std::string&) {
                ASSERT_FALSE(temps.empty());
                for (const fs::path& guess : guesses_after(temps.back())) {
                    std::error_code ec;
                    fs::create_symlink(dir / "fora/alvo.txt", guess, ec);
                    if (!ec)
                        planted.insert(guess.lexically_relative(out).generic_string());
                }
            });
        const RestoreResult result =
            restore_backup({.backup = backup.path, .destination_dir = out});
        EXPECT_EQ(result.restored, 3);
        EXPECT_EQ(result.failed, 0);
        EXPECT_EQ(entry_tree(dir / "fora"),
                  (std::map<std::string, std::string>{{"alvo.txt", "intocado"}}));
        std::map<std::string, std::string> restored = entry_tree(out);
        for (const auto& name : planted) {
            EXPECT_EQ(restored[name], "->" + (dir / "fora/alvo.txt").string()) << name;
            restored.erase(name);
        }
        EXPECT_EQ(restored,
                  (std::map<std::string, std::string>{
                      {"a/", ""}, {"a/1.txt", "um"}, {"a/2.txt", "dois"}, {"a/3.txt", "tres"}}));
        // Nothing of one name tells the next: past the fixed beginning, the names part at once.
        ASSERT_EQ(temps.size(), 3u);
        for (std::size_t i = 1; i < temps.size(); ++i)
            EXPECT_LT(common_prefix(temps[i - 1].filename().string(), temps[i].filename().string()),
                      std::string(".tavorel-tmp-restore-").size() + 6)
                << temps[i - 1] << " " << temps[i];
    }
}

// A folder of the destination swapped for a link to a folder outside after its first file: the
// files that follow for that folder are not restored but named, the outside folder gets nothing,
// the moved folder keeps its one file and no temporary file, and the rest is restored.
TEST(RestoreRace, FolderSwappedForLinkBetweenEntries) {
    TempDir dir;
    const std::vector<TestEntry> files = {
        {"sub/1.txt", "um"}, {"sub/2.txt", "dois"}, {"sub/fundo/3.txt", "tres"}, {"z.txt", "zeta"}};
    for (const auto& backup : both_kinds(dir.path(), files)) {
        SCOPED_TRACE(backup.label);
        const fs::path out = dir / ("out " + backup.label);
        const fs::path outside = dir / ("fora " + backup.label);
        fs::create_directories(outside);
        // The folder's walk takes the files in the order the system lists them.
        std::string first_in_sub;
        HookGuard<void(const std::string&)> swap(
            _testing::between_entries, [&](const std::string& name) {
                if (!first_in_sub.empty() || name.rfind("sub/", 0) != 0)
                    return;
                fs::rename(out / "sub", out / "sub-antiga");
                fs::create_directory_symlink(outside, out / "sub");
                first_in_sub = name;
            });
        std::vector<std::string> failures;
        const RestoreResult result = restore_backup({
            .backup = backup.path,
            .destination_dir = out,
            .on_failure = [&](const std::string& line) { failures.push_back(line); },
        });
        ASSERT_FALSE(first_in_sub.empty());
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(result.restored, 2);
        EXPECT_EQ(result.failed, 2);
        EXPECT_EQ(failures.size(), 2u);
        std::string lines;
        for (const auto& line : failures) lines += line + "\n";
        std::map<std::string, std::string> expected = {
            {"sub", "->" + outside.string()}, {"sub-antiga/", ""}, {"z.txt", "zeta"}};
        for (const auto& f : files) {
            if (f.name.rfind("sub/", 0) != 0)
                continue;
            if (f.name != first_in_sub) {
                EXPECT_NE(lines.find(f.name + " ("), std::string::npos) << f.name << "\n" << lines;
                continue;
            }
            const std::string moved = "sub-antiga" + f.name.substr(3);
            expected[moved] = f.data;
            if (fs::path(moved).parent_path() != "sub-antiga")
                expected[fs::path(moved).parent_path().generic_string() + "/"] = "";
        }
        EXPECT_EQ(entry_tree(out), expected);
    }
}

// The folder is swapped while a file of it is being written: that file is finished in the folder
// it was begun in, through the folder's handle, wherever that folder now is; nothing reaches the
// outside folder and no temporary file stays anywhere.
TEST(RestoreRace, FolderSwappedWhileAFileIsWritten) {
    TempDir dir;
    const std::string big = random_text(3 * 1024 * 1024 + 17, 5);
    const std::vector<TestEntry> files = {{"sub/grande.bin", big}, {"z.txt", "zeta"}};
    for (const auto& backup : both_kinds(dir.path(), files)) {
        SCOPED_TRACE(backup.label);
        const fs::path out = dir / ("out " + backup.label);
        const fs::path outside = dir / ("fora " + backup.label);
        fs::create_directories(outside);
        bool swapped = false;
        RestoreBackupArgs args{.backup = backup.path, .destination_dir = out};
        args.on_progress = [&](const ProgressInfo& p) {
            // Part way through the big file, whichever file the walk took first.
            if (swapped || p.current_file.find("grande.bin") == std::string::npos ||
                p.transferred_bytes == 0 ||
                p.transferred_bytes >= static_cast<std::int64_t>(big.size()))
                return;
            fs::rename(out / "sub", out / "sub-antiga");
            fs::create_directory_symlink(outside, out / "sub");
            swapped = true;
        };
        const RestoreResult result = restore_backup(args);
        ASSERT_TRUE(swapped);
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(result.restored, 2);
        EXPECT_EQ(result.failed, 0);
        EXPECT_EQ(temporaries_below(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(read_file(out / "sub-antiga/grande.bin"), big);
        EXPECT_EQ(read_file(out / "z.txt"), "zeta");
    }
}

#endif

// A name taken between two entries is not replaced without overwriting: the planted file stays and
// the entry is named; with overwriting, the entry replaces the planted file (and a planted link
// as a link, never the file it leads to). The same where the system has neither a no-replace
// rename nor hard links and the name is checked free before the rename.
TEST(RestoreRace, NameTakenMeanwhileIsReplacedOnlyWhenAsked) {
    TempDir dir;
    write_file(dir / "fora/alvo.txt", "intocado");
    const std::vector<TestEntry> files = {
        {"a/1.txt", "um"}, {"a/2.txt", "dois"}, {"a/3.txt", "tres"}};
    for (const auto& backup : both_kinds(dir.path(), files)) {
        struct Case {
            std::string label;
            bool overwrite;
            bool checked_rename;
        };
        std::vector<Case> cases = {{"", false, false}, {" overwrite", true, false}};
#ifndef _WIN32
        cases.push_back({" checked rename", false, true});
#endif
        for (const auto& [label, overwrite, checked_rename] : cases) {
            SCOPED_TRACE(backup.label + label);
            const fs::path out = dir / ("out " + backup.label + label);
            tavorel::platform::_testing::without_no_replace_rename = checked_rename;
            struct Reset {
                ~Reset() { tavorel::platform::_testing::without_no_replace_rename = false; }
            } reset;
            // After the first entry (the folder's walk takes them in the system's order), a file
            // and a link take the names of the two still to come.
            std::vector<std::string> pending;
            HookGuard<void(const std::string&)> plant(
                _testing::between_entries, [&](const std::string& name) {
                    if (!pending.empty())
                        return;
                    for (const auto& f : files)
                        if (f.name != name)
                            pending.push_back(f.name);
                    write_file(out / pending[0], "plantado");
#ifndef _WIN32
                    fs::create_symlink(dir / "fora/alvo.txt", out / pending[1]);
#endif
                });
            std::vector<std::string> failures;
            const RestoreResult result = restore_backup({
                .backup = backup.path,
                .destination_dir = out,
                .overwrite = overwrite,
                .on_failure = [&](const std::string& line) { failures.push_back(line); },
            });
            ASSERT_EQ(pending.size(), 2u);
            EXPECT_EQ(read_file(dir / "fora/alvo.txt"), "intocado");
            EXPECT_EQ(temporaries_below(out), std::vector<std::string>{});
            if (overwrite) {
                EXPECT_EQ(result.failed, 0);
                EXPECT_EQ(
                    entry_tree(out),
                    (std::map<std::string, std::string>{
                        {"a/", ""}, {"a/1.txt", "um"}, {"a/2.txt", "dois"}, {"a/3.txt", "tres"}}));
                continue;
            }
            std::string lines;
            for (const auto& line : failures) lines += line + "\n";
            EXPECT_NE(lines.find(pending[0] + " ("), std::string::npos) << lines;
            EXPECT_EQ(read_file(out / pending[0]), "plantado");
#ifndef _WIN32
            EXPECT_EQ(result.failed, 2);
            EXPECT_NE(lines.find(pending[1] + " ("), std::string::npos) << lines;
            EXPECT_TRUE(fs::is_symlink(out / pending[1]));
#else
            EXPECT_EQ(result.failed, 1);
#endif
        }
    }
}
