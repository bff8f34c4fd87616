#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_app/backup_engine/chain_state.h"
#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/core/progress.h"

namespace tavorel::backup_engine {

struct RunBackupArgs {
    std::filesystem::path source_dir;       // required
    std::filesystem::path destination_dir;  // required
    bool compress_zip = false;              // required: true makes one ZIP archive
    bool include_timestamp = false;         // required: append the start time to the output name
    bool encrypt_enabled = false;           // ZIP only
    std::string encrypt_password;           // ZIP only
    bool sha256_enabled = true;             // ZIP only: write the checksum file
    bool incremental_enabled = false;
    std::filesystem::path incremental_manifest_path;
    // Retention's rules in the destination (0 when a rule is off): an incremental ZIP run starts a
    // new chain with a full archive once the current chain holds `chain_keep_last` archives or its
    // full archive is older than `chain_keep_days`, so that retention can release old chains whole.
    int chain_keep_last = 0;
    int chain_keep_days = 0;
    // The destination keeps the chain's archives (the user's folder, not the staging folder an
    // upload passes through): an incremental ZIP run goes on with its chain only when every
    // earlier archive of the chain is there, and otherwise starts a new chain with a full archive.
    bool chain_confirm_destination = false;
    // Further destinations the archive goes to after the run (an FTP server), as each listed its
    // archives before it: the chain goes on only when every earlier archive is there too.
    std::vector<ChainElsewhere> chain_elsewhere;
    // Folders of the caller's own that the run leaves out of the source when they lie inside it
    // (the job's destination, mirror and staging folders). The run's own destination is always
    // left out, without being named here.
    std::vector<std::filesystem::path> leave_out;
    // Names in the destination that count as taken although nothing is there: outputs that moved
    // on (an uploaded archive removed from the staging folder), whose copies elsewhere a new
    // output of the same name would replace.
    std::vector<std::string> taken_names;
    core::ProgressFn on_progress;  // required
    core::MessageFn on_message;
    core::CancelEvent cancel_event;  // required
};

// What a finished run made and how it went: the figures of the line that closes a backup.
struct BackupRunResult {
    std::filesystem::path output;
    std::int64_t files = 0;    // files stored in the output
    std::int64_t bytes = 0;    // bytes read from the source into it
    std::int64_t skipped = 0;  // files and folders left out, each with an "Arquivo ignorado" line
    double seconds = 0;        // the run's own time
    // Incremental ZIP runs only: a complete archive (a chain's first) holds every file; the others
    // hold what changed since the previous run, and name how many files are gone since then.
    bool incremental = false;
    bool complete = true;
    std::int64_t changed = 0;  // files selected as new or changed, skipped ones included
    std::int64_t removed = 0;  // files of the previous run's manifest the source no longer holds
};

// run_backup with the run's figures besides its output's path.
// throws BackupError, CancelledError("Backup cancelado.")
BackupRunResult run_backup_counted(const RunBackupArgs& args);

// Backs up the source folder into a new, uniquely named folder or archive inside the destination
// and returns its path. Files that cannot be read or written are skipped and reported; the run
// fails when the source cannot be listed, when an output cannot be created, or when cancelled.
// Its destination and the folders of `leave_out` are left out of the source when they lie inside
// it, with one line naming them.
// throws BackupError, CancelledError("Backup cancelado.")
std::filesystem::path run_backup(const RunBackupArgs& args);

// Empty when `include` is false, otherwise the local time as "%Y-%m-%d_%H-%M-%S".
std::string safe_timestamp(bool include);


// The checksum file of an archive: its whole name followed by ".sha256", beside it.
std::filesystem::path checksum_file_path(const std::filesystem::path& archive);

// "Backup_" + source folder name ("origem" for a root) + optional "_" + timestamp.
std::string backup_base_name(const std::filesystem::path& source_root, const std::string& timestamp);

}  // namespace tavorel::backup_engine
