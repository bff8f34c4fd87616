/*
 * Implements FileLock on both platforms: try_lock opens or creates the file, tries an exclusive
 * lock without waiting, and keeps the open file in file_ only on success, so held() and release()
 * depend on nothing else.
 */
#include "backup_app/platform/file_lock.h"

#include <cerrno>

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;

bool FileLock::held() const noexcept {
    return file_.is_open();
}

// Closing the handle or descriptor drops the lock with it.
void FileLock::release() noexcept {
    (void)file_.close();
}

#ifdef _WIN32

int FileLock::try_lock(const fs::path& path, bool& taken) noexcept {
    // Releasing first means a refused or failed attempt leaves nothing held, even if a lock was
    // held before.
    release();
    taken = false;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(::GetLastError());
    // Adopted at once, so every early return closes the handle.
    NativeFile file = NativeFile::adopt(h);
    OVERLAPPED at{};
    // Every holder locks the same single byte at offset 0, which serves as the whole-file lock.
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        // A lock violation means another holder has it: success with taken false.
        return error == ERROR_LOCK_VIOLATION ? 0 : static_cast<int>(error);
    }
    file_ = std::move(file);
    taken = true;
    return 0;
}

#else

int FileLock::try_lock(const fs::path& path, bool& taken) noexcept {
    release();
    taken = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // An existing lock file that this user may not write still takes the lock: flock needs no
    // write access.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    NativeFile file = NativeFile::adopt(fd);
    // Interrupted calls retry; EWOULDBLOCK means another holder has it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return errno;
    }
    file_ = std::move(file);
    taken = true;
    return 0;
}

#endif

}  // namespace tavorel::platform
