#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/destination/destination.h"

// A backup kept elsewhere (an FTP server, another folder) brought to this computer so that the
// local restore and verify run on it unchanged, with every check they make.
namespace tavorel::backup_engine {

struct FetchBackupArgs {
    std::string name;           // required: the backup's name as the destination lists it
    std::string backup_prefix;  // required: "Backup_" + the source name; the name must be one of its
    // The folder the hidden temporary folder is made in: for a restore, the restore folder's parent,
    // so the copy lies on the restore's own file system; for a verify, the system's temporary folder.
    std::filesystem::path parent;
    // An incremental archive also brings every earlier member of its chain (by the chain records
    // the destination holds, never by names).
    bool with_chain = true;
    // What a cancel ends the fetch with ("Restauração cancelada.", "Verificação cancelada.").
    std::string cancelled_text = "Cancelado.";
    core::ProgressFn on_progress;
    core::MessageFn on_message;
    core::CancelEvent cancel_event;
};

// A local copy of a stored backup in a hidden temporary folder, removed with this object (after
// success, failure or cancel alike).
class FetchedBackup {
public:
    FetchedBackup() = default;
    explicit FetchedBackup(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~FetchedBackup();
    FetchedBackup(FetchedBackup&& other) noexcept;
    FetchedBackup& operator=(FetchedBackup&& other) noexcept;
    FetchedBackup(const FetchedBackup&) = delete;
    FetchedBackup& operator=(const FetchedBackup&) = delete;

    // The temporary folder.
    const std::filesystem::path& folder() const { return folder_; }
    // The copy of the backup named: an archive (its checksum file and earlier chain members beside
    // it) or a folder.
    const std::filesystem::path& backup() const { return backup_; }
    void set_backup(std::filesystem::path backup) { backup_ = std::move(backup); }

private:
    std::filesystem::path folder_;
    std::filesystem::path backup_;
};

// The message of a name that must not be fetched: one that holds "/", "\" or "..", or that is not
// a backup of `backup_prefix`; nothing when the name is fine.
std::optional<std::string> refused_backup_name(const std::string& name, const std::string& backup_prefix);

// The "Backup_" + source part of a backup's own name ("Backup_Docs" of
// Backup_Docs_2024-03-05_14-07-09_2.zip), for a backup named without its profile; nothing for a
// name that is no backup's.
std::optional<std::string> backup_prefix_of(const std::string& name);

// Copies the backup `args.name` from `from` into a new hidden temporary folder under `args.parent`:
// an archive with its checksum file and, for an incremental one, the earlier members of its chain;
// a folder backup file by file. Each file takes its name only once complete; a copy that ends
// short or a server that goes away fails with the reason given.
// throws BackupError (a refused or missing name), FileSystemError, CancelledError(cancelled_text)
FetchedBackup fetch_backup(const destination::Destination& from, const FetchBackupArgs& args);

}  // namespace tavorel::backup_engine
