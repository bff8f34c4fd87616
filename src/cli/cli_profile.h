#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backup_app/config/app_config.h"
#include "cli_command.h"

namespace tavorel::cli {

// The profile named by --profile, or the active one. Says on stderr when the settings file could be
// read only in part, and returns null after saying so when no profile has that name.
const config::BackupConfig* chosen_profile(const config::AppConfig& app, const config::ConfigLoadReport& report,
                                           const std::string& requested, std::string& name);

struct ProfileChoice {
    std::filesystem::path config_path;  // the settings file read
    std::string name;
    config::BackupConfig cfg;
};

// The settings file --config names (else config.json beside the program) and, in it, the profile
// --profile names (else the active one). Says on stderr what is wrong, and returns nothing, when the
// file is missing or holds no such profile.
std::optional<ProfileChoice> load_chosen_profile(const ParsedArgs& args);

// Whether the profile uses the destination `where` ("local" or "ftp"); says on stderr when not.
bool profile_uses(const config::BackupConfig& cfg, const std::string& where);

}  // namespace tavorel::cli
