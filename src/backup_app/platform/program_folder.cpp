/*
 * Finds the folder holding the running executable. On Windows the module path is read into a
 * buffer that doubles until the path fits; elsewhere it comes from the /proc/self/exe link. Either
 * way FileError is thrown when the system gives no answer.
 */
#include "backup_app/platform/program_folder.h"

#include <cerrno>
#include <system_error>

#include "backup_app/platform/file_error.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

fs::path program_folder() {
#ifdef _WIN32
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw FileError(std::system_category().message(static_cast<int>(::GetLastError())),
                                    static_cast<int>(::GetLastError()), fs::path());
        // A result equal to the buffer size means the path was cut short, so 260 characters in a
        // 260 buffer triggers a retry with 520.
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n)).parent_path();
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw FileError(ec, "/proc/self/exe");
    return exe.parent_path();
#endif
}

}  // namespace tavorel::platform
