#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backup_app/destination/destination.h"

namespace tavorel::backup_engine {

struct PlanRetentionArgs {
    // The backups of one source as a destination lists them; equal times keep this order.
    const std::vector<destination::StoredBackup>& backups;
    int keep_last = 0;  // how many newest backups stay; 0 (or below) switches the count rule off
    int keep_days = 0;  // 0 switches the age rule off; below 0 counts as 0
    double now = 0.0;   // seconds since the Unix epoch
    // The name of the output the job has just stored: never removed, whatever the clocks say.
    std::string keep_name;
};

// Which of `backups` to remove, as indexes into it in increasing order: first those older than
// keep_days, then all but the keep_last newest of the rest. A time that cannot be known (or is 0
// or before) never counts as old and sorts after every known time. An archive that stays keeps
// every earlier archive of its chain (by chain record, back to the full archive). An archive whose
// chain could not be read (chain_unknown) counts as a full archive that stays while any kept newer
// archive could need it: one whose own chain is unknown, or an incremental one with earlier members
// missing from the known records. Never throws.
std::vector<std::size_t> plan_retention(const PlanRetentionArgs& args);

}  // namespace tavorel::backup_engine
