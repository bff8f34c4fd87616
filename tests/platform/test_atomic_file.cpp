#include "backup_app/platform/atomic_file.h"

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <system_error>

#include <gtest/gtest.h>

#include "backup_app/platform/file_error.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/program_folder.h"
#include "backup_app/platform/system_errors.h"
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
#ifdef _WIN32
    write_file_atomically(target, "segundo, mais longo");
    EXPECT_EQ(read_file(target), "segundo, mais longo");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
    GTEST_SKIP() << "Windows has no permission bits to keep (files take their folder's ACL)";
#else
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    write_file_atomically(target, "segundo, mais longo");
    EXPECT_EQ(read_file(target), "segundo, mais longo");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
#endif
}

// A file that belongs with another (the checksum file beside its archive) takes that file's
// permissions, new or in place of a file that had others.
TEST(AtomicFile, TakesThePermissionsOfTheFileItBelongsWith) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits (files take their folder's ACL)";
#else
    TempDir tmp;
    const fs::path archive = tmp / "x.zip", target = tmp / "x.zip.sha256";
    write_file(archive, "zip");
    ASSERT_EQ(::chmod(archive.c_str(), 0640), 0);
    write_file_atomically(target, "novo", archive);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    write_file_atomically(target, "substituído", archive);
    EXPECT_EQ(read_file(target), "substituído");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Without the file to take them from, nothing is written.
    EXPECT_THROW(write_file_atomically(target, "outro", tmp / "sumiu.zip"), FileError);
    EXPECT_EQ(read_file(target), "substituído");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"x.zip", "x.zip.sha256"}));
#endif
}

TEST(AtomicFile, FailureNamesTheTargetAndLeavesNoTemporaryFile) {
    TempDir tmp;
    try {
        write_file_atomically(tmp / "missing" / "config.json", "x");
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_TRUE(is_not_found(e.error_code())) << e.error_code();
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

#ifdef _WIN32
    // The writer is a child process that ends abruptly just before the rename, like a power cut.
    // The child runs this test afresh in its own folder; the variable points it at this one.
    constexpr const wchar_t* VARIABLE = L"TAVOREL_TEST_ATOMIC_TARGET";
    if (::GetEnvironmentVariableW(VARIABLE, nullptr, 0) == 0) ::SetEnvironmentVariableW(VARIABLE, target.c_str());
    EXPECT_EXIT(
        {
            wchar_t inherited[4096];
            ::GetEnvironmentVariableW(VARIABLE, inherited, 4096);
            _testing::before_rename = [](const fs::path&) { ::TerminateProcess(::GetCurrentProcess(), 77); };
            write_file_atomically(fs::path(inherited), std::string(100000, 'n'));
            ::ExitProcess(0);
        },
        ::testing::ExitedWithCode(77), "");
    ::SetEnvironmentVariableW(VARIABLE, nullptr);
#else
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
#endif

    EXPECT_EQ(read_file(target), "conteúdo antigo");
    // The new text was complete on disk, only never put in place.
    const auto names = names_in(tmp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("config.json.tmp-")) << names[1];
    EXPECT_EQ(read_file(tmp / names[1]), std::string(100000, 'n'));

    write_file_atomically(target, "novo");
    EXPECT_EQ(read_file(target), "novo");
}

TEST(AtomicFile, WritesBeyondTheClassicPathLimit) {
    TempDir tmp;
    fs::path folder = tmp.path();
    for (int i = 0; i < 8; ++i) folder /= std::string(40, static_cast<char>('a' + i));
#ifdef _WIN32
    // The engine hands long paths over in the extended-length form, which the writer must split
    // by itself.
    const fs::path target(L"\\\\?\\" + (folder / "x.sha256").native());
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + tmp.path().native() + L"\\" + std::wstring(40, L'a')).c_str(), nullptr));
    fs::path made(L"\\\\?\\" + tmp.path().native() + L"\\" + std::wstring(40, L'a'));
    for (int i = 1; i < 8; ++i) {
        made = fs::path(made.native() + L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + i)));
        ASSERT_TRUE(::CreateDirectoryW(made.c_str(), nullptr));
    }
#else
    const fs::path target = folder / "x.sha256";
    fs::create_directories(folder);
#endif
    write_file_atomically(target, "abc  x.zip\n");
    write_file_atomically(target, "def  x.zip\n");
#ifdef _WIN32
    std::string back(64, '\0');
    HANDLE h = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::ReadFile(h, back.data(), 64, &n, nullptr);
    ::CloseHandle(h);
    back.resize(n);
    EXPECT_EQ(back, "def  x.zip\n");
    // The temporary folder's own cleanup cannot reach this deep on Windows.
    remove_tree(fs::path(L"\\\\?\\" + tmp.path().native() + L"\\" + std::wstring(40, L'a')));
#else
    EXPECT_EQ(read_file(target), "def  x.zip\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"x.sha256"});
#endif
}

TEST(ProgramFolder, IsTheFolderOfTheRunningExecutable) {
    const fs::path folder = program_folder();
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(folder / "platform_tests.exe")) << folder;
#else
    EXPECT_TRUE(fs::exists(folder / "platform_tests")) << folder;
#endif
}

}  // namespace
}  // namespace tavorel::platform

// A file error reads as the system's own text for its code: on Windows the codes are Win32 codes,
// which strerror would take for unrelated C library numbers.
TEST(FileError, CarriesTheSystemsOwnTextForItsCode) {
    const int code = tavorel::platform::already_exists_code();
    const std::string text = tavorel::platform::system_error_text(code);
    const std::string from_code = tavorel::platform::FileError(code, "config.json").what();
    const std::string from_error = tavorel::platform::FileError(std::error_code(code, std::system_category()), "config.json").what();
    EXPECT_EQ(from_code, text + ": 'config.json'");
    EXPECT_EQ(from_error, text + ": 'config.json'");
}
