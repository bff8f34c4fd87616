#include "backup_app/platform/file_error.h"

#include <cstring>

namespace tavorel::platform {

FileError::FileError(int error_code, const std::filesystem::path& path)
    : FileError(std::strerror(error_code), error_code, path) {}

FileError::FileError(const std::string& system_text, int error_code, const std::filesystem::path& path)
    : std::runtime_error(system_text + ": '" + reinterpret_cast<const char*>(path.u8string().c_str()) + "'"),
      error_code_(error_code) {}

}  // namespace tavorel::platform
