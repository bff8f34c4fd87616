/*
 * Copies one stored backup from a destination into a new owner-only temporary folder so it can be
 * restored locally. fetch_backup checks the name, lists the destination, picks the backup and, for
 * an incremental archive, gathers the chain's earlier members by chain id and sequence, failing
 * before any copy when one is missing. A Fetcher then copies each file through the ".incoming"
 * name and renames it into place, reporting progress against totals raised before each batch. When
 * the destination could not tell the chain, the chosen archive's own record is read after its copy
 * and decides which other archives follow. FetchedBackup owns the folder and removes it with
 * everything in it when dropped.
 */
#include "backup_app/backup_engine/remote_fetch.h"

#include <cstdio>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/core/progress.h"
#include "backup_app/destination/backup_names.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/chain_record.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

using destination::BackupKind;
using destination::StoredBackup;

// Where each file is written until it is complete; it then takes its own name by a rename.
constexpr const char* INCOMING_NAME = ".incoming";

// A part is refused when empty, "." or "..", or when it holds a backslash, colon or NUL.
bool unsafe_part(const std::string& part) {
    return part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
           part.find(':') != std::string::npos || part.find('\0') != std::string::npos;
}

// A path inside a folder backup as the destination gives it: '/'-separated, relative, and never
// leading out of the folder.
bool safe_relative_path(const std::string& path) {
    // Each '/'-separated part is checked in turn, so a leading, trailing or doubled slash yields
    // an empty part and fails: "a//b" gives "" as its second part, and "a/b/" gives "" as its
    // last.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (unsafe_part(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

fs::path make_temporary_folder(const fs::path& parent) {
    // The parent and the folders above it are made first, so only the last step can find its name
    // taken.
    core::_makedirs_long(parent);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        // Two random values as 16 hex digits; the buffer's 17th byte holds the terminating NUL.
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        const fs::path folder = parent / (std::string(".tavorel-fetch-") + suffix);
        std::error_code ec;
        // A name already in use, reported either as a false return or as file_exists, leads to
        // another try; any other error ends the search.
        if (fs::create_directory(core::_long(folder), ec)) {
            // A failure to restrict the permissions is not checked.
            fs::permissions(core::_long(folder), fs::perms::owner_all, fs::perm_options::replace, ec);
            return folder;
        }
        if (ec && ec != std::errc::file_exists)
            throw core::FileSystemError(ec.value(), platform::utf8_text(folder));
    }
    // Reached only when all 100 random names were taken.
    throw core::BackupError("Não foi possível criar uma pasta temporária em " + platform::utf8_text(parent) + ".");
}

class Fetcher {
public:
    // The totals start at zero and grow through count() as each batch is known.
    Fetcher(const destination::Destination& from, const FetchBackupArgs& args, fs::path folder)
        : from_(from), args_(args), folder_(std::move(folder)),
          tracker_(args.on_progress, args.on_message, 0, 0) {}

    // Adds to the totals rather than replacing them, so the chain candidates counted later extend
    // the first batch.
    void count(std::int64_t bytes, std::int64_t files) {
        tracker_.set_totals(tracker_.total_bytes() + bytes, tracker_.files_total() + files);
    }

    // Copies the stored file `name` to `target`, which it takes only once complete. A file not
    // `counted` (a checksum file) moves no progress.
    void copy_file(const std::string& name, const fs::path& target, std::optional<std::int64_t> size,
                   bool counted = true) {
        args_.cancel_event.throw_if_set(args_.cancelled_text.c_str());
        // Every copy shares this one name, so copies run strictly one after another.
        const fs::path incoming = folder_ / INCOMING_NAME;
        {
            // The braces close the stream and the output file before the rename.
            std::unique_ptr<destination::ByteStream> stream = from_.read(name);
            core::File out = core::_open_long(incoming, core::OpenMode::write_bytes);
            std::vector<char> buffer(core::BLOCK_SIZE);
            std::int64_t got = 0;
            while (true) {
                args_.cancel_event.throw_if_set(args_.cancelled_text.c_str());
                const std::size_t n = stream->read(buffer.data(), buffer.size());
                if (n == 0) break;
                out.write(buffer.data(), n);
                got += static_cast<std::int64_t>(n);
                if (!counted) continue;
                tracker_.add_bytes(static_cast<std::int64_t>(n));
                tracker_.report(name);
            }
            out.close();
            // The length is checked only when the listing gave a size; checksum files pass none.
            if (size && got != *size)
                throw core::BackupError("A cópia de " + name + " de " + from_.describe() + " terminou com " +
                                        std::to_string(got) + " de " + std::to_string(*size) + " bytes.");
        }
        std::error_code ec;
        fs::rename(core::_long(incoming), core::_long(target), ec);
        if (ec) throw core::FileSystemError(ec.value(), platform::utf8_text(target));
        // An uncounted file moves neither the bytes nor the file count.
        if (!counted) return;
        tracker_.file_done();
        tracker_.report(name);
    }

    void copy_archive(const StoredBackup& b) {
        copy_file(b.name, folder_ / platform::path_from_utf8(b.name), b.size);
        if (b.has_checksum) {
            // The checksum file's stored name is the archive's name with the checksum suffix.
            const std::string checksum = b.name + std::string(destination::CHECKSUM_SUFFIX);
            copy_file(checksum, folder_ / platform::path_from_utf8(checksum), std::nullopt, /*counted=*/false);
        }
    }

    void copy_folder(const StoredBackup& b) {
        const fs::path root = folder_ / platform::path_from_utf8(b.name);
        const std::vector<destination::StoredFile> files = from_.folder_files(b.name);
        std::int64_t bytes = 0, count_files = 0;
        // Every path is checked before anything is written, so an invalid name aborts with nothing
        // of this backup copied; folder entries add no bytes or files.
        for (const auto& file : files) {
            if (!safe_relative_path(file.path))
                throw core::BackupError("O backup " + b.name + " tem um nome de arquivo inválido: " + file.path);
            if (!file.folder) {
                bytes += file.size;
                ++count_files;
            }
        }
        count(bytes, count_files);
        core::_makedirs_long(root);
        for (const auto& file : files) {
            const fs::path target = root / platform::path_from_utf8(file.path);
            // Folder entries are made even when they hold no files.
            if (file.folder)
                core::_makedirs_long(target);
            else
                copy_file(b.name + "/" + file.path, target, file.size);
        }
    }

private:
    const destination::Destination& from_;
    const FetchBackupArgs& args_;
    fs::path folder_;
    core::ProgressTracker tracker_;
};

bool is_timestamp_at(const std::string& name, std::size_t at) {
    // An underscore, four digits, a dash, two digits, a dash, two digits, an underscore, then
    // three pairs of digits joined by dashes: 20 characters, with 'd' standing for any digit.
    static constexpr std::string_view shape = "_dddd-dd-dd_dd-dd-dd";
    if (at + shape.size() > name.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[at + i];
        if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
}

}  // namespace

FetchedBackup::~FetchedBackup() {
    // An empty path means there is no folder to remove, as after a move.
    if (!folder_.empty()) core::_rmtree_long(folder_);
}

// The exchange leaves the source with an empty path, so its destructor removes nothing.
FetchedBackup::FetchedBackup(FetchedBackup&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), backup_(std::exchange(other.backup_, {})) {}

FetchedBackup& FetchedBackup::operator=(FetchedBackup&& other) noexcept {
    if (this != &other) {
        // This object's own folder is removed before it takes the other's.
        if (!folder_.empty()) core::_rmtree_long(folder_);
        folder_ = std::exchange(other.folder_, {});
        backup_ = std::exchange(other.backup_, {});
    }
    return *this;
}

std::optional<std::string> refused_backup_name(const std::string& name, const std::string& backup_prefix) {
    // Separators and ".." anywhere are refused before the prefix is checked.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || name.empty())
        return "Nome de backup inválido: " + name + " (não pode conter \"/\", \"\\\" nem \"..\").";
    // A name must belong to this prefix's backups, and a checksum file is never a backup.
    if (!destination::is_own_backup_name(name, backup_prefix) ||
        name.ends_with(std::string(destination::CHECKSUM_SUFFIX)))
        return name + " não é um backup de " + backup_prefix.substr(std::string_view("Backup_").size()) + ".";
    return std::nullopt;
}

std::optional<std::string> backup_prefix_of(const std::string& name) {
    if (!name.starts_with("Backup_")) return std::nullopt;
    std::optional<std::string> prefix;
    // Positions are scanned from the end down to the one right after "Backup_", so the last
    // timestamp in the name decides where the prefix ends.
    for (std::size_t at = name.size(); at-- > std::string_view("Backup_").size();) {
        if (is_timestamp_at(name, at)) {
            prefix = name.substr(0, at);
            break;
        }
    }
    if (!prefix) {
        // With no timestamp, ".zip" is stripped and the last '_' segment is dropped only when the
        // name still counts as an own backup of the shorter prefix; otherwise the whole rest is
        // the prefix.
        std::string rest = name.ends_with(".zip") ? name.substr(0, name.size() - 4) : name;
        const std::size_t underscore = rest.rfind('_');
        if (underscore != std::string::npos && underscore > std::string_view("Backup").size() &&
            destination::is_own_backup_name(name, rest.substr(0, underscore)))
            rest = rest.substr(0, underscore);
        prefix = rest;
    }
    // A bare "Backup_" or a prefix the name does not belong to gives no prefix.
    if (*prefix == "Backup_" || !destination::is_own_backup_name(name, *prefix)) return std::nullopt;
    return prefix;
}

FetchedBackup fetch_backup(const destination::Destination& from, const FetchBackupArgs& args) {
    // The name is refused before the destination is listed.
    if (auto refused = refused_backup_name(args.name, args.backup_prefix)) throw core::BackupError(*refused);
    args.cancel_event.throw_if_set(args.cancelled_text.c_str());

    const std::vector<StoredBackup> listed =
        from.list_backups({.backup_prefix = args.backup_prefix, .read_chains = args.with_chain, .on_message = args.on_message});
    const StoredBackup* chosen = nullptr;
    // When several listings match, the last one that is not only a checksum file is taken.
    for (const StoredBackup& b : listed)
        if (b.name == args.name && !b.checksum_only) chosen = &b;
    if (!chosen) throw core::BackupError("Backup não encontrado em " + from.describe() + ": " + args.name);

    // The earlier members of an incremental archive's chain, by their records on the same place.
    std::vector<const StoredBackup*> archives{chosen};
    // Only an incremental archive whose chain is known looks for earlier members; a full archive
    // stands alone.
    if (args.with_chain && chosen->kind == BackupKind::archive && chosen->chain && !chosen->chain->full) {
        std::set<std::uint64_t> found;
        for (const StoredBackup& b : listed) {
            if (&b == chosen || b.checksum_only || b.kind != BackupKind::archive || !b.chain) continue;
            // Same chain id and a lower sequence; each sequence found is recorded for the gap
            // check.
            if (b.chain->chain_id == chosen->chain->chain_id && b.chain->sequence < chosen->chain->sequence) {
                archives.push_back(&b);
                found.insert(b.chain->sequence);
            }
        }
        // Said here, before anything is copied, and naming the place rather than the copy's folder.
        std::string missing;
        // Sequences 1 up to the chosen one's minus one must all be present: chosen sequence 4 with
        // 1 and 3 found gives missing "2".
        for (std::uint64_t seq = 1; seq < chosen->chain->sequence; ++seq)
            if (!found.count(seq)) missing += (missing.empty() ? "" : ", ") + std::to_string(seq);
        if (!missing.empty())
            throw core::BackupError("Cadeia incremental incompleta em " + from.describe() +
                                    ": falta(m) o(s) arquivo(s) de sequência " + missing + " da cadeia de " +
                                    chosen->name + ".");
    }

    // A place that cannot read an archive's end alone left the chain unknown: the archive's own
    // record, once copied, tells; then every archive whose chain is unknown or the same comes too,
    // and the local restore picks the members by their records.
    const bool chain_unknown = args.with_chain && chosen->kind == BackupKind::archive && chosen->chain_unknown;
    std::vector<const StoredBackup*> unknown_others;
    if (chain_unknown) {
        for (const StoredBackup& b : listed)
            if (&b != chosen && destination::is_stored_archive(b) && (b.chain_unknown || b.chain))
                unknown_others.push_back(&b);
    }

    // The folder is made only after every check passed; from here on an exception drops fetched
    // and so removes the folder.
    FetchedBackup fetched(make_temporary_folder(args.parent));
    Fetcher fetcher(from, args, fetched.folder());
    if (chosen->kind == BackupKind::folder) {
        fetcher.copy_folder(*chosen);
    } else {
        std::int64_t bytes = 0;
        // An archive with no listed size adds 0 bytes to the total.
        for (const StoredBackup* b : archives) bytes += b->size.value_or(0);
        fetcher.count(bytes, static_cast<std::int64_t>(archives.size()));
        for (const StoredBackup* b : archives) fetcher.copy_archive(*b);
    }
    if (chain_unknown && !unknown_others.empty()) {
        // The record is read from the local copy just made.
        const auto record = zip::read_chain_record(fetched.folder() / platform::path_from_utf8(chosen->name));
        // No record, or a record of a full archive, means no other archive is fetched.
        if (record && !record->full) {
            core::emit(args.on_message, "O servidor não lê partes de arquivos: os arquivos compactados de " +
                                            from.describe() + " são copiados para achar a cadeia de " +
                                            chosen->name + ".");
            std::vector<const StoredBackup*> candidates;
            std::int64_t bytes = 0;
            for (const StoredBackup* b : unknown_others) {
                // Archives whose chain is unknown always come; known ones only when in the
                // record's chain and earlier in it.
                if (b->chain_unknown || (b->chain->chain_id == record->chain_id && b->chain->sequence < record->sequence)) {
                    candidates.push_back(b);
                    bytes += b->size.value_or(0);
                }
            }
            fetcher.count(bytes, static_cast<std::int64_t>(candidates.size()));
            for (const StoredBackup* b : candidates) fetcher.copy_archive(*b);
        }
    }
    // The backup's path is the copy of the chosen backup, whether a single archive or the root of
    // a folder backup.
    fetched.set_backup(fetched.folder() / platform::path_from_utf8(chosen->name));
    return fetched;
}

}  // namespace tavorel::backup_engine
