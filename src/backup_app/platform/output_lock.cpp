#include "backup_app/platform/output_lock.h"

#include <cerrno>
#include <utility>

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

OutputLock::~OutputLock() = default;
OutputLock::OutputLock(OutputLock&& other) noexcept = default;
OutputLock& OutputLock::operator=(OutputLock&& other) noexcept = default;

bool OutputLock::held() const noexcept { return file_.is_open(); }

void OutputLock::release() noexcept { (void)file_.close(); }

#ifdef _WIN32

namespace {

int last_error() { return static_cast<int>(::GetLastError()); }

// Every file below `folder` reaches the disk; Windows has no call that flushes a whole tree.
int flush_files_below(const fs::path& folder) {
    std::vector<FolderEntry> entries;
    int first_error = list_folder(folder, entries);
    for (const FolderEntry& entry : entries) {
        const fs::path child = fs::path(folder.native() + L"\\" + entry.name.native());
        int error = 0;
        if (entry.kind == EntryKind::folder) {
            error = flush_files_below(child);
        } else if (entry.kind == EntryKind::file) {
            HANDLE h = ::CreateFileW(child.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                error = last_error();
            } else {
                if (!::FlushFileBuffers(h)) error = last_error();
                ::CloseHandle(h);
            }
        }
        if (first_error == 0) first_error = error;
    }
    return first_error;
}

}  // namespace

int OutputLock::hold(const fs::path& path, bool is_folder) noexcept {
    release();
    // Without delete sharing: while this handle is open nobody removes or renames the entry, and
    // an exclusive open (the stale check of another run) fails with a sharing violation.
    const DWORD access = is_folder ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    file_ = NativeFile::adopt(h);
    path_ = path;
    return 0;
}

int OutputLock::try_take(const fs::path& path, bool& taken, EntryInfo& info) noexcept {
    release();
    taken = false;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = last_error();
        return error == ERROR_SHARING_VIOLATION ? 0 : error;
    }
    NativeFile file = NativeFile::adopt(h);
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(h, &data)) return last_error();
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        info.kind = EntryKind::link;
        return 0;
    }
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::file;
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
        return flush_files_below(path_);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool lock_blocks_rename_and_removal() noexcept { return true; }

long current_process_id() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

bool process_alive(long pid) noexcept {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return alive;
}

#else

namespace {

bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::int64_t to_ns(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

}  // namespace

int OutputLock::hold(const fs::path& path, bool is_folder) noexcept {
    release();
    const int fd = ::open(path.c_str(), O_RDONLY | (is_folder ? O_DIRECTORY : 0) | O_CLOEXEC);
    if (fd < 0) return errno;
    file_ = NativeFile::adopt(fd);
    path_ = path;
    (void)lock_now(fd);
    return 0;
}

int OutputLock::try_take(const fs::path& path, bool& taken, EntryInfo& info) noexcept {
    release();
    taken = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    NativeFile file = NativeFile::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    info.kind = S_ISDIR(st.st_mode) ? EntryKind::folder : S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.times = {to_ns(st.st_atim), to_ns(st.st_mtim)};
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

bool lock_blocks_rename_and_removal() noexcept { return false; }

long current_process_id() noexcept { return static_cast<long>(::getpid()); }

bool process_alive(long pid) noexcept { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

#endif

}  // namespace tavorel::platform
