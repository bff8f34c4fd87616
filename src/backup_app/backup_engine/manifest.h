#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup_app/backup_engine/stored_manifest.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/core/path_list.h"

// The change manifest of incremental runs: for each file of the source, keyed by its path relative
// to the source root with "/" separators, the size ("s") and the modification time in whole
// nanoseconds ("m") that the run saw.
namespace tavorel::backup_engine {

// One member of a manifest.
struct ManifestEntry {
    std::string key;
    std::int64_t size;
    std::int64_t mtime_ns;
};

// The file's entry name in the archive: its path relative to `source_root` as bytes, folders
// separated by "/".
std::string zip_entry_name(const std::filesystem::path& source_root, const std::filesystem::path& file);

// The key of the file whose entry name is `entry_name`. A name that is well-formed UTF-8 is its own
// key. In any other name (Linux file names are any bytes, and JSON holds only UTF-8) each byte that
// is not part of a well-formed sequence is written as U+0000 followed by its two lowercase hex
// digits, so "relat\xF3rio.txt" gets the key "relat\0f3rio.txt" (\u0000 in the manifest's text).
// No file name holds U+0000, so the key is stable, can be turned back into the name, and equals no
// other file's key.
std::string manifest_key(std::string_view entry_name);

// manifest_key of the file's entry name.
std::string manifest_key(const std::filesystem::path& source_root, const std::filesystem::path& file);

// The manifest's text form of `manifest`, whole (see ManifestTextWriter).
std::string manifest_text(const std::vector<ManifestEntry>& manifest);

// The size and time a run saw of one file of its list.
struct FileStamp {
    std::int64_t size =
        -1;  // -1: the size and time could not be read, and the file is not recorded
    std::int64_t mtime_ns = 0;
};

struct IncrementalSelection {
    std::vector<std::uint32_t> changed;  // indices into the list, ascending
    std::vector<FileStamp> stamps;       // one per file of the list: the new manifest
    std::size_t known = 0;               // files of the list that the old manifest holds
};

// Picks the files whose size or modification time differ from `old_manifest`, or that it lacks;
// with `select_all` (the full archive of a new chain) every file that can be examined, after the
// same comparison. A file whose size and time cannot be read is neither picked nor recorded.
// throws CancelledError("Backup cancelado."), BackupError (an unreadable stored value)
IncrementalSelection select_changed_files(const core::PathList& files, const StoredManifest& old_manifest,
                                          const core::CancelEvent& cancel_event, bool select_all = false);

// The manifest an incremental run leaves behind. It is written only once the archive holding the
// selected files was closed, so a run that fails or is cancelled leaves the previous file as it
// was, and a selected file the run had to skip is left out (the next run picks it up again).
class PendingManifest {
  public:
    // `files` must outlive this object; `stamps` has one member per file of it.
    PendingManifest(std::filesystem::path path, const core::PathList& files,
                    std::vector<FileStamp> stamps);

    // Replaces the manifest file with the new manifest, less the files whose entry names are in
    // `skipped`. The file is replaced atomically, so a full disk or a crash leaves the previous
    // manifest whole; a failure to write is ignored.
    void commit(const std::set<std::string>& skipped) const noexcept;

private:
    std::filesystem::path path_;
    const core::PathList& files_;
    std::vector<FileStamp> stamps_;
};

}  // namespace tavorel::backup_engine
