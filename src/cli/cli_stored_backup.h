#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup_app/backup_engine/remote_fetch.h"
#include "backup_app/destination/destination.h"
#include "cli_command.h"

// The backup that `restore` and `verify` name when it is not a local path: an address
// ftp://[user@]host[:port]/path/Backup_x.zip, or --from local|ftp NAME of a profile.
namespace tavorel::cli {

struct StoredBackupChoice {
    std::unique_ptr<destination::Destination> place;
    std::string name;
    std::string backup_prefix;
};

struct StoredBackupOptions {
    std::vector<std::string> argv;  // the command's arguments, the backup first (or --from somewhere)
    std::set<std::string> valued;   // the command's own options
    std::set<std::string> switches;
};

// What a command gets back: the backup in its place (nothing for a local path, which is argv's
// first argument) and the command's own options.
struct StoredBackupCommand {
    std::optional<StoredBackupChoice> stored;
    std::filesystem::path local;  // the local backup when `stored` is empty
    ParsedArgs args;
};

// Reads the arguments. A profile's settings that cannot be read, a profile that is not there, a
// destination it does not use, or a name that is refused end with the message on stderr: then
// nothing is returned. throws UsageError
std::optional<StoredBackupCommand> read_backup_arguments(const StoredBackupOptions& options);

// Brings the chosen backup into a hidden temporary folder under `args.parent`.
// throws BackupError, FileSystemError, CancelledError
backup_engine::FetchedBackup fetch_chosen_backup(const StoredBackupChoice& choice,
                                                 backup_engine::FetchBackupArgs args);

}  // namespace tavorel::cli
