/*
 * Builds manifest keys and text, picks the files an incremental run must store, and writes the new
 * manifest once the run is done. select_changed_files stats each listed file, compares its size
 * and time with the stored manifest, and keeps a stamp for every file it could read.
 * PendingManifest holds those stamps with the list. Its commit streams them through
 * ManifestTextWriter, keyed by manifest_key of each entry name, into an atomic replacement of the
 * file.
 */
#include "backup_app/backup_engine/manifest.h"

#include "backup_app/backup_engine/manifest_text.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/list_lookup.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/atomic_file.h"
#include "backup_app/zip/zip_writer.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// A key as a message shows it: the escape of a byte that is not UTF-8 reads "\xf3", since a
// message cannot carry U+0000.
std::string key_for_message(const std::string& key) {
    std::string shown;
    // Only the U+0000 marker is replaced; the two hex digits after it stay as they are.
    for (char c : key) {
        if (c == '\0')
            shown += "\\x";
        else
            shown += c;
    }
    return shown;
}

// A stored "s" or "m" as a whole number. throws BackupError when it cannot be read as one
std::int64_t stored_value(const StoredNumber& number, const char* field, const std::string& key) {
    // The unreadable stored text is quoted in the message so the broken value can be found in the
    // file.
    if (number.unreadable)
        throw core::BackupError(std::string("Manifesto incremental inválido: o valor \"") + field +
                          "\" de \"" + key_for_message(key) + "\" não é um número inteiro (" +
                          *number.unreadable + ").");
    return number.value;
}

}  // namespace

std::string zip_entry_name(const fs::path& source_root, const fs::path& file) {
    // generic_u8string gives "/" separators on every platform, and its bytes are copied unchanged
    // into a std::string.
    const std::u8string name = file.lexically_relative(source_root).generic_u8string();
    return std::string(name.begin(), name.end());
}

std::string manifest_key(std::string_view entry_name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    // Reserves the input size; each escaped byte adds two more characters.
    key.reserve(entry_name.size());
    for (std::size_t at = 0; at < entry_name.size();) {
        // A nonzero length is copied whole. Zero means the byte at `at` starts no well-formed
        // sequence, and it is escaped alone.
        if (std::size_t n = zip::utf8_sequence_length(entry_name, at)) {
            key.append(entry_name, at, n);
            at += n;
            continue;
        }
        const auto byte = static_cast<unsigned char>(entry_name[at++]);
        // The marker comes first, then the high and low nibble, so byte 0x9A becomes U+0000, '9',
        // 'a'.
        key += '\0';
        key += HEX[byte >> 4];
        key += HEX[byte & 0xF];
    }
    return key;
}

std::string manifest_key(const fs::path& source_root, const fs::path& file) {
    return manifest_key(zip_entry_name(source_root, file));
}

std::string manifest_text(const std::vector<ManifestEntry>& manifest) {
    std::string text;
    // The lambda appends every piece, so this form holds the whole text in memory, unlike commit.
    ManifestTextWriter writer([&text](std::string_view piece) { text += piece; });
    for (const ManifestEntry& e : manifest) writer.add(e.key, e.size, e.mtime_ns);
    writer.finish();
    return text;
}

IncrementalSelection select_changed_files(const core::PathList& files, const StoredManifest& old_manifest,
                                          const core::CancelEvent& cancel_event, bool select_all) {
    IncrementalSelection result;
    // Each stamp starts with size -1, so a file that cannot be read stays unrecorded.
    result.stamps.resize(files.size());
    core::ListLookup lookup(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        cancel_event.throw_if_set("Backup cancelado.");
        std::int64_t size = 0, mtime = 0;
        try {
            platform::EntryInfo info;
            // A nonzero status or a BackupError skips the file: it is not picked and its stamp
            // stays -1.
            if (lookup.stat(i, info) != 0)
                continue;
            size = static_cast<std::int64_t>(info.size);
            mtime = info.times.modify_ns;
        } catch (const core::BackupError&) {
            continue;
        }
        bool changed = true;
        // With an empty old manifest, every readable file counts as changed.
        if (!old_manifest.empty()) {
            const std::string key = manifest_key(files.entry_name(i));
            const auto old = old_manifest.find(key);
            if (old) ++result.known;
            // A stored entry that is not an object counts as known but is treated as changed. An
            // unreadable "s" or "m" throws and ends the whole selection.
            if (old && old->is_object)
                changed = stored_value(old->size, "s", key) != size ||
                          stored_value(old->mtime, "m", key) != mtime;
        }
        // select_all picks every readable file, while known is still counted. The indices come out
        // ascending because i only grows.
        if (changed || select_all)
            result.changed.push_back(static_cast<std::uint32_t>(i));
        result.stamps[i] = {.size = size, .mtime_ns = mtime};
    }
    return result;
}

PendingManifest::PendingManifest(fs::path path, const core::PathList& files,
                                 std::vector<FileStamp> stamps)
    : path_(std::move(path)), files_(files), stamps_(std::move(stamps)) {}

void PendingManifest::commit(const std::set<std::string>& skipped) const noexcept {
    try {
        const fs::path target = core::_absolute(path_);
        // Parent folders are made first so that the atomic write has a folder to place its file
        // in.
        if (target.has_parent_path())
            core::_makedirs_long(target.parent_path());
        platform::write_file_atomically(core::_long(target), [&](const platform::ContentSink& sink) {
            ManifestTextWriter writer(sink);
            for (std::size_t i = 0; i < files_.size(); ++i) {
                // This relies on stamps_ having one member per file of files_, as the constructor
                // requires.
                const FileStamp& stamp = stamps_[i];
                if (stamp.size < 0)
                    continue;
                const std::string name = files_.entry_name(i);
                // skipped holds entry names, not keys, so it is matched before manifest_key is
                // applied.
                if (!skipped.empty() && skipped.count(name))
                    continue;
                writer.add(manifest_key(name), stamp.size, stamp.mtime_ns);
            }
            writer.finish();
        });
    } catch (...) {
    }
}

}  // namespace tavorel::backup_engine
