/*
 * Checks how folders are left out of a backup source. `_folder_below` gives the path of one folder
 * relative to another, or nothing when it is not inside. `folders_inside_source` keeps only the
 * named folders that really lie inside the source, resolving links and dropping a folder nested in
 * another named one. `FileWalk` then skips those folders, and `left_out_line` names them in one
 * message. The tests build real trees in a `TempDir` and compare the relative paths the walk
 * yields.
 */
#include "backup_app/core/left_out_folders.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/core/file_walk.h"
#include "backup_app/platform/path_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::core;
using tavorel::platform::path_from_utf8;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {

TEST(LeftOutFolders, FolderBelowComparesWholePartsAndLetterCaseOnlyWhenAsked) {
    const struct {
        const char* inner;
        const char* outer;
        bool ignore_case;
        // The expected relative part: an empty string when both paths name the same folder,
        // `nullopt` when inner is not inside outer.
        std::optional<std::string> below;
    } cases[] = {
        {"/s/Docs/Backups", "/s/Docs", false, "Backups"},
        {"/s/Docs/a/b/", "/s/Docs/", false, "a/b"},
        {"/s/Docs/x/../Backups", "/s/./Docs", false, "Backups"},
        {"/s/Docs", "/s/Docs", false, ""},
        {"/s/Docs", "/s/Docs/Backups", false, std::nullopt},   // the source inside the folder
        {"/s/Docs2/Backups", "/s/Docs", false, std::nullopt},  // a name that only starts alike
        {"/s/Docs/Backups2", "/s/Docs/Backups", false, std::nullopt},
        {"/s/Other", "/s/Docs", false, std::nullopt},
        {"/s/DOCS/Backups", "/s/Docs", false, std::nullopt},
        {"/s/DOCS/Backups", "/s/Docs", true, "Backups"},
        {"/s/AÇÃO/Backups", "/s/ação", true, "Backups"},
        {"/s/ação/Backups", "/s/ação", true, "Backups"},
        {"/s/DOCS2/Backups", "/s/Docs", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inner) + " in " + c.outer);
        // Each case is turned from its UTF-8 text into a path first. The `AÇÃO` case expects
        // letter case to be folded beyond ASCII when `ignore_case` is set.
        EXPECT_EQ(_folder_below(path_from_utf8(c.inner), path_from_utf8(c.outer), c.ignore_case),
                  c.below);
    }
    // Only Windows ignores letter case unless told otherwise.
#ifdef _WIN32
    EXPECT_EQ(_folder_below(fs::path("C:/Docs/Backups"), fs::path("c:/DOCS")), "Backups");
#else
    EXPECT_EQ(_folder_below(fs::path("/s/Docs/Backups"), fs::path("/s/DOCS")), std::nullopt);
#endif
}

// Backups covers `Backups/Mirror_Docs` and the spelling through `sub/..`. `novo/destino` does not
// exist yet but lies inside the source, so it is kept. The source itself, the empty path and the
// folders above or beside it yield nothing.
TEST(LeftOutFolders, OnlyFoldersReallyInsideTheSourceOutermostFirstNamed) {
    TempDir dir;
    const fs::path src = dir / "Docs";
    write_file(src / "Backups/Mirror_Docs/a.txt", "a");
    write_file(src / "Backups2/b.txt", "b");
    write_file(dir / "elsewhere/c.txt", "c");

    // The mirror inside the destination goes with it; a folder named twice is named once;
    // folders outside the source, the source itself and a folder not made yet count as expected.
    EXPECT_EQ(folders_inside_source(
                  src, {src / "Backups/Mirror_Docs", dir / "Docs/sub/../Backups", src / "Backups",
                        src, dir / "elsewhere", dir.path(), fs::path(), src / "novo/destino"}),
              (std::vector<fs::path>{src / "Backups", dir / "Docs/novo/destino"}));
    // `Backups2` only starts like Backups, so it counts on its own.
    EXPECT_EQ(folders_inside_source(src, {src / "Backups2"}),
              (std::vector<fs::path>{src / "Backups2"}));

    // Reached through a link, a folder is where the link leads.
    std::error_code ec;
    // The `error_code` overload turns a refused link into a skip instead of a thrown exception.
    fs::create_directory_symlink(src, dir / "DocsLink", ec);
    if (ec)
        GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or "
                        "junctions)";
    // The left-out folder is given through the link and comes back as the real folder under `src`.
    EXPECT_EQ(folders_inside_source(src, {dir / "DocsLink/Backups"}),
              (std::vector<fs::path>{src / "Backups"}));
    // With the source given through the link, the result is written under the link's path, the one
    // the walk will see.
    EXPECT_EQ(folders_inside_source(dir / "DocsLink", {src / "Backups"}),
              (std::vector<fs::path>{dir / "DocsLink/Backups"}));
    fs::create_directory_symlink(dir / "elsewhere", src / "linked", ec);
    // The first link worked, so a failure here is a real error rather than a system without links.
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(
        folders_inside_source(src, {src / "linked"}).empty());  // the walk never enters a link
}

TEST(LeftOutFolders, WalkDoesNotEnterThemAndOneLineNamesThem) {
    TempDir dir;
    const fs::path src = dir / "Docs";
    write_file(src / "a.txt", "a");
    write_file(src / "Backups/old/a.txt", "old");
    write_file(src / "Backups2/b.txt", "b");
    write_file(src / "sub/_temp_dest/x.zip", "x");
    write_file(src / "sub/c.txt", "c");

    // Relative generic strings in a set make the comparison independent of walk order and
    // separator style.
    auto walked = [&](const LeftOutFolders& left_out) {
        std::set<std::string> rels;
        FileWalk walk(src, left_out);
        while (auto f = walk.next()) rels.insert(f->lexically_relative(src).generic_string());
        return rels;
    };
    const std::vector<fs::path> out{src / "Backups", dir / "Docs/sub/_temp_dest"};
    // `Backups/old/a.txt` and `sub/_temp_dest/x.zip` are skipped. The second folder is spelled
    // through `dir/Docs` and still matches.
    EXPECT_EQ(walked({.folders = out}),
              (std::set<std::string>{"a.txt", "Backups2/b.txt", "sub/c.txt"}));
    // Letter case counts as the walk is told, Windows' rule by default.
    EXPECT_EQ(walked({.folders = {src / "BACKUPS"}, .ignore_case = true}).size(), 4u);
    EXPECT_EQ(walked({.folders = {src / "BACKUPS"}, .ignore_case = false}).size(), 5u);

    // One folder takes the singular wording; several are joined with "; " in the order given.
    EXPECT_EQ(left_out_line({src / "Backups"}),
              "Pasta deixada de fora da origem (destino dentro da origem): " +
                  (src / "Backups").string());
    EXPECT_EQ(left_out_line(out), "Pastas deixadas de fora da origem (destino dentro da origem): " +
                                      out[0].string() + "; " + out[1].string());
}

}  // namespace
