#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/zip/chain_record.h"

// One contract for every place that keeps backups (the local folder, an FTP server, ...), so that
// backup, retention, verify and restore never ask which kind of place they have.
namespace tavorel::destination {

using zip::ChainRecord;

enum class BackupKind { folder, archive };

// One backup as a destination keeps it: an output with its checksum file when both are there, or
// a checksum file whose archive is gone.
struct StoredBackup {
    std::string name;  // the output's name (the checksum file's when checksum_only), as stored
    BackupKind kind = BackupKind::archive;
    std::optional<std::int64_t> size;  // bytes of the file; nothing for a folder or when unknown
    // Seconds since the Unix epoch, with the fraction the place keeps; nothing when it cannot be known.
    std::optional<double> time;
    std::optional<ChainRecord> chain;  // filled only when asked, for an archive that carries one
    // Asked for, but the archive's end could not be read (a server that refuses REST): the
    // archive may belong to any chain, as a full archive or as a member.
    bool chain_unknown = false;
    bool has_checksum = false;          // the output's checksum file lies beside it
    bool checksum_only = false;         // a checksum file whose archive is gone
    std::optional<bool> encrypted;      // filled only when asked and when it can be told
};

struct ListBackupsArgs {
    std::string backup_prefix;     // required: "Backup_" + the source name
    bool read_chains = false;      // read each archive's chain record (its end records alone)
    bool read_encryption = false;  // read whether each archive is encrypted (its first entry's header)
    core::MessageFn on_message;
};

struct StoreArgs {
    std::filesystem::path output;  // required: a finished local archive or folder tree
    std::string name;              // the name it takes; empty: the output's own
    bool with_checksum = false;    // the archive's checksum file (output + ".sha256") goes with it
    // A folder's contents go straight into the destination's own folder instead of into a folder of
    // the backup's name: the layout of FTP uploads made before backups had names on the server.
    bool contents_only = false;
    // Folders of the program's own that a folder being stored leaves out when they lie inside it.
    std::vector<std::filesystem::path> leave_out;
    core::ProgressFn on_progress;
    core::MessageFn on_message;
    core::CancelEvent cancel_event;
};

// Where a stored output went, and whether the place vouched for it.
struct StoreResult {
    std::string location;  // as the user reads it: the path, or the remote path
    // The place confirmed what it holds (an FTP server that reported every stored size); false when
    // the stores went unchecked.
    bool confirmed = true;
};

// One item of a folder backup: `path` is relative to the backup's folder, '/'-separated UTF-8.
struct StoredFile {
    std::string path;
    std::int64_t size = 0;  // 0 for a folder
    bool folder = false;
};

// A stored file's bytes, read in order.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to `size` bytes; 0 at the end. throws FileSystemError
    virtual std::size_t read(void* buffer, std::size_t size) = 0;
};

// An archive (not a folder, not a checksum file alone) whose end may hold a chain record.
bool is_stored_archive(const StoredBackup& backup);

// Reads until `size` bytes are in `buffer`; false when the stream ends first.
// throws FileSystemError
bool read_fully(ByteStream& stream, void* buffer, std::size_t size);

class Destination {
public:
    virtual ~Destination() = default;

    // "local" or "ftp", as --where takes it.
    virtual std::string where() const = 0;
    // The place for messages: the folder, or "ftp://host/base".
    virtual std::string describe() const = 0;

    // The backups of one source (only the names is_own_backup_name accepts), newest first; those
    // whose time cannot be known come last, in listing order. A place that does not exist holds
    // none. throws FileSystemError (BackupError) when the place cannot be listed
    virtual std::vector<StoredBackup> list_backups(const ListBackupsArgs& args) const = 0;

    // Puts a finished output under its final name so that the name never shows a partial copy.
    // Nothing is done when the output already lies there under that name. A name that is taken
    // is never replaced. throws CancelledError("Cancelado."), FileSystemError (the name taken
    // included), DestinationWriteError
    virtual StoreResult store(const StoreArgs& args) = 0;

    // The bytes of the stored file `name` (a backup's name, its checksum file's, or a path inside
    // a folder backup, '/'-separated) from `offset` on. throws FileSystemError
    virtual std::unique_ptr<ByteStream> read(const std::string& name, std::uint64_t offset = 0) const = 0;
    // True when read() starts at an offset without reading what comes before it.
    virtual bool reads_ranges() const = 0;

    // Every folder and file below the folder backup `name`, parents before their contents.
    // throws FileSystemError
    virtual std::vector<StoredFile> folder_files(const std::string& name) const = 0;

    // Reads the chain record of one archive listed without it (read_chains off), as list_backups
    // would have: `backup.chain`, or `backup.chain_unknown` where the place cannot read its end
    // alone. Nothing for what is no archive. throws BackupError when the place cannot be reached
    virtual void read_chain(StoredBackup& backup) const;

    // Removes the backup: the file and its checksum file, or the folder tree. True when the
    // backup's output (or the lone checksum file) is gone. Never throws.
    virtual bool remove(const StoredBackup& backup) = 0;
    // Why the last remove() that returned false failed, in the place's own words (the server's
    // reply); empty when it did not say or the place tells nothing.
    virtual std::string removal_failure() const { return {}; }
};

}  // namespace tavorel::destination
