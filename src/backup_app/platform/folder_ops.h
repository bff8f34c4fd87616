#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "backup_app/platform/native_file.h"

// Folders and entries by path. Paths are handed to the system as given; on Windows callers pass
// the extended-length form where paths may be long, and nothing here sends a path through
// std::filesystem operations. Links are never followed unless a function says so: on Windows
// every symbolic link and junction (mount-point reparse point) counts as a link.
// Failures come back as the codes of system_errors.h (0 is success); no function here throws.
namespace tavorel::platform {

enum class EntryKind { file, folder, link, other };

struct EntryInfo {
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    NativeTimes times;
};

struct FolderEntry {
    std::filesystem::path name;  // the entry's name alone
    EntryKind kind = EntryKind::other;
    // Nonzero when the entry's kind could not be read (`kind` is then `other`). Entries that
    // vanished while being listed are left out instead.
    int error = 0;
};

// One level of `folder`, without "." and "..", in the order the system lists it, without
// following links. A failure part way leaves what was read in `entries` and returns the error.
int list_folder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries);

// Reads one entry; `follow_links` reads what a link points to instead of the link.
int stat_entry(const std::filesystem::path& path, bool follow_links, EntryInfo& info);

// Reads entries folder after folder by name. On POSIX the folder stays open between calls, so the
// system does not walk its whole path again for each entry of it; elsewhere each entry is read
// by its full path. Not copyable; one thread at a time.
class EntryLookup {
  public:
    EntryLookup() = default;
    ~EntryLookup();
    EntryLookup(const EntryLookup&) = delete;
    EntryLookup& operator=(const EntryLookup&) = delete;

    // The same as stat_entry(folder / name, follow_links, info); `name` is one entry's name.
    int stat(const std::filesystem::path& folder, const std::filesystem::path& name, bool follow_links,
             EntryInfo& info);

  private:
    std::filesystem::path folder_;
    bool have_folder_ = false;
    int folder_fd_ = -1;  // POSIX: `folder_` open for lookups, or -1 to read by full path
};

// Sets the access and modification times of the file (following links).
int set_times(const std::filesystem::path& path, const NativeTimes& times);

// Creates one folder; "name taken" when anything exists under the name.
int create_folder(const std::filesystem::path& path);
// Creates the folder and every missing parent; an existing folder is no error.
int create_folders(const std::filesystem::path& path);

// Removes a file or a link (never what it points to).
int remove_file(const std::filesystem::path& path);
// Removes an empty folder, or a link or junction that stands where a folder was expected.
int remove_folder(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing exists under `to` ("name taken" otherwise), never
// replacing anything even when another process creates `to` at the same moment. On file systems
// that offer neither a no-replace rename nor hard links (FUSE mounts such as sshfs) this becomes a
// checked rename: the name is checked free and renamed to while the folder is locked against the
// same step of other runs of this computer; a writer elsewhere that takes the name in that instant
// can still be replaced, which the caller sees by checking what stands under `to` afterwards.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, bool is_folder);

// Flushes the entries of `folder` (creations, renames) to disk where the system needs it. A file
// system that cannot sync folders at all counts as success; any other failure is returned.
int flush_folder_entry(const std::filesystem::path& folder) noexcept;

// The longest entry name `folder`'s file system takes, in the units of path::native() (bytes on
// POSIX systems, UTF-16 units on Windows); 255 when the system does not say.
std::size_t max_name_length(const std::filesystem::path& folder) noexcept;

// Removes `path` with everything below it as far as it can, deepest entries first; each failure is
// ignored. Links and junctions inside the tree, or standing at `path` itself, are removed as links
// and whatever they point to is never emptied, even when one is swapped in while the removal runs.
void remove_tree(const std::filesystem::path& path) noexcept;

namespace _testing {
// Makes the no-replace rename and hard links answer "not supported", as on a FUSE mount that has
// neither, so that the checked rename runs.
extern bool without_no_replace_rename;
// Called in the checked rename between the check that `to` is free and the rename itself.
extern std::function<void(const std::filesystem::path& to)> before_checked_rename;
// When nonzero, the folder sync of flush_folder_entry answers with this code instead of the system.
extern int folder_flush_error;
}  // namespace _testing

}  // namespace tavorel::platform
