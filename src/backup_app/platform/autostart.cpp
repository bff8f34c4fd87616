/*
 * Registers or removes the program's start at logon. On Windows this uses a per-user Run registry
 * value plus a batch file in the Startup folder; elsewhere it uses an XDG desktop entry. The entry
 * text is built with the quoting its reader needs and refused when the path holds a line break. On
 * Windows the text is re-encoded into the console code page, falling back to the 8.3 path.
 * _apply_autostart resolves the executable, tries the registry, then writes the entry atomically
 * or deletes it, reporting each half in the result.
 */
#include "backup_app/platform/autostart.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/code_page.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {
namespace {

#ifdef _WIN32

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"Tavorel";

fs::path this_executable() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // GetModuleFileNameW returns the buffer size when the path was cut short, so the buffer
        // doubles from MAX_PATH until the count is smaller; 0 means failure and gives an empty
        // path.
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

// The path's 8.3 form, or empty when the system gives none (8.3 names switched off on the volume).
fs::path short_path_name(const fs::path& path) {
    // The first call, with no buffer, returns the size needed including the terminating null; a
    // second result of 0 or not below that size counts as no short form.
    const DWORD size = ::GetShortPathNameW(path.c_str(), nullptr, 0);
    if (size == 0)
        return {};
    std::vector<wchar_t> buf(size);
    const DWORD n = ::GetShortPathNameW(path.c_str(), buf.data(), size);
    if (n == 0 || n >= size)
        return {};
    return fs::path(std::wstring(buf.data(), n));
}

// Quoted so a path with spaces stays one program name in the Run value.
std::wstring command_line(const fs::path& executable) { return L"\"" + executable.wstring() + L"\""; }

bool apply_registry(bool enabled, const fs::path& executable) {
    HKEY key = nullptr;
    // KEY_WOW64_64KEY writes the 64-bit view even from a 32-bit build; the key is created when
    // missing.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS status;
    if (enabled) {
        const std::wstring data = command_line(executable);
        // The byte count includes the terminating null wide character.
        status = ::RegSetValueExW(key, RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                  static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } else {
        status = ::RegDeleteValueW(key, RUN_VALUE);
        // A value that is already absent counts as removed.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

#else

fs::path this_executable() {
    std::error_code ec;
    // /proc/self/exe links to the running program; an unreadable link gives an empty path.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

// Quotes one argument of a desktop entry's Exec key: inside double quotes, the characters
// " ` $ \ take a backslash; then the value as a whole escapes its backslashes once more, and a
// field code sign is doubled.
std::string exec_argument(const std::string& arg) {
    // Example: the path a\b becomes "a\\b" after quoting and "a\\\\b" in the value, so one
    // backslash turns into four.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

#endif

std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The start line of Tavorel.cmd in UTF-8. A batch file expands %NAME% even inside quotes, so a
// percent sign of the path is doubled.
std::string start_line(const fs::path& executable) {
    // The empty "" is start's window title, so the quoted path after it is read as the program.
    // Example: C:\100%\t.exe gives start "" "C:\100%%\t.exe".
    std::string line = "start \"\" \"";
    for (char c : utf8_of(executable)) {
        if (c == '%')
            line += '%';
        line += c;
    }
    return line + "\"";
}

#ifndef _WIN32
std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
#endif

}  // namespace

fs::path autostart_folder() {
#ifdef _WIN32
    const wchar_t* appdata = ::_wgetenv(L"APPDATA");
    // An unset or empty APPDATA gives an empty folder, which turns off the Startup-folder half.
    if (!appdata || !*appdata) return {};
    return fs::path(appdata) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
#else
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored like an unset one.
    const std::string xdg = env_value("XDG_CONFIG_HOME");
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "autostart";
    const std::string home = env_value("HOME");
    if (home.empty()) return {};
    return fs::path(home) / ".config" / "autostart";
#endif
}

fs::path autostart_entry_path() {
    const fs::path folder = autostart_folder();
    if (folder.empty()) return {};
#ifdef _WIN32
    return folder / "Tavorel.cmd";
#else
    return folder / "tavorel.desktop";
#endif
}

std::string startup_command_bytes(const StartupCommandArgs& args) {
    const std::string line = start_line(args.executable);
    // A CR or LF would end the batch line and let the rest of the path run as another command.
    if (line.find_first_of("\r\n") != std::string::npos)
        throw AutostartError("o caminho do programa tem uma quebra de linha.");
    std::optional<std::string> bytes = encode_in_code_page(line, args.code_page);
    // The short form is tried only when the full path cannot be encoded and the volume gave one.
    if (!bytes && !args.short_executable.empty())
        bytes = encode_in_code_page(start_line(args.short_executable), args.code_page);
    if (!bytes)
        throw AutostartError(
            "o caminho do programa (" + utf8_of(args.executable) +
            ") tem caracteres que o prompt de comando do Windows não lê (página de código " +
            std::to_string(args.code_page) + "), e o disco não lhe dá um nome curto sem eles.");
    return "@echo off\r\n" + *bytes + "\r\n";
}

std::string autostart_entry_text(const fs::path& executable) {
#ifdef _WIN32
    return startup_command_bytes({.executable = executable,
                                  .code_page = console_code_page(),
                                  .short_executable = short_path_name(executable)});
#else
    const std::string exe = executable.string();
    // A line break would end the Exec key and begin another line of the entry.
    if (exe.find_first_of("\r\n") != std::string::npos)
        throw AutostartError("o caminho do programa tem uma quebra de linha.");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tavorel\n"
           "Exec=" + exec_argument(exe) + "\n"
           "X-GNOME-Autostart-enabled=true\n";
#endif
}

AutostartResult _apply_autostart(const ApplyAutostartArgs& args) {
    AutostartResult result;
    const fs::path executable = args.executable.empty() ? this_executable() : args.executable;
#ifdef _WIN32
    try {
        // Enabling with no executable path fails the registry half without touching the registry;
        // an exception also counts as failure.
        result.reg_ok = !(args.enabled && executable.empty()) && apply_registry(args.enabled, executable);
    } catch (...) {
        result.reg_ok = false;
    }
#endif
    const fs::path entry = autostart_entry_path();
    if (entry.empty()) return result;
    if (args.enabled) {
        try {
            // An unknown executable or a folder that cannot be created leaves start_ok false with
            // no start_error.
            if (executable.empty()) return result;
            std::error_code ec;
            fs::create_directories(entry.parent_path(), ec);
            if (ec) return result;
            write_file_atomically(entry, autostart_entry_text(executable));
            result.start_ok = true;
        } catch (const AutostartError& e) {
            result.start_error = e.what();
        } catch (...) {
        }
    } else {
        std::error_code ec;
        // Errors from remove are ignored, and the half still counts as applied.
        fs::remove(entry, ec);
        result.start_ok = true;
    }
    return result;
}

}  // namespace tavorel::platform
