#pragma once

#include <filesystem>

#include "backup_app/platform/native_file.h"

// A lock that processes agree on through a file: at most one holder at a time, whether the others
// are other processes or other holders in this one, and the system drops it when the holder's
// process ends, however it ends (a killed process never leaves it taken). POSIX: an flock on a
// descriptor of the file, which belongs to that open file. Windows: LockFileEx on a handle of it.
// The file stays in place after the lock is released: removing it would let a later holder lock a
// new file while an earlier one still holds the old. Failures come back as the codes of
// system_errors.h (0 is success); no function here throws.
namespace tavorel::platform {

class FileLock {
  public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the file at `path`, created when missing, and takes its lock without waiting. `taken`
    // tells whether it was; when another holder has it, the answer is 0 with `taken` false. No
    // lock is held after any failure.
    int try_lock(const std::filesystem::path& path, bool& taken) noexcept;

    bool held() const noexcept;
    void release() noexcept;

  private:
    NativeFile file_;
};

}  // namespace tavorel::platform
