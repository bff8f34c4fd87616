/*
 * Maps the file layer's system error codes (errno on POSIX, Win32 codes on Windows) to text and to
 * a few categories callers test for. Each function is a plain lookup or comparison with no state;
 * only the text lookup calls into the system.
 */
#include "backup_app/platform/system_errors.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/windows_api.h"
#endif

namespace tavorel::platform {

#ifdef _WIN32

std::string system_error_text(int error_code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error_code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // FormatMessageW returns the character count, so the wide string is built from exactly that
    // many characters.
    std::wstring text = n ? std::wstring(buffer, n) : L"";
    if (buffer) ::LocalFree(buffer);
    // Trailing line breaks, spaces and periods are removed, so the message can be embedded in a
    // longer sentence.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    // Without system text, the code is printed as an unsigned number after a fixed prefix.
    if (text.empty()) return "Erro " + std::to_string(static_cast<unsigned long>(error_code));
    // The wide message is turned into UTF-8 through utf8_text on a filesystem path built from it.
    return utf8_text(std::filesystem::path(text));
}

// Missing from some SDK headers.
constexpr DWORD DISK_QUOTA_EXCEEDED = 1295;

bool is_storage_failure(int error_code) {
    // Cast to DWORD so the comparisons use the same unsigned type as the Win32 constants.
    switch (static_cast<DWORD>(error_code)) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_WRITE_PROTECT:
        case ERROR_NOT_READY:
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
        case DISK_QUOTA_EXCEEDED:
        case ERROR_FILE_TOO_LARGE:
        case ERROR_WRITE_FAULT:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEV_NOT_EXIST:
            return true;
        default:
            return false;
    }
}

bool is_already_exists(int error_code) {
    return error_code == ERROR_ALREADY_EXISTS || error_code == ERROR_FILE_EXISTS;
}

bool is_not_found(int error_code) { return error_code == ERROR_FILE_NOT_FOUND || error_code == ERROR_PATH_NOT_FOUND; }

int already_exists_code() { return ERROR_ALREADY_EXISTS; }

#else

std::string system_error_text(int error_code) { return std::strerror(error_code); }

bool is_storage_failure(int error_code) {
    switch (error_code) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EIO:
        case EFBIG:
            return true;
        default:
            return false;
    }
}

bool is_already_exists(int error_code) { return error_code == EEXIST; }

// ENOTDIR is counted too: a part of the path that is a file rather than a folder means the entry
// cannot exist there.
bool is_not_found(int error_code) { return error_code == ENOENT || error_code == ENOTDIR; }

int already_exists_code() { return EEXIST; }

#endif

}  // namespace tavorel::platform
