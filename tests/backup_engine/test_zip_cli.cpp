#include <gtest/gtest.h>

#include "support/archive_readers.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::test;

TEST(ZipCli, BackupCommandWritesArchivesAndTakesThePasswordFromTheEnvironment) {
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    const std::string src = (dir / "src").string(), dst = (dir / "dst").string();

    auto r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--zip", "--encrypt"},
                         {{"TAVOREL_ZIP_PASSWORD", ""}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Criptografia ativada, mas a senha está vazia: defina a senha em TAVOREL_ZIP_PASSWORD.\n");

    r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--zip", "--encrypt"},
                    {{"TAVOREL_ZIP_PASSWORD", "s3nha"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with((dir / "dst/Backup_src.zip").string() + "\n")) << r.out;
    EXPECT_NE(r.out.find("SHA-256: "), std::string::npos);
    EXPECT_EQ(seven_zip_test(dir / "dst/Backup_src.zip", "s3nha").exit_code, 0);
    EXPECT_NE(seven_zip_test(dir / "dst/Backup_src.zip", "outra").exit_code, 0);

    const std::string manifest = (dir / "m.json").string();
    r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--zip", "--no-sha256", "--manifest", manifest});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Incremental: 1 arquivo(s) alterado(s)."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(manifest));
    EXPECT_FALSE(fs::exists(dir / "dst/Backup_src_2.zip.sha256"));

    r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--encrypt"});
    EXPECT_EQ(r.exit_code, 2);
}
