/*
 * Keeps backups in a folder of this computer: listing, storing, reading and removing them. Listing
 * reads one level of the folder and keeps entries that carry the backup prefix. It follows links
 * to tell a file from a folder and to take size and time, pairs each output with its checksum file
 * through group_items, then reads chains and encryption for zip archives and sorts newest first.
 * Storing copies a file or tree into a PartialOutput and commits it. Reading hands out a
 * LocalStream that keeps its own offset, and folder_files walks a stored folder with list_tree.
 */
#include "backup_app/destination/local_destination.h"

#include <algorithm>
#include <system_error>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/core/partial_output.h"
#include "backup_app/destination/archive_facts.h"
#include "backup_app/destination/backup_names.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::destination {

namespace {

using core::_long;

// One listed entry before pairing; size and time stay empty when the entry's target could not be
// examined, and size also stays empty for folders.
struct Item {
    std::string name;
    BackupKind kind = BackupKind::archive;
    std::optional<std::int64_t> size;
    std::optional<double> time;
};

// Pairs each output with its checksum file; a checksum file left without its archive stands alone,
// after the outputs.
std::vector<StoredBackup> group_items(const std::vector<Item>& items) {
    std::vector<StoredBackup> backups;
    // Marks items already placed, so a checksum file joins at most one output and the second loop
    // finds only leftovers. Example: a.zip, a.zip plus the suffix, and b.zip plus the suffix give
    // a.zip with has_checksum, then b.zip's checksum file as checksum_only.
    std::vector<bool> taken(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].name.ends_with(CHECKSUM_SUFFIX)) continue;
        StoredBackup b{.name = items[i].name, .kind = items[i].kind, .size = items[i].size, .time = items[i].time};
        taken[i] = true;
        const std::string checksum_name = items[i].name + std::string(CHECKSUM_SUFFIX);
        for (std::size_t j = 0; j < items.size(); ++j) {
            if (!taken[j] && items[j].name == checksum_name) {
                b.has_checksum = true;
                taken[j] = true;
                break;
            }
        }
        backups.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (taken[i]) continue;
        backups.push_back({.name = items[i].name, .kind = items[i].kind, .size = items[i].size,
                           .time = items[i].time, .checksum_only = true});
    }
    return backups;
}

class LocalStream : public ByteStream {
public:
    LocalStream(core::File file, std::uint64_t offset) : file_(std::move(file)), offset_(offset) {}

    // Reads at the stored offset rather than at any position of the file itself, and moves the
    // offset on by the count read_at reports, so successive reads continue where the last one
    // stopped.
    std::size_t read(void* buffer, std::size_t size) override {
        std::size_t done = 0;
        if (int error = file_.native().read_at(buffer, size, offset_, done))
            throw core::FileSystemError(error, platform::utf8_text(file_.path()));
        offset_ += done;
        return done;
    }

private:
    core::File file_;
    std::uint64_t offset_;
};

// Copies the tree below `from` into the new folder `to`; links are copied as what they point to.
// Each entry's place below `to` is built from the names walked, never by taking the walked path
// apart again: the walk hands back paths in the form it was given, which on Windows need not match
// another spelling of the same folder.
void copy_tree(const fs::path& from, const fs::path& to, const core::CancelEvent& cancel_event) {
    std::error_code ec;
    fs::directory_iterator it(_long(from), ec);
    if (ec) throw core::FileSystemError(ec.value(), platform::utf8_text(from));
    // Errors from increment land in ec and are checked after the loop, so a walk broken midway
    // still fails the copy.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Checked once per entry, so a cancelled copy stops between entries and leaves what was
        // copied so far under `to`.
        cancel_event.throw_if_set("Cancelado.");
        const fs::path name = it->path().filename();
        // is_directory follows links, so a link to a folder still gets an empty folder of its own
        // at to/name.
        if (it->is_directory(ec)) {
            core::_makedirs_long(to / name);
            // A link to a folder is not walked into, which could lead back up the tree.
            if (!it->is_symlink(ec)) copy_tree(from / name, to / name, cancel_event);
        } else {
            core::_copy_file_long(it->path(), to / name, cancel_event);
        }
    }
    if (ec) throw core::FileSystemError(ec.value(), platform::utf8_text(from));
}

// Any error, such as a path that does not exist yet, counts as two different places.
bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(_long(a), _long(b), ec);
    return !ec && same;
}

}  // namespace

// Made absolute once, so a later change of the working directory does not move the destination.
LocalDestination::LocalDestination(fs::path folder) : folder_(core::_absolute(folder)) {}

std::string LocalDestination::describe() const { return platform::utf8_text(folder_); }

fs::path LocalDestination::path_of(const std::string& name) const { return folder_ / platform::path_from_utf8(name); }

std::vector<StoredBackup> LocalDestination::list_backups(const ListBackupsArgs& args) const {
    std::error_code ec;
    // A missing folder, or one whose existence cannot be checked, lists as no backups instead of
    // failing.
    if (!fs::exists(folder_, ec)) return {};

    const fs::path folder = _long(folder_);
    std::vector<platform::FolderEntry> entries;
    if (int error = platform::list_folder(folder, entries))
        throw core::FileSystemError(error, platform::utf8_text(folder_));
    std::vector<Item> items;
    for (const platform::FolderEntry& entry : entries) {
        const std::string name = platform::utf8_text(entry.name);
        if (!is_own_backup_name(name, args.backup_prefix)) continue;
        // Entries the listing itself could not read are skipped without an error.
        if (entry.error != 0) continue;
        // Joined from the native strings rather than with operator/, keeping the long form that
        // list_folder was given.
        const fs::path system_path(folder.native() + fs::path::value_type(fs::path::preferred_separator) +
                                   entry.name.native());
        platform::EntryInfo target;
        // Follows links, so a link's size and time come from what it points to.
        const bool have_target = platform::stat_entry(system_path, /*follow_links=*/true, target) == 0;
        platform::EntryKind kind = entry.kind;
        if (kind == platform::EntryKind::link) {
            if (!have_target || !(target.kind == platform::EntryKind::file || target.kind == platform::EntryKind::folder))
                continue;
            kind = target.kind;
        } else if (kind != platform::EntryKind::file && kind != platform::EntryKind::folder) {
            continue;
        }
        Item item{.name = name, .kind = kind == platform::EntryKind::folder ? BackupKind::folder : BackupKind::archive};
        // Without target information a file keeps no time and sorts as the oldest.
        if (have_target) {
            item.time = core::ns_to_seconds(target.times.modify_ns);
            if (kind == platform::EntryKind::file) item.size = static_cast<std::int64_t>(target.size);
        }
        items.push_back(std::move(item));
    }

    std::vector<StoredBackup> backups = group_items(items);
    for (StoredBackup& b : backups) {
        // Only zip archives that are real outputs get chain and encryption reads; folders are
        // marked unencrypted whenever encryption was asked for.
        if (b.checksum_only || b.kind != BackupKind::archive || !b.name.ends_with(".zip")) {
            if (args.read_encryption && b.kind == BackupKind::folder) b.encrypted = false;
            continue;
        }
        // The chain record is read using the archive's size, so an archive whose size is unknown
        // gets none. A failed read leaves the field as it was, so one unreadable archive does not
        // fail the whole listing.
        if (args.read_chains && b.size) {
            try {
                b.chain = read_stored_chain_record(*this, b.name, static_cast<std::uint64_t>(*b.size));
            } catch (...) {
            }
        }
        if (args.read_encryption) {
            try {
                b.encrypted = read_stored_encryption(*this, b.name);
            } catch (...) {
            }
        }
    }
    // Newest first; a time that cannot be read counts as the oldest, and equal times keep the
    // listing's order.
    std::stable_sort(backups.begin(), backups.end(), [](const StoredBackup& a, const StoredBackup& b) {
        return a.time.value_or(0.0) > b.time.value_or(0.0);
    });
    return backups;
}

StoreResult LocalDestination::store(const StoreArgs& args) {
    const fs::path output = core::_absolute(args.output);
    // Without a given name the output keeps its own file name.
    const std::string name = args.name.empty() ? platform::utf8_text(output.filename()) : args.name;
    const fs::path final_path = path_of(name);
    std::error_code ec;
    const bool is_folder = fs::is_directory(_long(output), ec);

    // When the output already sits at its final place under its final name, nothing is copied, but
    // the checksum step below still runs.
    if (!same_place(output, final_path)) {
        // is_symlink also catches a dangling link, which exists reports as missing because it
        // follows the link.
        if (fs::exists(_long(final_path), ec) || fs::is_symlink(_long(final_path), ec))
            throw core::FileSystemError(platform::already_exists_code(), platform::utf8_text(final_path));
        using core::PartialOutput;
        PartialOutput partial(is_folder ? PartialOutput::Kind::folder : PartialOutput::Kind::file, final_path);
        if (is_folder) {
            copy_tree(output, partial.path(), args.cancel_event);
        } else {
            core::_copy_file_long(output, partial.path(), args.cancel_event);
            partial.lock_file();
        }
        // A name taken meanwhile sends the copy to a numbered name, which is no backup of ours.
        const fs::path stored = partial.commit();
        // Example: if another entry took the final name during the copy, commit returns a numbered
        // path; that copy is deleted and the store fails as if the name had existed from the
        // start.
        if (stored != final_path) {
            core::_delete_tree_or_file(stored);
            throw core::FileSystemError(platform::already_exists_code(), platform::utf8_text(final_path));
        }
    }
    // The checksum file is expected beside the output, under the output's path plus the suffix,
    // and goes through the same store steps under the backup's name plus the suffix.
    if (args.with_checksum) store({.output = fs::path(output.native() + fs::path(std::string(CHECKSUM_SUFFIX)).native()),
                                   .name = name + std::string(CHECKSUM_SUFFIX),
                                   .cancel_event = args.cancel_event});
    return {.location = platform::utf8_text(final_path)};
}

// No existence check here; a missing name fails inside _open_long.
std::unique_ptr<ByteStream> LocalDestination::read(const std::string& name, std::uint64_t offset) const {
    return std::make_unique<LocalStream>(core::_open_long(path_of(name), core::OpenMode::read_bytes),
                                         offset);
}

namespace {

// The entries below `folder`, parents first, with their places below the walk's start built from
// the names walked (see copy_tree).
void list_tree(const fs::path& folder, const std::string& prefix, std::vector<StoredFile>& files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw core::FileSystemError(ec.value(), platform::utf8_text(folder));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Relative paths always use "/" between levels, whatever the platform's separator.
        const std::string relative = prefix + platform::utf8_text(it->path().filename());
        StoredFile file{.path = relative};
        file.folder = it->is_directory(ec);
        if (!file.folder) {
            const auto size = it->file_size(ec);
            if (ec) throw core::FileSystemError(ec.value(), platform::utf8_text(it->path()));
            file.size = static_cast<std::int64_t>(size);
        }
        files.push_back(std::move(file));
        // files.back() is used because `file` was moved into the vector; links to folders are
        // listed but not walked into.
        if (files.back().folder && !it->is_symlink(ec)) list_tree(it->path(), relative + "/", files);
    }
    if (ec) throw core::FileSystemError(ec.value(), platform::utf8_text(folder));
}

}  // namespace

std::vector<StoredFile> LocalDestination::folder_files(const std::string& name) const {
    std::vector<StoredFile> files;
    // The walk starts at the long form of the path, so the paths it hands back keep that form.
    list_tree(_long(path_of(name)), "", files);
    return files;
}

bool LocalDestination::remove(const StoredBackup& backup) {
    try {
        // The return value reflects only the main entry; the checksum file's deletion result is
        // not used.
        const bool removed = core::_delete_tree_or_file(path_of(backup.name));
        if (backup.has_checksum) core::_delete_tree_or_file(path_of(backup.name + std::string(CHECKSUM_SUFFIX)));
        return removed;
    } catch (...) {
        return false;
    }
}

}  // namespace tavorel::destination
