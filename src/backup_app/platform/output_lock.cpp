/*
 * Implements OutputLock on both systems: on POSIX an exclusive non-blocking flock on a descriptor
 * of the entry, on Windows a handle opened without delete sharing. hold locks an entry this
 * process has just created and retries through with_wait while another run's check briefly holds
 * it. try_take locks an entry found in a destination only when it is free, and reports its kind,
 * size and times. Once a lock is held, flush_to_disk, rename_to and is_at act through the held
 * handle. path_ records the current name; rename_to updates it, and the Windows flush builds child
 * paths from it.
 */
#include "backup_app/platform/output_lock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace {

// A run checking for leftovers holds a lock for a few system calls; this is far longer.
constexpr auto HOLD_WAIT = std::chrono::seconds(2);
// At 5 ms per step, the 2 second wait allows roughly 400 attempts.
constexpr auto HOLD_RETRY_STEP = std::chrono::milliseconds(5);

// Calls `attempt` until it gives anything but "held elsewhere", or the wait is over.
template <typename Attempt>
int with_wait(Attempt attempt) {
    // The deadline is fixed once, on the steady clock, so changes to the wall clock neither
    // stretch nor cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + HOLD_WAIT;
    for (;;) {
        const int error = attempt();
        // The deadline is checked only after an attempt, so at least one attempt always runs, and
        // the code returned is always that of the latest attempt.
        if (!is_held_elsewhere(error) || std::chrono::steady_clock::now() >= deadline)
            return error;
        std::this_thread::sleep_for(HOLD_RETRY_STEP);
    }
}

}  // namespace

OutputLock::~OutputLock() = default;
OutputLock::OutputLock(OutputLock&& other) noexcept = default;
OutputLock& OutputLock::operator=(OutputLock&& other) noexcept = default;

bool OutputLock::held() const noexcept { return file_.is_open(); }

// Closing the handle is what drops the lock. The close result is dropped because release is
// noexcept and runs before every new take.
void OutputLock::release() noexcept { (void)file_.close(); }

#ifdef _WIN32

namespace {

int last_error() { return static_cast<int>(::GetLastError()); }

// Every file below the folder open as `folder` (at `path`) reaches the disk; Windows has no call
// that flushes a whole tree. The folder is listed through its handle: the lock's handle has delete
// access without sharing it, so a second open of the locked folder, a listing's included, fails.
int flush_files_below(HANDLE folder, const std::wstring& path) {
    // On the heap: one buffer per level of a tree of any depth.
    std::vector<LONGLONG> buffer_space(8 * 1024);
    // 8 * 1024 LONGLONGs make 65536 bytes, and the 8-byte element type keeps the records aligned
    // for FILE_ID_BOTH_DIR_INFO.
    void* const buffer = buffer_space.data();
    const DWORD buffer_size = static_cast<DWORD>(buffer_space.size() * sizeof(LONGLONG));
    int first_error = 0;
    // The first call uses the restart class, so the listing starts at the folder's first entry.
    // Each later call continues from where the previous buffer ended.
    for (auto info_class = FileIdBothDirectoryRestartInfo;; info_class = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(folder, info_class, buffer, buffer_size)) {
            const int error = last_error();
            // ERROR_NO_MORE_FILES is the normal end of the listing. Any other failure is reported
            // only if no earlier entry already failed.
            if (error != ERROR_NO_MORE_FILES && first_error == 0)
                first_error = error;
            return first_error;
        }
        // Records are chained by NextEntryOffset, and 0 marks the last one in this buffer.
        for (auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);;) {
            // FileNameLength counts bytes and the name has no terminator, so the length in
            // characters is bytes / sizeof(wchar_t).
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            const DWORD attributes = entry->FileAttributes;
            int error = 0;
            // Links are never followed: what they point to is no part of the output.
            if (name != L"." && name != L".." && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                const std::wstring child = path + L"\\" + name;
                const bool is_dir = attributes & FILE_ATTRIBUTE_DIRECTORY;
                // Files are opened for writing because FlushFileBuffers needs write access.
                // Folders are only read, to be listed in turn. Sharing everything keeps these
                // opens from clashing with other users of the files.
                HANDLE h = ::CreateFileW(
                    child.c_str(), is_dir ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
                if (h == INVALID_HANDLE_VALUE) {
                    error = last_error();
                } else {
                    // Recursion depth equals the depth of the tree, with one 64 KiB heap buffer
                    // live per level.
                    error = is_dir ? flush_files_below(h, child)
                                   : (::FlushFileBuffers(h) ? 0 : last_error());
                    ::CloseHandle(h);
                }
            }
            // Skipped entries leave error at 0, so only the first real failure is kept.
            if (first_error == 0)
                first_error = error;
            if (entry->NextEntryOffset == 0)
                break;
            entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(
                reinterpret_cast<unsigned char*>(entry) + entry->NextEntryOffset);
        }
    }
}

}  // namespace

int OutputLock::hold(const fs::path& path, bool is_folder) noexcept {
    // Releasing first means a failed hold leaves no lock at all, not the previous one.
    release();
    // Without delete sharing: while this handle is open nobody removes or renames the entry, and
    // an exclusive open (the stale check of another run) fails with a sharing violation. DELETE
    // access lets the commit rename the entry through this handle.
    const DWORD access = (is_folder ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE) | DELETE;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Only sharing or lock violations are retried. These are what an exclusive try_take of another
    // run causes while it holds the entry.
    const int error = with_wait([&] {
        h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr);
        return h == INVALID_HANDLE_VALUE ? last_error() : 0;
    });
    if (error != 0)
        return error;
    // The handle is adopted only on success, so path_ and is_folder_ never describe an entry that
    // is not held.
    file_ = NativeFile::adopt(h);
    path_ = path;
    is_folder_ = is_folder;
    return 0;
}

int OutputLock::try_take(const fs::path& path, bool& taken, EntryInfo& info) noexcept {
    release();
    taken = false;
    // Share mode 0 makes this open exclusive: it fails with a sharing violation while any other
    // handle, such as a live run's hold, is open.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = last_error();
        // A sharing violation means another process holds the entry. That is success with taken
        // left false, and info is not filled.
        return error == ERROR_SHARING_VIOLATION ? 0 : error;
    }
    // The handle is adopted before the queries, so every early return below closes it.
    NativeFile file = NativeFile::adopt(h);
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(h, &data)) return last_error();
    // A link or junction is reported but never taken; the local handle closes on return.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        info.kind = EntryKind::link;
        return 0;
    }
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::file;
    // The size joins two 32-bit halves: high 1 and low 5 give 4294967301.
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    NativeTimes times;
    (void)file.times(times);
    info.times = times;
    file_ = std::move(file);
    path_ = path;
    taken = true;
    return 0;
}

int OutputLock::flush_to_disk(bool is_folder) noexcept {
    if (!file_.is_open()) return ERROR_INVALID_HANDLE;
    if (!is_folder) return file_.flush_to_disk();
    try {
        // Allocating child path strings and listing buffers can throw, which is why the call is
        // wrapped for this noexcept function.
        return flush_files_below(file_.handle(), path_.native());
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int OutputLock::rename_to(const fs::path& to) noexcept {
    if (!file_.is_open())
        return ERROR_INVALID_HANDLE;
    const std::wstring& name = to.native();
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    try {
        // The name's bytes follow the structure's trailing name field. FileNameLength, not a
        // terminator, bounds the name.
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        // With FALSE, the rename fails if anything already stands under `to`.
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(info->FileName, name.data(), bytes);
        if (!::SetFileInformationByHandle(file_.handle(), FileRenameInfo, info,
                                          static_cast<DWORD>(buffer.size())))
            return last_error();
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // path_ changes only after a successful rename, so a later folder flush lists the entry under
    // its new name.
    path_ = to;
    return 0;
}

bool OutputLock::is_at(const fs::path& path) const noexcept {
    if (!file_.is_open())
        return false;
    // Only attributes are read and every kind of sharing is granted, so this open does not
    // conflict with the held handle.
    HANDLE h = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    // The volume serial number together with the file index identifies one file, so equal values
    // mean both handles reach the same entry.
    const bool same = ::GetFileInformationByHandle(file_.handle(), &held) &&
                      ::GetFileInformationByHandle(h, &named) &&
                      held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                      held.nFileIndexHigh == named.nFileIndexHigh &&
                      held.nFileIndexLow == named.nFileIndexLow;
    ::CloseHandle(h);
    return same;
}

bool is_held_elsewhere(int error) noexcept {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A held handle without delete sharing also blocks this process's own remove or rename by path.
bool lock_blocks_rename_and_removal() noexcept { return true; }

long current_process_id() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

bool process_alive(long pid) noexcept {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Access denied means a process with that number exists but cannot be opened, so it counts as
    // alive.
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // A process that exited with the code STILL_ACTIVE also counts as alive here.
    const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return alive;
}

#else

namespace {

// A single non-blocking try. Any failure, interruption included, counts as not taken for try_take.
bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

int lock_error(int fd) {
    // Interrupted calls are retried. EWOULDBLOCK comes back when another descriptor holds the
    // lock.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// For example, 3 s and 5 ns give 3000000005.
std::int64_t to_ns(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

}  // namespace

int OutputLock::hold(const fs::path& path, bool is_folder) noexcept {
    release();
    // Read access is enough for flock. O_DIRECTORY makes a folder open fail on anything else.
    // O_CLOEXEC keeps child processes from inheriting the descriptor and, with it, the lock.
    const int fd = ::open(path.c_str(), O_RDONLY | (is_folder ? O_DIRECTORY : 0) | O_CLOEXEC);
    if (fd < 0) return errno;
    // Adopting before locking closes the descriptor on a lock failure, so no lock is left behind.
    NativeFile file = NativeFile::adopt(fd);
    if (int error = with_wait([&] { return lock_error(fd); }))
        return error;
    file_ = std::move(file);
    path_ = path;
    is_folder_ = is_folder;
    return 0;
}

int OutputLock::try_take(const fs::path& path, bool& taken, EntryInfo& info) noexcept {
    release();
    taken = false;
    // O_NOFOLLOW makes the open of a link fail. O_NONBLOCK keeps the open of a FIFO from waiting
    // for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    NativeFile file = NativeFile::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    info.kind = S_ISDIR(st.st_mode) ? EntryKind::folder : S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.times = {to_ns(st.st_atim), to_ns(st.st_mtim)};
    // info is filled before locking, so it describes the entry even when another process holds it
    // and taken stays false.
    if (info.kind == EntryKind::other || !lock_now(fd)) return 0;
    file_ = std::move(file);
    path_ = path;
    taken = true;
    return 0;
}

int OutputLock::flush_to_disk(bool is_folder) noexcept {
    if (!file_.is_open()) return EBADF;
    // One flush for the archive's data, or one for the whole file system a folder tree lives on.
    const int rc = is_folder ? ::syncfs(file_.handle()) : ::fdatasync(file_.handle());
    return rc == 0 ? 0 : errno;
}

// The descriptor, and with it the lock, follows the entry through the rename.
int OutputLock::rename_to(const fs::path& to) noexcept {
    if (!file_.is_open())
        return EBADF;
    // path_ is still the old name here, and is_folder_ is the kind given to hold.
    if (int error = rename_no_replace(path_, to, is_folder_))
        return error;
    path_ = to;
    return 0;
}

// lstat compares whatever now stands under the name, even a link, not the entry it points to.
bool OutputLock::is_at(const fs::path& path) const noexcept {
    struct stat held {
    }, named{};
    if (!file_.is_open() || ::fstat(file_.handle(), &held) != 0 ||
        ::lstat(path.c_str(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool is_held_elsewhere(int error) noexcept {
    // A non-blocking flock reports a lock held elsewhere as EWOULDBLOCK.
    return error == EWOULDBLOCK;
}

// flock is advisory: it stops neither rename nor unlink, so removal need not wait for release.
bool lock_blocks_rename_and_removal() noexcept { return false; }

long current_process_id() noexcept { return static_cast<long>(::getpid()); }

// Signal 0 only checks existence. EPERM means the process exists but belongs to someone else.
bool process_alive(long pid) noexcept { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

#endif

}  // namespace tavorel::platform
