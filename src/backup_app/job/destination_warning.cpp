#include "backup_app/job/destination_warning.h"

#include <exception>

#include "backup_app/core/left_out_folders.h"
#include "backup_app/platform/path_text.h"

namespace tavorel::job {

std::optional<std::string> destination_warning(const config::BackupConfig& cfg) {
    if (!cfg.local_enabled || cfg.source_dir.empty() || cfg.destination_dir.empty())
        return std::nullopt;
    try {
        if (core::folder_within(platform::path_from_utf8(cfg.destination_dir),
                                         platform::path_from_utf8(cfg.source_dir)))
            return std::string(DESTINATION_INSIDE_SOURCE_WARNING);
    } catch (const std::exception&) {
        // The current folder is unknown: a relative folder cannot be placed, so nothing is said.
    }
    return std::nullopt;
}

}  // namespace tavorel::job
