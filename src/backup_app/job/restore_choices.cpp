/*
 * Gathers the restorable backups of every destination a profile uses into one list sorted by time,
 * and turns each failure into an error line instead of an exception. Destinations come from
 * profile_destinations, each is listed with its chain and encryption records, and a local one also
 * gets the backup's full path.
 */
#include "backup_app/job/restore_choices.h"

#include <algorithm>
#include <exception>

#include "backup_app/destination/local_destination.h"
#include "backup_app/job/backup_job.h"
#include "backup_app/job/profile_destinations.h"
#include "backup_app/platform/path_text.h"

namespace tavorel::job {

RestoreChoices list_restore_choices(const config::BackupConfig& cfg) {
    RestoreChoices out;
    try {
        for (const auto& place : profile_destinations(cfg)) {
            try {
                // Only a local destination yields a folder to build `location` from; for the FTP
                // one the cast gives null and `location` stays empty.
                const auto* local = dynamic_cast<const destination::LocalDestination*>(place.get());
                for (auto& b : place->list_backups({.backup_prefix = retention_prefix(cfg.source_dir),
                                                    .read_chains = true,
                                                    .read_encryption = true})) {
                    if (b.checksum_only) continue;
                    RestoreChoice choice{.where = place->where(), .place = place->describe()};
                    if (local) choice.location = platform::utf8_text(local->folder() / platform::path_from_utf8(b.name));
                    choice.backup = std::move(b);
                    out.backups.push_back(std::move(choice));
                }
            } catch (const std::exception& e) {
                // A destination whose listing throws is reported as one line, and the loop goes on
                // with the next one.
                out.errors.push_back(place->describe() + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        // Reached when building the destinations themselves throws; the line then has no place
        // prefix.
        out.errors.push_back(e.what());
    }
    // Newest first; a backup whose time is unknown last, each place's order kept.
    std::stable_sort(out.backups.begin(), out.backups.end(), [](const RestoreChoice& a, const RestoreChoice& b) {
        // An unknown time counts as 0.0. Example: times 200, unknown, 100 give 200, 100, unknown;
        // equal times keep local before FTP, the order profile_destinations returns.
        return a.backup.time.value_or(0.0) > b.backup.time.value_or(0.0);
    });
    return out;
}

}  // namespace tavorel::job
