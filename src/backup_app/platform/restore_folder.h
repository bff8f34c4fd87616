#pragma once

#include <cstdint>
#include <filesystem>

#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/native_file.h"

// The folder operations of a restore. Someone who can write into the destination while a restore
// runs must not be able to make it write anywhere else: folders are entered one name at a time,
// never through a link or a reparse point, and files are created, renamed and removed inside an
// open folder, never through a path that is looked up again.
//
// Names are single path components in the system's own form. Error codes are those of
// system_errors.h; 0 means success. Nothing here throws.
namespace tavorel::platform {

// An open folder of a restore's destination. Not copyable; movable. On Windows an open folder
// cannot be renamed or removed; elsewhere it stays the same folder whatever happens to its name.
class RestoreFolder {
  public:
    RestoreFolder() = default;
    ~RestoreFolder();
    RestoreFolder(RestoreFolder&& other) noexcept;
    RestoreFolder& operator=(RestoreFolder&& other) noexcept;
    RestoreFolder(const RestoreFolder&) = delete;
    RestoreFolder& operator=(const RestoreFolder&) = delete;

    // Opens the existing folder `path` (the form handed to the system; links on the way to it are
    // followed, as the user chose that place). On failure `error` is set and the result is closed.
    static RestoreFolder open(const std::filesystem::path& path, int& error) noexcept;

    bool is_open() const noexcept;
    // Where the folder was when it was opened, for messages.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Opens the folder `name` of this one, creating it first when it is missing and `create` is
    // true. A link, a reparse point or anything but a folder under that name is refused with the
    // system's "not a folder" code (ENOTDIR; ERROR_DIRECTORY). `creating` tells whether the
    // failure came from creating the folder.
    RestoreFolder open_child(const std::filesystem::path& name, bool create, int& error,
                             bool& creating) const noexcept;

    // Whether `child`, opened from this folder as `name`, still stands under that name here.
    bool holds(const std::filesystem::path& name, const RestoreFolder& child) const noexcept;

    // What stands under `name` here, links not followed.
    int kind_of(const std::filesystem::path& name, EntryKind& kind) const noexcept;

    // Creates the new file `name` here, open for writing. Anything under that name, a link
    // included, is left alone and gives the "name taken" code.
    NativeFile create_file(const std::filesystem::path& name, int& error) const noexcept;

    // Gives the file `temp` of this folder, open as `file` and complete, the name `name` here, and
    // closes it; the file is closed either way. With `replace` a file or link under `name` is
    // replaced; without it nothing is, even when the name is taken while this runs, and the "name
    // taken" code comes back. A folder under `name` is never replaced. On failure the file keeps
    // the name `temp`.
    int commit(NativeFile& file, const std::filesystem::path& temp, const std::filesystem::path& name,
               bool replace) const noexcept;

    // Removes the file `temp` of this folder, closing `file` first when it is still open.
    void discard(NativeFile& file, const std::filesystem::path& temp) const noexcept;

  private:
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(static_cast<long long>(-1));
#else
    int fd_ = -1;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
#endif
};

}  // namespace tavorel::platform
