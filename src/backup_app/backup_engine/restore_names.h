#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup_app/backup_engine/long_path.h"

namespace tavorel::backup_engine {

// Why an archive entry's name may not be written below a restore folder ("nome absoluto",
// "componente '..'"), or nothing when it may. On Windows a backslash, a colon (drive letters
// included) is refused too; on other systems those are ordinary characters of a name.
std::optional<std::string> unsafe_entry_name(std::string_view name,
                                             PathStyle style = native_path_style);

// The relative path of a safe entry name, without empty or "." parts. The name's bytes as they
// are on POSIX systems; on Windows UTF-8 text, and other bytes taken one character each (Latin-1).
std::filesystem::path entry_relative_path(std::string_view name);

}  // namespace tavorel::backup_engine
