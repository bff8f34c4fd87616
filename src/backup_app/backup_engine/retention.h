#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "backup_app/backup_engine/callbacks.h"

namespace tavorel::backup_engine {

struct ApplyRetentionLocalArgs {
    std::filesystem::path destination_dir;  // required
    std::string backup_prefix;              // required: "Backup_" + the source name
    int keep_last = 0;                      // required: below 0 counts as 0
    int keep_days = 0;                      // required: 0 switches the age rule off; below 0 counts as 0
    MessageFn on_message;
    // Current time in seconds since the Unix epoch; the system clock when unset.
    std::function<double()> now;
};

// Prunes the outputs of one source lying directly in the destination folder: first those older
// than keep_days, then all but the keep_last newest. Only the names a backup run of this source
// produces count (see is_own_backup_name). A symbolic link item is removed as a link; removal
// never follows a link. Sends "Retenção: removidos {deleted}." when something was removed.
// Never throws: a destination that is missing or cannot be listed is left as it is.
void apply_retention_local(const ApplyRetentionLocalArgs& args);

// True when `name` is an output of the source whose outputs begin with `backup_prefix`: the prefix
// followed by an optional "_" + timestamp, an optional "_N" (2..9999), and an optional ".zip" or
// ".zip.sha256". Backup_Docs2_… is therefore not an output of Docs.
bool is_own_backup_name(const std::string& name, const std::string& backup_prefix);

}  // namespace tavorel::backup_engine
