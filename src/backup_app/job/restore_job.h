#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup_app/backup_engine/restore.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/destination/destination.h"
#include "backup_app/job/job_message.h"

// A restore as the window's "Restaurar" and `tavorel-cli restore` run it: the checks before it, the
// question whether it needs a password, and its closing summary. Plain C++: the window runs it on
// its worker thread.
namespace tavorel::job {

struct RestoreJobArgs {
    std::filesystem::path backup;           // a backup folder or an archive
    // A backup kept in a destination, in place of `backup`: the place, the backup's name there and
    // "Backup_" + its source's name. It is copied (with the earlier members of its chain) into a
    // hidden temporary folder beside the destination folder and restored from there.
    std::shared_ptr<const destination::Destination> stored_in;
    std::string stored_name;
    std::string backup_prefix;
    std::filesystem::path destination_dir;  // created when missing
    bool overwrite = false;                 // replace files already in the destination
    std::string password;                   // for encrypted archives
    core::CancelEvent cancel_event;
    PostFn post;
};

// "Restaurado(s) {n} arquivo(s) em {pasta}.", with "; {k} não restaurado(s)." in place of the final
// dot when files were left out.
std::string restore_summary(const backup_engine::RestoreResult& result,
                            const std::filesystem::path& destination_dir);

// Whether restoring `backup` needs a password: it is an archive and an entry of it, or of an
// earlier member of its chain, is encrypted. Never throws: false when the archive cannot be read,
// since the restore itself then says what is wrong with it.
bool backup_needs_password(const std::filesystem::path& backup);

// The checks of the window's restore dialog, in order: a backup chosen and existing (a stored one
// is there when its listing named it), a destination
// chosen and outside the backup folder, a password when `needs_password`. The first that fails,
// as the message to show; nothing when the restore may start.
std::optional<std::string> check_restore(const RestoreJobArgs& args, bool needs_password);

// Runs the restore to its end (a stored backup first copied, with its "progress" records), posting "progress" records and "log" lines (one per file left out,
// naming it and why), then, as its last message, "restore_done" with the summary or
// "restore_error" with what could not be restored: the failure's message (followed by the summary
// when the destination stopped taking data part way), or the summary followed by the names of the
// files left out, one a line. Returns whether everything was restored. Never
// throws.
bool run_restore_job(const RestoreJobArgs& args);

}  // namespace tavorel::job
