/*
 * Runs the built command-line program as a child process and checks its mirror and retention
 * commands by exit code, printed text and effect on disk. A successful run prints a summary line
 * followed by the folder it worked on.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::cli_path;
using tavorel::test::run_command;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::write_file;

TEST(MirrorCli, RefreshesAndReportsRemovals) {
    TempDir root;
    write_file(root / "Docs" / "a.txt", "a");
    write_file(root / "Mirror_Docs" / "stale.txt", "old");
    auto r = run_command({cli_path(), "mirror", "--source", (root / "Docs").string(), "--mirror",
                          (root / "Mirror_Docs").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // stale.txt exists only in the mirror, so one removal is reported, followed by the mirror
    // path.
    EXPECT_EQ(r.out, "Espelho: removidos 1 arquivo(s) no destino.\n" + (root / "Mirror_Docs").string() + "\n");
    EXPECT_TRUE(fs::exists(root / "Mirror_Docs" / "a.txt"));

    // Mirroring a folder onto itself is refused with exit code 1 and an explanation on stderr.
    r = run_command({cli_path(), "mirror", "--source", (root / "Docs").string(), "--mirror",
                     (root / "Docs").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("A pasta espelho não pode ser a pasta de origem"), std::string::npos) << r.err;

    // Omitting --mirror gives exit code 2.
    r = run_command({cli_path(), "mirror", "--source", (root / "Docs").string()});
    EXPECT_EQ(r.exit_code, 2);
}

TEST(RetentionCli, PrunesOldOutputsOfOneSource) {
    TempDir root;
    for (int i = 2; i <= 5; ++i) {
        fs::path p = root / ("Backup_Docs_" + std::to_string(i) + ".zip");
        write_file(p, "zip");
        // Times rise with i, so _5 is the newest. keep-last 1 keeps it and removes _2 to _4, while
        // Backup_Docs2.zip belongs to another source and stays.
        set_file_times(p, 1'000'000'000.0 + i, 1'000'000'000.0 + i);
    }
    write_file(root / "Backup_Docs2.zip", "another source");
    auto r = run_command({cli_path(), "retention", "--dest", root.path().string(), "--prefix", "Backup_Docs",
                          "--keep-last", "1", "--keep-days", "0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Retenção: removidos 3.\n" + root.path().string() + "\n");
    EXPECT_TRUE(fs::exists(root / "Backup_Docs_5.zip"));
    EXPECT_TRUE(fs::exists(root / "Backup_Docs2.zip"));
    EXPECT_FALSE(fs::exists(root / "Backup_Docs_4.zip"));

    // A non-numeric --keep-last and a missing --keep-last both give exit code 2.
    for (const auto& bad : {std::vector<std::string>{"--keep-last", "x", "--keep-days", "0"},
                            std::vector<std::string>{"--keep-days", "0"}}) {
        std::vector<std::string> argv = {cli_path(), "retention", "--dest", root.path().string(), "--prefix", "Backup_Docs"};
        argv.insert(argv.end(), bad.begin(), bad.end());
        EXPECT_EQ(run_command(argv).exit_code, 2);
    }
}
