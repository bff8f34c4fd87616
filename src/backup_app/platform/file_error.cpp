/*
 * Builds FileError messages as the system's error text followed by the quoted UTF-8 path; the
 * first two constructors delegate to the text-taking one.
 */
#include "backup_app/platform/file_error.h"

#include "backup_app/platform/system_errors.h"

namespace tavorel::platform {

FileError::FileError(int error_code, const std::filesystem::path& path)
    : FileError(system_error_text(error_code), error_code, path) {}

// System-category codes get the file layer's own text; any other category uses its own message.
FileError::FileError(const std::error_code& error, const std::filesystem::path& path)
    : FileError(error.category() == std::system_category() ? system_error_text(error.value()) : error.message(),
                error.value(), path) {}

FileError::FileError(const std::string& system_text, int error_code, const std::filesystem::path& path)
    : std::runtime_error(system_text + ": '" + reinterpret_cast<const char*>(path.u8string().c_str()) + "'"),
      error_code_(error_code) {}

}  // namespace tavorel::platform
