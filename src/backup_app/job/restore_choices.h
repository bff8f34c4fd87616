#pragma once

#include <string>
#include <vector>

#include "backup_app/config/backup_config.h"
#include "backup_app/destination/destination.h"

// The backups a profile can restore from each destination it uses, as the window's "Restaurar"
// lists them. Plain C++: the window runs it on a worker thread, since a server may take long.
namespace tavorel::job {

struct RestoreChoice {
    std::string where;      // "local" or "ftp", as profile_destinations takes it
    std::string place;      // the destination as the user reads it
    std::string location;   // a local backup's own path; empty for one on a server
    destination::StoredBackup backup;
};

struct RestoreChoices {
    std::vector<RestoreChoice> backups;  // newest first across the destinations
    // One line for each destination that could not be listed: "{place}: {reason}".
    std::vector<std::string> errors;
};

// Lists the profile's backups (with whether each is encrypted) on every destination in use;
// checksum files whose archive is gone are left out. Never throws.
RestoreChoices list_restore_choices(const config::BackupConfig& cfg);

}  // namespace tavorel::job
