#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/platform/mirror_folder.h"

// The program's own folders that may lie inside a source folder (a destination chosen inside it,
// the mirror in that destination, the staging folder): a walk of the source leaves them out, so a
// backup never holds earlier backups, the mirror or itself.
namespace tavorel::core {

// Where `inner` lies relative to `outer`, both as given (resolve links first): its path below
// `outer` with "/" separators when strictly below it, "" when it is the same folder, nothing
// otherwise. Parts are compared whole, so Backups2 is not below Backups; letter case is ignored
// when `ignore_case`.
std::optional<std::string> _folder_below(const std::filesystem::path& inner,
                                         const std::filesystem::path& outer,
                                         bool ignore_case = platform::paths_ignore_case);

// Whether the folder `inner` is the folder `outer` or lies below it, compared where both really
// are (relative parts, links and junctions resolved; a folder that does not exist yet as far as
// its existing part allows).
bool folder_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The folders among `candidates` that lie strictly below `source_root`, compared where they really
// are, each in the form a walk of `source_root` reaches it (`source_root` joined with its path
// below the source). A candidate inside another one, or named twice, is given once: leaving out
// the outer one leaves it out too. The source itself never counts. Order of `candidates` kept.
std::vector<std::filesystem::path> folders_inside_source(
    const std::filesystem::path& source_root, const std::vector<std::filesystem::path>& candidates);

// The log line of a run that leaves `folders` out of its source.
std::string left_out_line(const std::vector<std::filesystem::path>& folders);

}  // namespace tavorel::core
