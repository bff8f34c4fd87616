#include "backup_app/platform/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup_app/platform/program_folder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace tavorel::platform {
namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicFile, CreatesOwnerOnlyAndReplacesKeepingPermissions) {
    TempDir tmp;
    const fs::path target = tmp / "config.json";
    write_file_atomically(target, "primeiro");
    EXPECT_EQ(read_file(target), "primeiro");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    write_file_atomically(target, "segundo, mais longo");
    EXPECT_EQ(read_file(target), "segundo, mais longo");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, FailureNamesTheTargetAndLeavesNoTemporaryFile) {
    TempDir tmp;
    try {
        write_file_atomically(tmp / "missing" / "config.json", "x");
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.error_code(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("config.json"), std::string::npos);
    }

    fs::create_directory(tmp / "occupied");  // a folder where the file should go
    EXPECT_THROW(write_file_atomically(tmp / "occupied", "x"), FileError);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"occupied"});
}

TEST(AtomicFile, CrashBeforeTheRenameLeavesTheOldFileWhole) {
    TempDir tmp;
    const fs::path target = tmp / "config.json";
    write_file(target, "conteúdo antigo");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _testing::before_rename = [](const fs::path&) { ::kill(::getpid(), SIGKILL); };
        write_file_atomically(target, std::string(100000, 'n'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(read_file(target), "conteúdo antigo");
    // The new text was complete on disk, only never put in place.
    const auto names = names_in(tmp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("config.json.tmp-")) << names[1];
    EXPECT_EQ(read_file(tmp / names[1]), std::string(100000, 'n'));

    write_file_atomically(target, "novo");
    EXPECT_EQ(read_file(target), "novo");
}

TEST(ProgramFolder, IsTheFolderOfTheRunningExecutable) {
    const fs::path folder = program_folder();
    EXPECT_TRUE(fs::exists(folder / "platform_tests")) << folder;
}

}  // namespace
}  // namespace tavorel::platform
