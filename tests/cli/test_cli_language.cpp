// The system's own texts in a message come in the user's language where the C library has it.
#include <clocale>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::cli_path;
using tavorel::test::run_command;
using tavorel::test::TempDir;
using tavorel::test::write_file;

TEST(CliLanguage, SystemTextsFollowTheUsersLocale) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C runtime has no translated texts; the system's come from FormatMessage";
#else
    // scripts/install-deps.sh generates the locale; without it the C library has no Portuguese.
    ASSERT_NE(std::setlocale(LC_ALL, "pt_BR.UTF-8"), nullptr) << "the pt_BR.UTF-8 locale is not installed";
    std::setlocale(LC_ALL, "C");
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    write_file(dir / "Docs/fechado.txt", "segredo");
    fs::permissions(dir / "Docs/fechado.txt", fs::perms::none);
    const auto r = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest",
                                (dir / "d").string(), "--create-dest", "--zip"},
                               {{"LC_ALL", "pt_BR.UTF-8"}, {"LANGUAGE", ""}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("fechado.txt (Permissão negada"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;
#endif
}

// A restore refused because a file is in the way names the option to type.
TEST(CliLanguage, AFileInTheWayNamesTheOverwriteOption) {
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    const auto backup = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest",
                                     (dir / "d").string(), "--create-dest"});
    ASSERT_EQ(backup.exit_code, 0) << backup.err;
    write_file(dir / "volta/a.txt", "outro");
    const auto in_the_way =
        run_command({cli_path(), "restore", (dir / "d/Backup_Docs").string(), "--to", (dir / "volta").string()});
    EXPECT_EQ(in_the_way.exit_code, 1);
    EXPECT_NE(in_the_way.err.find("(use --overwrite para sobrescrever)"), std::string::npos) << in_the_way.err;
}
