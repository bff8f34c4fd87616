#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavorel::platform {

// A call into the file system failed. what() is the system's error text and the path.
class FileError : public std::runtime_error {
public:
    // `error_code` is one of the file layer's codes (system_errors.h): an errno value on POSIX
    // systems, a Win32 code on Windows; the text is the system's own for it.
    FileError(int error_code, const std::filesystem::path& path);
    // A failure reported by std::filesystem, in whichever category it comes.
    FileError(const std::error_code& error, const std::filesystem::path& path);
    // For texts the caller has already.
    FileError(const std::string& system_text, int error_code, const std::filesystem::path& path);
    int error_code() const { return error_code_; }

private:
    int error_code_;
};

}  // namespace tavorel::platform
