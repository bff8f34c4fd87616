#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The archives of FTP-only jobs in the staging folder: an archive waits there only until the
// server confirmed its upload; those left by earlier runs are counted for the log, never removed.
// The names of the archives that went keep being taken, as when they stayed, so that a later
// archive never replaces one of them on the server.
namespace tavorel::job {

// Backups of one source lying in the staging folder: an archive with its checksum file, or a
// checksum file whose archive is gone, counted once each.
struct StagedBackups {
    std::int64_t count = 0;
    std::int64_t bytes = 0;  // archives and checksum files together
};

// The regular files directly in `staging` that a ZIP run of this source names (`backup_prefix`,
// see is_own_backup_name), ".zip" and ".zip.sha256" only: working copies of a run in progress and
// other sources' archives do not count. A folder that is missing or cannot be read holds none.
// Never throws.
StagedBackups staged_backups(const std::filesystem::path& staging,
                             const std::string& backup_prefix);

// "A pasta temporária {pasta} guarda {n} backup(s) de execuções anteriores ({tamanho}); apague-os
// quando estiverem no servidor FTP."
std::string staged_backups_line(const std::filesystem::path& staging, const StagedBackups& found);

// "O backup ficou na pasta temporária: {arquivo}"
std::string staged_archive_kept_line(const std::filesystem::path& archive);

// The names kept in `record` (staged_uploads_path), one a line; none when it is missing or cannot
// be read. Never throws.
std::vector<std::string> uploaded_staged_names(const std::filesystem::path& record);

struct StagedRemoval {
    bool archive_removed = false;
    // The log line of a removal that failed, naming the file that stays; empty when all went.
    std::string failure;
};

// Adds the name of an uploaded archive to `record`, then removes the archive and its checksum file
// when there is one. The archive stays when its name cannot be kept; the checksum file stays with
// its archive when the archive cannot go. Never throws.
StagedRemoval remove_staged_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& record);

}  // namespace tavorel::job
