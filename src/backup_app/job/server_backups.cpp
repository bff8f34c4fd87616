/*
 * Reads what a remote destination already holds for one source. From that listing it derives the
 * names a new output must avoid and the archive chains that incremental planning needs.
 * list_server_backups comes first and stores any failure in its result; names_held,
 * chain_elsewhere and free_name then work only on that value or on a name list.
 */
#include "backup_app/job/server_backups.h"

#include <unordered_set>

#include "backup_app/core/errors.h"
#include "backup_app/destination/backup_names.h"

namespace tavorel::job {

ServerBackups list_server_backups(const destination::Destination& remote, const std::string& backup_prefix,
                                  bool read_chains, const core::MessageFn& on_message) {
    ServerBackups found{.place = remote.describe()};
    try {
        found.backups = remote.list_backups(
            {.backup_prefix = backup_prefix, .read_chains = read_chains, .on_message = on_message});
        // Set only after the listing has returned, so a throw leaves `listed` false, with
        // `failure` filled and no backups.
        found.listed = true;
    } catch (const std::exception& e) {
        found.failure = e.what();
    } catch (...) {
        found.failure = "erro inesperado";
    }
    return found;
}

std::vector<std::string> names_held(const ServerBackups& found) {
    std::vector<std::string> names;
    for (const destination::StoredBackup& backup : found.backups) {
        names.push_back(backup.name);
        // A checksum file whose archive is gone also blocks the name of the archive it belongs to,
        // which is its own name minus the checksum suffix.
        if (backup.checksum_only && backup.name.ends_with(destination::CHECKSUM_SUFFIX))
            names.push_back(backup.name.substr(0, backup.name.size() - destination::CHECKSUM_SUFFIX.size()));
    }
    return names;
}

backup_engine::ChainElsewhere chain_elsewhere(const ServerBackups& found) {
    backup_engine::ChainElsewhere place{.place = found.place, .listed = found.listed, .failure = found.failure};
    for (const destination::StoredBackup& backup : found.backups) {
        if (backup.kind != destination::BackupKind::archive || backup.checksum_only) continue;
        place.archives.push_back({.name = backup.name, .chain = backup.chain});
        // One archive with an unreadable chain marks the whole place as unreadable.
        if (backup.chain_unknown) place.chains_unreadable = true;
    }
    return place;
}

std::string free_name(const std::string& name, const std::vector<std::string>& taken) {
    const std::unordered_set<std::string> held(taken.begin(), taken.end());
    if (!held.contains(name)) return name;
    std::string stem = name, ext;
    const std::size_t dot = name.rfind('.');
    // A leading dot, a trailing dot or no dot leaves the whole name as stem: ".cfg" becomes
    // ".cfg_2", while "a.tar.gz" becomes "a.tar_2.gz".
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (int n = 2; n <= 9999; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!held.contains(candidate)) return candidate;
    }
    throw core::BackupError("Não foi possível gerar um nome de destino único.");
}

}  // namespace tavorel::job
