#pragma once

#include <optional>
#include <string>
#include <string_view>

// The names a backup run gives its outputs, as every destination lists them.
namespace tavorel::destination {

// The ending of an archive's checksum file, after the archive's whole name.
inline constexpr std::string_view CHECKSUM_SUFFIX = ".sha256";

// True when `name` is an output of the source whose outputs begin with `backup_prefix`: the prefix
// followed by an optional "_" + timestamp, an optional "_N" (2..9999), and an optional ".zip" or
// ".zip.sha256". Backup_Docs2_… is therefore not an output of Docs.
bool is_own_backup_name(const std::string& name, const std::string& backup_prefix);

// The timestamp an own output's name carries ("2024-03-05_14-07-09" of
// Backup_Docs_2024-03-05_14-07-09_2.zip); nothing for a name without one or not of this source.
std::optional<std::string> backup_name_timestamp(const std::string& name, const std::string& backup_prefix);

}  // namespace tavorel::destination
