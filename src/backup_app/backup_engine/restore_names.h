#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup_app/core/long_path.h"

namespace tavorel::backup_engine {

// Why an archive entry's name may not be written below a restore folder ("nome absoluto",
// "componente '..'"), or nothing when it may. On Windows a backslash, a colon (drive letters
// included) is refused too; on other systems those are ordinary characters of a name.
std::optional<std::string> unsafe_entry_name(std::string_view name,
                                             core::PathStyle style = core::native_path_style);

// The relative path of a safe entry name, without empty or "." parts. The name's bytes as they
// are on POSIX systems; on Windows UTF-8 text, and other bytes taken one character each (Latin-1).
std::filesystem::path entry_relative_path(std::string_view name);

// An entry name as it may be shown on a terminal or in the log: control characters (C0, DEL, C1,
// the line and paragraph separators and the bidirectional overrides) and bytes that are not UTF-8
// become visible escapes ("\r", "\x1b", "\u202e"), so a name cannot move the cursor or forge a
// line.
std::string printable_name(std::string_view name);

}  // namespace tavorel::backup_engine
