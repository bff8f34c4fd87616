// The restore of a folder backup gives back the source's empty folders through the same open
// folders as its files: what stands in the destination where a folder goes is never followed.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/restore.h"
#include "restore_test_helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using tavorel::test::entry_tree;
using tavorel::test::TempDir;
using tavorel::test::write_file;

TEST(RestoreFolderTree, EmptyFoldersComeBackAndNothingInTheirWayIsFollowed) {
    TempDir dir;
    write_file(dir / "src/x.txt", "xis");
    write_file(dir / "src/a/f.txt", "efe");
    fs::create_directories(dir / "src/Pasta Vazia");
    fs::create_directories(dir / "src/a/b/vazia");
    const fs::path backup = run_backup({.source_dir = dir / "src", .destination_dir = dir / "backups"});
    const std::map<std::string, std::string> source = entry_tree(dir / "src");
    ASSERT_EQ(entry_tree(backup), source);

    struct Case {
        std::string label;
        std::function<void(const fs::path& out)> before;      // the destination before the restore
        std::function<void(const fs::path& out)> between;     // after the last file, before the folders
        std::vector<std::string> failed;                      // each name with its reason, as the lines show them
        std::map<std::string, std::string> changes;           // to the source's tree; "-" takes an entry out
    };
    const fs::path outside = dir / "fora";
    fs::create_directories(outside);
    std::vector<Case> cases = {
        {"fresh destination", {}, {}, {}, {}},
        {"folders there already",
         [](const fs::path& out) {
             fs::create_directories(out / "Pasta Vazia");
             fs::create_directories(out / "a/b");
         },
         {}, {}, {}},
        {"a file in the way",
         [](const fs::path& out) { write_file(out / "Pasta Vazia", "ocupado"); },
         {},
         {"Pasta Vazia (um arquivo ocupa o lugar da pasta"},
         {{"Pasta Vazia/", "-"}, {"Pasta Vazia", "ocupado"}}},
    };
#ifndef _WIN32  // links: wine cannot make them, and Windows needs a privilege for them
    cases.push_back({"a link planted where a parent folder goes",
                     [&](const fs::path& out) {
                         fs::create_directories(out);
                         fs::create_directory_symlink(outside, out / "a");
                     },
                     {},
                     {"a/f.txt (o caminho passa por uma ligação", "a/b/vazia (o caminho passa por uma ligação"},
                     {{"a/", "-"}, {"a/f.txt", "-"}, {"a/b/", "-"}, {"a/b/vazia/", "-"}, {"a", "->" + outside.string()}}});
    cases.push_back({"a folder swapped for a link once its files are in",
                     {},
                     [&](const fs::path& out) {
                         fs::rename(out / "a", out / "a-antiga");
                         fs::create_directory_symlink(outside, out / "a");
                     },
                     {"a/b/vazia (o caminho passa por uma ligação"},
                     {{"a/", "-"}, {"a/f.txt", "-"}, {"a/b/", "-"}, {"a/b/vazia/", "-"},
                      {"a", "->" + outside.string()}, {"a-antiga/", ""}, {"a-antiga/f.txt", "efe"}}});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path out = dir / ("out " + c.label);
        if (c.before) c.before(out);
        // Both files come first in the walk, the root's and then the one in a; the folders follow.
        std::size_t entries_done = 0;
        _testing::between_entries = [&](const std::string&) {
            if (++entries_done == 2 && c.between) c.between(out);
        };
        struct Unset {
            ~Unset() { _testing::between_entries = nullptr; }
        } unset;
        std::vector<std::string> lines;
        const RestoreResult result = restore_backup(
            {.backup = backup, .destination_dir = out, .on_failure = [&](const std::string& line) { lines.push_back(line); }});

        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(result.failed, static_cast<std::int64_t>(c.failed.size()));
        EXPECT_EQ(lines.size(), c.failed.size());
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        for (const auto& name : c.failed) EXPECT_NE(all.find(name), std::string::npos) << name << "\n" << all;
        std::map<std::string, std::string> expected = source;
        for (const auto& [rel, content] : c.changes) {
            if (content == "-")
                expected.erase(rel);
            else
                expected[rel] = content;
        }
        EXPECT_EQ(entry_tree(out), expected);
    }
}
