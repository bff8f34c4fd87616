// The start-with-system entry: the XDG autostart file on Linux; on Windows the Run value in the
// registry and Tavorel.cmd in the Startup folder.
#include "backup_app/platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/env_guard.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#endif

namespace fs = std::filesystem;
using tavorel::platform::_apply_autostart;
using tavorel::platform::AutostartResult;
using tavorel::test::EnvGuard;
using tavorel::test::read_file;
using tavorel::test::TempDir;

#ifdef _WIN32
namespace {

// The Run value as the registry holds it, or nothing.
std::optional<std::wstring> run_value() {
    wchar_t data[2048];
    DWORD size = sizeof data;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Tavorel",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(data);
}

// The command interpreter, by its full path: programs are started without a search.
std::string comspec() {
    const char* value = std::getenv("COMSPEC");
    return value && *value ? value : "C:\\windows\\system32\\cmd.exe";
}

}  // namespace

TEST(Autostart, RegistryAndStartupFolderTwiceThenRemovedTwice) {
    TempDir dir;
    EnvGuard appdata("APPDATA", (dir / "roaming").string());
    const fs::path entry = dir / "roaming/Microsoft/Windows/Start Menu/Programs/Startup/Tavorel.cmd";
    const fs::path exe = dir / "Programas" / "tavorel.exe";

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(_apply_autostart({.enabled = true, .executable = exe}), (AutostartResult{true, true}));
        EXPECT_EQ(run_value(), L"\"" + exe.wstring() + L"\"");
        const std::u8string u8 = exe.u8string();
        EXPECT_EQ(read_file(entry), "@echo off\r\nstart \"\" \"" + std::string(u8.begin(), u8.end()) + "\"\r\n");
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(_apply_autostart({.enabled = false, .executable = exe}), (AutostartResult{true, true}));
        EXPECT_EQ(run_value(), std::nullopt);
        EXPECT_FALSE(fs::exists(entry));
    }
}

// cmd.exe reads the command file in the console's code page: from a folder with accents the entry
// must still start the program, or the Startup half must say it was not applied.
TEST(Autostart, TheStartupEntryStartsTheProgramFromAnAccentedFolder) {
    TempDir dir;
    EnvGuard appdata("APPDATA", (dir / "roaming").string());
    const fs::path entry =
        dir / "roaming/Microsoft/Windows/Start Menu/Programs/Startup/Tavorel.cmd";
    const fs::path folder = dir / fs::path(u8"João Conceição") / "Tavorel";
    fs::create_directories(folder);
    fs::copy_file(AUTOSTART_STUB, folder / "tavorel.exe");

    const AutostartResult r =
        _apply_autostart({.enabled = true, .executable = folder / "tavorel.exe"});
    EXPECT_TRUE(r.reg_ok);
    if (!r.start_ok) {
        // Neither the console's code page nor a short name can carry the path here.
        EXPECT_NE(r.start_error.find("página de código"), std::string::npos) << r.start_error;
        EXPECT_FALSE(fs::exists(entry));
        GTEST_SKIP() << "code page " << ::GetOEMCP() << ": " << r.start_error;
    }
    const tavorel::test::CommandResult run =
        tavorel::test::run_command({comspec(), "/c", entry.string()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    bool started = false;
    for (int i = 0; i < 150 && !started; ++i) {
        started = fs::exists(folder / "started.txt");
        if (!started)
            ::Sleep(100);
    }
    EXPECT_TRUE(started) << "code page " << ::GetOEMCP() << "; Tavorel.cmd: " << read_file(entry)
                         << run.out << run.err;
}

TEST(Autostart, WithoutAppDataOnlyTheRegistryHalfIsApplied) {
    EnvGuard appdata("APPDATA", std::nullopt);
    EXPECT_TRUE(tavorel::platform::autostart_folder().empty());
    EXPECT_EQ(_apply_autostart({.enabled = true, .executable = "C:\\t\\tavorel.exe"}), (AutostartResult{true, false}));
    EXPECT_EQ(run_value(), L"\"C:\\t\\tavorel.exe\"");
    EXPECT_EQ(_apply_autostart({.enabled = false, .executable = "C:\\t\\tavorel.exe"}), (AutostartResult{true, false}));
    EXPECT_EQ(run_value(), std::nullopt);
}

#else
namespace {

std::string entry_for(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Tavorel\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace

TEST(Autostart, RegisterTwiceThenRemoveTwice) {
    TempDir dir;
    EnvGuard xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    const fs::path entry = dir / "cfg/autostart/tavorel.desktop";
    const fs::path exe = dir / "bin/tavorel";

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(_apply_autostart({.enabled = true, .executable = exe}), (AutostartResult{false, true}));
        EXPECT_EQ(read_file(entry), entry_for("\"" + exe.string() + "\""));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(_apply_autostart({.enabled = false, .executable = exe}), (AutostartResult{false, true}));
        EXPECT_FALSE(fs::exists(entry));
    }
    // Without an executable given, the entry names this program.
    EXPECT_EQ(_apply_autostart({.enabled = true}), (AutostartResult{false, true}));
    EXPECT_EQ(read_file(entry), entry_for("\"" + fs::read_symlink("/proc/self/exe").string() + "\""));
}

TEST(Autostart, FolderFromTheEnvironment) {
    TempDir dir;
    EnvGuard home("HOME", (dir / "home").string());
    struct Case {
        std::optional<std::string> xdg;
        fs::path folder;
    } cases[] = {
        {std::nullopt, dir / "home/.config/autostart"},
        {"", dir / "home/.config/autostart"},
        {"relative/cfg", dir / "home/.config/autostart"},  // not absolute: ignored
        {(dir / "x").string(), dir / "x/autostart"},
    };
    for (const Case& c : cases) {
        EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(tavorel::platform::autostart_folder(), c.folder);
        EXPECT_EQ(_apply_autostart({.enabled = true, .executable = "/opt/t"}), (AutostartResult{false, true}));
        EXPECT_TRUE(fs::exists(c.folder / "tavorel.desktop"));
    }
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard no_home("HOME", std::nullopt);
    EXPECT_EQ(_apply_autostart({.enabled = true, .executable = "/opt/t"}), (AutostartResult{false, false}));
    EXPECT_EQ(_apply_autostart({.enabled = false, .executable = "/opt/t"}), (AutostartResult{false, false}));
}

TEST(Autostart, ExecQuotingAndUnwritablePaths) {
    TempDir dir;
    EnvGuard xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    const fs::path entry = dir / "cfg/autostart/tavorel.desktop";
    // Inside the quotes " ` $ \ take a backslash, then every backslash of the value is doubled and % too.
    EXPECT_EQ(_apply_autostart({.enabled = true, .executable = "/o p/a\"b`c$d\\e%f"}), (AutostartResult{false, true}));
    EXPECT_EQ(read_file(entry), entry_for(R"("/o p/a\\"b\\`c\\$d\\\\e%%f")"));

    // A line break cannot be written into the entry: nothing is written, the old entry stays.
    EXPECT_EQ(_apply_autostart({.enabled = true, .executable = "/a\nb"}),
              (AutostartResult{false, false, "o caminho do programa tem uma quebra de linha."}));
    EXPECT_EQ(read_file(entry), entry_for(R"("/o p/a\\"b\\`c\\$d\\\\e%%f")"));

    // The autostart folder cannot be made: a file is in its place.
    EnvGuard other("XDG_CONFIG_HOME", (dir / "file").string());
    tavorel::test::write_file(dir / "file/autostart", "not a folder");
    EXPECT_EQ(_apply_autostart({.enabled = true, .executable = "/opt/t"}), (AutostartResult{false, false}));
    // A removal that cannot take place still counts as applied.
    EXPECT_EQ(_apply_autostart({.enabled = false, .executable = "/opt/t"}), (AutostartResult{false, true}));
}
#endif
