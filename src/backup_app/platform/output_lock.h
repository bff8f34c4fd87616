#pragma once

#include <filesystem>

#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/native_file.h"

// The lock that tells a live run's output from the leftover of a run that was killed: the writer
// holds it for as long as the output exists under its working name, and the system drops it when
// the process ends, however it ends. POSIX: an flock on a descriptor of the entry. Windows: a
// handle opened without FILE_SHARE_DELETE, so the entry cannot be removed or renamed by others
// while it is held, and no one can open it exclusively; it has delete access itself, for the
// rename of the commit, so every other open of the entry that does not share delete fails too.
// Failures come back as the codes of system_errors.h (0 is success); no function here throws.
namespace tavorel::platform {

class OutputLock {
public:
    OutputLock() = default;
    ~OutputLock();
    OutputLock(OutputLock&& other) noexcept;
    OutputLock& operator=(OutputLock&& other) noexcept;
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    // Takes the lock of the file or folder at `path`, which this process has just created. Another
    // run checking for leftovers may hold it for a moment, so a taken lock is waited for briefly;
    // still taken after that, the answer is an error for which is_held_elsewhere is true. No lock
    // is held after any failure.
    int hold(const std::filesystem::path& path, bool is_folder) noexcept;

    // Takes the lock of an entry found in a destination only when nobody holds it; a link or
    // junction is never taken. `taken` tells whether it was; `info` describes the entry then.
    int try_take(const std::filesystem::path& path, bool& taken, EntryInfo& info) noexcept;

    bool held() const noexcept;

    // Flushes the locked output to disk: the file's data, or every file below the folder.
    int flush_to_disk(bool is_folder) noexcept;

    // Renames the locked entry to `to` without replacing anything (rename_no_replace), keeping the
    // lock all the while: on Windows the rename goes through the locked handle itself.
    int rename_to(const std::filesystem::path& to) noexcept;

    // True when the entry under `path` is the locked one (and not something that took its name).
    bool is_at(const std::filesystem::path& path) const noexcept;

    void release() noexcept;

private:
    NativeFile file_;
    std::filesystem::path path_;
    bool is_folder_ = false;
};

// True for the error of `hold` when another process kept the lock for longer than the wait.
bool is_held_elsewhere(int error) noexcept;

// True where a held lock stops its own process from removing the entry by its path (Windows), so
// that the lock must be released first.
bool lock_blocks_rename_and_removal() noexcept;

// The number of this process, as the working names carry it.
long current_process_id() noexcept;
// False only when no process `pid` exists (one this process may not signal still counts as alive).
bool process_alive(long pid) noexcept;

}  // namespace tavorel::platform
