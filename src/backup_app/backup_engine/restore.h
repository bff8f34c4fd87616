#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/progress.h"

namespace tavorel::backup_engine {

struct RestoreBackupArgs {
    std::filesystem::path backup;           // required: a backup folder or an archive
    std::filesystem::path destination_dir;  // required: created when missing
    bool overwrite = false;                 // replace files already in the destination
    // How the user asks for `overwrite` where they run the restore, named when a file is in the way.
    std::string overwrite_option = "a opção de substituir";
    std::string password;                   // for encrypted archives
    core::ProgressFn on_progress;
    core::MessageFn on_message;
    // One line for each entry or file that could not be restored, naming it and the reason.
    core::MessageFn on_failure;
    core::CancelEvent cancel_event;
};

struct RestoreResult {
    std::int64_t restored = 0;  // files written
    std::int64_t failed = 0;    // entries or files left out (each named through on_failure)
};

// The destination stopped taking data (full, over quota, read-only or failing) while an entry was
// written, and the restore ended there: what() names the entry and the reason; `result()` counts
// the files restored before it and the entry itself among those left out.
class RestoreStoppedError : public core::BackupError {
  public:
    RestoreStoppedError(const std::string& message, const RestoreResult& result)
        : core::BackupError(message), result_(result) {}
    const RestoreResult& result() const { return result_; }

  private:
    RestoreResult result_;
};

// Copies a backup folder back, or extracts an archive (an incremental archive together with the
// earlier members of its chain, giving back the state as of the archive named: a newer member's
// entry replaces every older one of its path, below it when it is a file, or above it when it
// needs a folder there). Entries with the traditional ZIP encryption are left out and named; a
// name found twice in one archive gives the last copy and is logged. Every file is written under
// a temporary name beside its final one and renamed into place once complete and checked; a file
// that fails its check, or whose name would lead outside the destination, is left out and named.
// Everything that makes the whole restore impossible (a missing chain member, a missing or wrong
// password, checked on one whole entry, a file already in the destination without `overwrite`) is
// found before anything is written. throws BackupError, ZipPasswordError,
// CancelledError("Restauração cancelada."), RestoreStoppedError
RestoreResult restore_backup(const RestoreBackupArgs& args);

namespace _testing {
// Called after each entry of a restore is done with (written, refused or failed) and before the
// next one starts, with the entry's name as the failure lines show it.
extern std::function<void(const std::string& name)> between_entries;
}  // namespace _testing

}  // namespace tavorel::backup_engine
