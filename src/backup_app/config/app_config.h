#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backup_app/config/backup_config.h"
#include "backup_app/config/profile_map.h"

namespace tavorel::config {

// A settings file or a settings object that cannot be used as it stands. The message never
// contains a value from the file.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every profile of the settings file and the name of the active one.
struct AppConfig {
    std::string active_profile;
    ProfileMap profiles;

    bool operator==(const AppConfig&) const = default;
};

// The name of the single profile of a new or unusable settings file.
inline constexpr std::string_view DEFAULT_PROFILE_NAME = "Padrão";

// One profile "Padrão" with the default record and an empty week-day list, active.
AppConfig default_app_config();

// What loading found beyond the profiles themselves.
struct ConfigLoadReport {
    bool file_found = false;
    // False when the file exists but something in it could not be taken as it stands: it could
    // not be read or parsed, or a member, profile, value or password was left out. The next
    // save_app_config then keeps the old file beside the new one before replacing it.
    bool complete = true;
};

// Loads the settings file. Never fails.
//
// A file that does not exist gives the default set. A file that exists is read leniently so
// that as much of the user's settings as possible survives:
//   - a leading UTF-8 byte-order mark is skipped;
//   - members that name no field are ignored;
//   - a value of the wrong JSON type takes the field's default (a whole number written as 21.0
//     counts as the number; week-day elements that are not numbers are dropped);
//   - profiles whose value is not an object are left out, the other profiles are kept;
//   - a protected FTP password that cannot be turned back becomes the empty password;
//   - a file that cannot be read or parsed at all, or whose top level is not an object, gives
//     the default set.
// Each of these marks the load incomplete (see ConfigLoadReport).
AppConfig load_app_config(const std::filesystem::path& config_path);
AppConfig load_app_config(const std::filesystem::path& config_path, ConfigLoadReport& report);

// Replaces the settings file with every profile of `app`, the FTP passwords protected.
// When the file being replaced could not be loaded in full, it is first kept beside it as
// "<name>.ilegivel-YYYY-MM-DD_HH-MM-SS" (once per distinct content). The new text goes to a
// temporary file in the same folder, is flushed to disk and renamed over the file, so an
// interruption leaves the old file or the new one.
// throws platform::FileError, platform::SecretError (password cannot be protected), ConfigError
void save_app_config(const std::filesystem::path& config_path, const AppConfig& app);

// The record of the active profile of the file.
BackupConfig load_config(const std::filesystem::path& config_path);

// Stores `cfg` as the file's active profile, keeping every other profile.
// throws as save_app_config
void save_config(const std::filesystem::path& config_path, const BackupConfig& cfg);

// One settings object of the file turned into a record: members set the fields of the same name,
// fields without a member keep their defaults, an absent or null `weekly_days` becomes the empty
// list, `ftp_pass` is turned back from its protected form (empty when it cannot be).
// throws ConfigError on a member that names no field or a value of the wrong JSON type
BackupConfig _coerce_cfg(const nlohmann::ordered_json& raw);

// The settings object of one record, members in declared order, `ftp_pass` protected.
// throws platform::SecretError
nlohmann::ordered_json _settings_object(const BackupConfig& cfg);

// The file's text: two-space indentation, non-ASCII characters unescaped, `newline` between
// lines and none after the closing brace.
// throws platform::SecretError, ConfigError (text that is not UTF-8)
std::string _settings_file_text(const AppConfig& app, std::string_view newline);

#ifdef _WIN32
inline constexpr std::string_view PLATFORM_NEWLINE = "\r\n";
#else
inline constexpr std::string_view PLATFORM_NEWLINE = "\n";
#endif

}  // namespace tavorel::config
