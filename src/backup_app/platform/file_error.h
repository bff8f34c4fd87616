#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tavorel::platform {

// A call into the file system failed. what() is the system's error text and the path.
class FileError : public std::runtime_error {
public:
    FileError(int error_code, const std::filesystem::path& path);
    // For systems whose error texts do not come from strerror.
    FileError(const std::string& system_text, int error_code, const std::filesystem::path& path);
    int error_code() const { return error_code_; }

private:
    int error_code_;
};

}  // namespace tavorel::platform
