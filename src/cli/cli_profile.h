#pragma once

#include <string>

#include "backup_app/config/app_config.h"

namespace tavorel::cli {

// The profile named by --profile, or the active one. Says on stderr when the settings file could be
// read only in part, and returns null after saying so when no profile has that name.
const config::BackupConfig* chosen_profile(const config::AppConfig& app, const config::ConfigLoadReport& report,
                                           const std::string& requested, std::string& name);

}  // namespace tavorel::cli
