#pragma once

#include <string>

// The error codes of the file layer: errno values on POSIX systems, Win32 error codes (GetLastError)
// on Windows. Every function of native_file.h, folder_ops.h and output_lock.h reports failures as
// one of these, 0 meaning success.
namespace tavorel::platform {

// The system's own text for `error_code`, in UTF-8 (strerror; FormatMessageW on Windows).
std::string system_error_text(int error_code);

// True for the failures that mean the storage itself cannot take data: full, over quota,
// read-only, not ready or failing (ENOSPC, EDQUOT, EROFS, EIO, EFBIG; ERROR_DISK_FULL,
// ERROR_HANDLE_DISK_FULL, ERROR_WRITE_PROTECT, ERROR_NOT_READY, ERROR_CRC, ERROR_IO_DEVICE...).
bool is_storage_failure(int error_code);

// The name is taken (EEXIST; ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS).
bool is_already_exists(int error_code);
// The entry or one of its folders does not exist (ENOENT, ENOTDIR; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND).
bool is_not_found(int error_code);
// The code of "name taken", for callers that report it themselves.
int already_exists_code();

}  // namespace tavorel::platform
