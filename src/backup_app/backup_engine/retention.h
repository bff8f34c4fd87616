#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "backup_app/core/callbacks.h"
#include "backup_app/destination/backup_names.h"
#include "backup_app/destination/destination.h"

namespace tavorel::backup_engine {

struct ApplyRetentionLocalArgs {
    std::filesystem::path destination_dir;  // required
    std::string backup_prefix;              // required: "Backup_" + the source name
    int keep_last = 0;                      // required: how many newest backups stay; 0 (or below) switches the count rule off
    int keep_days = 0;                      // required: 0 switches the age rule off; below 0 counts as 0
    // The output the job has just made: neither rule ever removes it, whatever the clocks say.
    std::filesystem::path keep_output;
    core::MessageFn on_message;
    // Current time in seconds since the Unix epoch; the system clock when unset.
    std::function<double()> now;
};

struct ApplyRetentionArgs {
    std::string backup_prefix;  // required: "Backup_" + the source name
    int keep_last = 0;          // required: see plan_retention
    int keep_days = 0;          // required: see plan_retention
    std::string keep_name;      // the name of the output the job has just stored
    core::MessageFn on_message;
    // Current time in seconds since the Unix epoch; the system clock when unset.
    std::function<double()> now;
};

// Lists the source's backups on `destination`, plans with plan_retention and removes what the plan
// names. Sends "Retenção: removidos {n}." ("Retenção FTP: removidos {n}." on an FTP destination)
// with the number of backups removed, when above 0. Never throws: a destination that is missing
// or cannot be listed is left as it is.
void apply_retention(destination::Destination& destination, const ApplyRetentionArgs& args);

// Prunes the backups of one source lying directly in the destination folder: first those older
// than keep_days, then all but the keep_last newest. A backup is an output with its checksum file
// (kept or removed together), or a checksum file whose archive is gone. Only the names a backup
// run of this source produces count (see is_own_backup_name). An incremental archive that stays
// keeps every earlier archive of its chain back to the chain's full archive, whatever the rules
// say, since it cannot be restored without them. A symbolic link item is removed as a link;
// removal never follows a link. Sends "Retenção: removidos {deleted}." with the number of backups
// removed, when above 0. Never throws: a destination that is missing or cannot be listed is left
// as it is.
void apply_retention_local(const ApplyRetentionLocalArgs& args);

using destination::is_own_backup_name;

}  // namespace tavorel::backup_engine
