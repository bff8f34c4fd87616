#pragma once

#include <string>
#include <vector>

#include "backup_app/config/backup_config.h"

namespace tavorel::gui_logic {

// The eleven entries of the settings summary that the activity log shows at start, after a
// profile switch and after saving. Never holds a password.
std::vector<std::string> config_summary_lines(const config::BackupConfig& cfg);

// Which settings buttons show red: each while its feature differs from the plain default.
struct ConfigButtonStates {
    bool backup = false;
    bool ftp = false;
    bool sched = false;

    bool operator==(const ConfigButtonStates&) const = default;
};

ConfigButtonStates config_button_states(const config::BackupConfig& cfg);

}  // namespace tavorel::gui_logic
