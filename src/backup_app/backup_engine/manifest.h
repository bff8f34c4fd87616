#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup_app/backup_engine/cancel_event.h"

// The change manifest of incremental runs: for each file of the source, keyed by its path relative
// to the source root with "/" separators, the size ("s") and the modification time in whole
// nanoseconds ("m") that the run saw.
namespace tavorel::backup_engine {

using Manifest = nlohmann::json;

// One member of a manifest being built.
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

// The manifest's text form: two-space indentation, non-ASCII characters unescaped, line feeds
// only, no line feed after the final brace; an empty manifest is "{}".
std::string manifest_text(const std::vector<ManifestEntry>& manifest);

// A stored "s" or "m" read as a whole number: a number with a fraction is cut toward zero, a
// missing member counts as -1. throws BackupError when the value cannot be read as a whole number.
std::int64_t manifest_number(const Manifest& member, const char* field, const std::string& key);

struct IncrementalSelection {
    std::vector<std::filesystem::path> changed;  // in the order of `files`
    std::vector<ManifestEntry> new_manifest;     // every file whose size and time could be read
};

// Picks the files whose size or modification time differ from `old_manifest`, or that it lacks;
// with `select_all` (the full archive of a new chain) every file that can be examined, after the
// same comparison. A file whose size and time cannot be read is neither picked nor recorded.
// throws CancelledError("Backup cancelado."), BackupError (an unreadable stored value)
IncrementalSelection select_changed_files(const std::filesystem::path& source_root,
                                          const std::vector<std::filesystem::path>& files,
                                          const Manifest& old_manifest, const CancelEvent& cancel_event,
                                          bool select_all = false);

// The manifest an incremental run leaves behind. It is written only once the archive holding the
// selected files was closed, so a run that fails or is cancelled leaves the previous file as it
// was, and a selected file the run had to skip is left out (the next run picks it up again).
class PendingManifest {
public:
    PendingManifest(std::filesystem::path path, std::vector<ManifestEntry> new_manifest);

    // Replaces the manifest file with the new manifest, less the files whose entry names are in
    // `skipped`. The file is replaced atomically, so a full disk or a crash leaves the previous
    // manifest whole; a failure to write is ignored.
    void commit(const std::set<std::string>& skipped) const noexcept;

private:
    std::filesystem::path path_;
    std::vector<ManifestEntry> new_manifest_;
};

}  // namespace tavorel::backup_engine
