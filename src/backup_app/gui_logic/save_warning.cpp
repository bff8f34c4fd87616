/*
 * Shows each destination warning once per profile and folder pair, for as long as this object
 * lives.
 */
#include "backup_app/gui_logic/save_warning.h"

#include "backup_app/job/destination_warning.h"

namespace tavorel::gui_logic {

std::optional<std::string> SaveWarnings::after_save(const std::string& profile,
                                                    const config::BackupConfig& cfg) {
    std::optional<std::string> warning = job::destination_warning(cfg);
    // The triple is recorded only when there is a warning, and a repeated triple fails to insert
    // and stays silent.
    if (!warning || !said_.emplace(profile, cfg.source_dir, cfg.destination_dir).second)
        return std::nullopt;
    return warning;
}

}  // namespace tavorel::gui_logic
