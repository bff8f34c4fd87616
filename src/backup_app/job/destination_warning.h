#pragma once

#include <optional>
#include <string>

#include "backup_app/config/backup_config.h"

// A setting that is valid but defeats the purpose of a backup: the window shows it when saving,
// `tavorel-cli validate` prints it. Neither refuses the profile.
namespace tavorel::job {

inline constexpr const char* DESTINATION_INSIDE_SOURCE_WARNING =
    "A pasta de destino está dentro da pasta de origem: os backups não protegem contra a perda "
    "desse disco.";

// DESTINATION_INSIDE_SOURCE_WARNING when the profile's local destination is in use and is its
// source folder or lies inside it (compared where both really are, letter case ignored where the
// system ignores it); nothing otherwise, also when either folder is not set.
std::optional<std::string> destination_warning(const config::BackupConfig& cfg);

}  // namespace tavorel::job
