/*
 * Implements NativeFile for Windows (HANDLE calls) and for POSIX systems (descriptor calls), along
 * with a kernel-side copy and a read-ahead hint. Every operation returns 0 or the system's own
 * error code. The handle belongs to exactly one object: moves leave the source holding the invalid
 * value, and close resets the member before releasing it, so neither the destructor nor a later
 * close can release a handle twice. Positional reads and writes keep the current position: Windows
 * saves and restores the file pointer around each call, while POSIX uses pread and pwrite. File
 * times are converted between Unix nanoseconds and each platform's own units.
 */
#include "backup_app/platform/native_file.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"

#include <algorithm>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace tavorel::platform {

#ifdef _WIN32

namespace {

// FILETIME counts 100 ns steps since 1601-01-01; this many lie between then and the Unix epoch.
constexpr std::int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000LL;

int last_error() { return static_cast<int>(::GetLastError()); }

// Rounds toward negative infinity, whereas C++ division truncates toward zero: floor_div(-150,
// 100) gives q = -1, the remainder -50 is nonzero and the signs differ, so the result is -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Shifts the 1601-based count to the Unix epoch in 100 ns steps, then scales it to nanoseconds, so
// a time before 1970 comes out negative.
std::int64_t filetime_to_unix_ns(std::uint64_t filetime) {
    return (static_cast<std::int64_t>(filetime) - EPOCH_DIFFERENCE_100NS) * 100;
}

// Uses floor_div so that times before 1970 drop their last two digits downward, just as positive
// times do: -150 ns becomes step -2, not -1.
std::uint64_t unix_ns_to_filetime(std::int64_t ns) {
    return static_cast<std::uint64_t>(floor_div(ns, 100) + EPOCH_DIFFERENCE_100NS);
}

}  // namespace

NativeFile::~NativeFile() { (void)close(); }

NativeFile::NativeFile(NativeFile&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

// The self-check matters because close() would otherwise release the very handle that is about to
// be kept.
NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
}

NativeFile NativeFile::open(const std::filesystem::path& path, OpenFor mode, int& error) noexcept {
    DWORD access = GENERIC_READ;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    // Only reads get the sequential-scan hint. Write modes add FILE_SHARE_DELETE so that other
    // handles can rename or remove the file while it is open.
    if (mode != OpenFor::read) {
        // Reading too, so that the data can be flushed and the times read back through this handle.
        access = GENERIC_READ | GENERIC_WRITE;
        share |= FILE_SHARE_DELETE;
        // write_new maps to CREATE_NEW, which fails when the name exists; write_truncate maps to
        // CREATE_ALWAYS.
        disposition = mode == OpenFor::write_new ? CREATE_NEW : CREATE_ALWAYS;
        flags = FILE_ATTRIBUTE_NORMAL;
    }
    HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    // On failure h is INVALID_HANDLE_VALUE, so the returned object reports is_open() as false.
    error = h == INVALID_HANDLE_VALUE ? last_error() : 0;
    return NativeFile(h);
}

bool NativeFile::is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

int NativeFile::read(void* buffer, std::size_t size, std::size_t& done) noexcept {
    DWORD n = 0;
    done = 0;
    // The length is capped at 1 GiB to fit a DWORD, so a larger request returns a short read.
    // ERROR_HANDLE_EOF counts as end of file, with done left at 0.
    if (!::ReadFile(handle_, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) {
        const int error = last_error();
        return error == ERROR_HANDLE_EOF ? 0 : error;
    }
    done = n;
    return 0;
}

int NativeFile::read_at(void* buffer, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept {
    // A read at an offset moves a synchronous handle's position too; it is put back afterwards.
    LARGE_INTEGER zero{}, position{};
    done = 0;
    if (!::SetFilePointerEx(handle_, zero, &position, FILE_CURRENT)) return last_error();
    char* p = static_cast<char*>(buffer);
    int error = 0;
    // Stops early on a zero-byte read or ERROR_HANDLE_EOF, leaving done short without an error.
    // Any other read error is kept and ends the loop.
    while (done < size) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD n = 0;
        if (!::ReadFile(handle_, p + done, static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30)), &n, &at)) {
            const int e = last_error();
            if (e != ERROR_HANDLE_EOF) error = e;
            break;
        }
        if (n == 0) break;
        done += n;
    }
    // A failure to restore the position is reported only when the read itself succeeded, so the
    // first error wins.
    if (!::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) && error == 0) error = last_error();
    return error;
}

int NativeFile::write_all(const void* buffer, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        DWORD n = 0;
        if (!::WriteFile(handle_, p, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr))
            return last_error();
        // A call that succeeds yet writes nothing would loop forever, so it is reported as disk
        // full.
        if (n == 0) return ERROR_DISK_FULL;
        p += n;
        size -= n;
    }
    return 0;
}

int NativeFile::write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) noexcept {
    // A write at an offset moves a synchronous handle's position too; it is put back afterwards.
    LARGE_INTEGER zero{}, position{};
    if (!::SetFilePointerEx(handle_, zero, &position, FILE_CURRENT)) return last_error();
    const char* p = static_cast<const char*>(buffer);
    int error = 0;
    // p, size and offset advance by n even on the failing pass, and the loop ends at the first
    // error.
    while (size > 0 && error == 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        if (!::WriteFile(handle_, p, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, &at))
            error = last_error();
        else if (n == 0)
            error = ERROR_DISK_FULL;
        p += n;
        size -= n;
        offset += n;
    }
    if (!::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) && error == 0) error = last_error();
    return error;
}

int NativeFile::size(std::uint64_t& size) const noexcept {
    LARGE_INTEGER n{};
    if (!::GetFileSizeEx(handle_, &n)) return last_error();
    size = static_cast<std::uint64_t>(n.QuadPart);
    return 0;
}

int NativeFile::truncate(std::uint64_t size) noexcept {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof info)) return last_error();
    return 0;
}

int NativeFile::flush_to_disk() noexcept { return ::FlushFileBuffers(handle_) ? 0 : last_error(); }

int NativeFile::times(NativeTimes& times) const noexcept {
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(handle_, FileBasicInfo, &info, sizeof info)) return last_error();
    times.access_ns = filetime_to_unix_ns(static_cast<std::uint64_t>(info.LastAccessTime.QuadPart));
    times.modify_ns = filetime_to_unix_ns(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart));
    return 0;
}

int NativeFile::set_times(const NativeTimes& times) noexcept {
    FILE_BASIC_INFO info{};  // zero leaves a time as it is
    info.LastAccessTime.QuadPart = static_cast<LONGLONG>(unix_ns_to_filetime(times.access_ns));
    info.LastWriteTime.QuadPart = static_cast<LONGLONG>(unix_ns_to_filetime(times.modify_ns));
    if (!::SetFileInformationByHandle(handle_, FileBasicInfo, &info, sizeof info)) return last_error();
    return 0;
}

int NativeFile::close() noexcept {
    // Closing twice is harmless and returns 0. The member is cleared before CloseHandle, so the
    // object ends up closed even when CloseHandle fails.
    if (handle_ == INVALID_HANDLE_VALUE) return 0;
    HANDLE h = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return ::CloseHandle(h) ? 0 : last_error();
}

// There is no kernel copy on Windows: -1 with error 0 tells the caller to copy through buffers.
std::int64_t copy_in_kernel(NativeFile&, NativeFile&, std::size_t, int& error) noexcept {
    error = 0;
    return -1;
}

bool prefetch_supported() noexcept { return false; }

// Nothing is prefetched on Windows, so prefetch_supported is false and every call reports failed.
PrefetchResult prefetch_file_start(const std::filesystem::path&, std::size_t) noexcept {
    return PrefetchResult::failed;
}

#else

NativeFile::~NativeFile() { (void)close(); }

NativeFile::NativeFile(NativeFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

NativeFile NativeFile::open(const std::filesystem::path& path, OpenFor mode, int& error) noexcept {
    int flags = O_RDONLY;
    if (mode == OpenFor::write_truncate) flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (mode == OpenFor::write_new) flags = O_WRONLY | O_CREAT | O_EXCL;
    // O_CLOEXEC keeps the descriptor out of child processes. New files are requested as 0666,
    // which the process umask narrows.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return NativeFile(fd);
}

bool NativeFile::is_open() const noexcept { return handle_ >= 0; }

// Performs a single read, which may return fewer bytes than asked; only EINTR is retried.
int NativeFile::read(void* buffer, std::size_t size, std::size_t& done) noexcept {
    done = 0;
    for (;;) {
        const ssize_t n = ::read(handle_, buffer, size);
        if (n >= 0) {
            done = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int NativeFile::read_at(void* buffer, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept {
    char* p = static_cast<char*>(buffer);
    done = 0;
    while (done < size) {
        // pread leaves the descriptor's position alone. Short reads are continued until `size` is
        // reached or pread returns 0 at end of file.
        const ssize_t n = ::pread(handle_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int NativeFile::write_all(const void* buffer, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        // Partial writes are continued from where they stopped, and EINTR simply repeats the call.
        const ssize_t n = ::write(handle_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int NativeFile::write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) noexcept {
    const char* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(handle_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A pwrite that makes no progress is turned into ENOSPC so that the loop cannot spin.
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int NativeFile::size(std::uint64_t& size) const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return errno;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int NativeFile::truncate(std::uint64_t size) noexcept {
    return ::ftruncate(handle_, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

// fdatasync flushes the data and only the metadata needed to read it back.
int NativeFile::flush_to_disk() noexcept { return ::fdatasync(handle_) == 0 ? 0 : errno; }

namespace {

std::int64_t to_ns(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

// C++ % truncates toward zero, so a negative count yields a negative remainder and a second is
// borrowed: -1 ns gives s = 0, rest = -1, which becomes s = -1, rest = 999999999.
timespec to_timespec(std::int64_t ns) {
    std::int64_t s = ns / 1000000000LL, rest = ns % 1000000000LL;
    if (rest < 0) {
        --s;
        rest += 1000000000LL;
    }
    return {static_cast<time_t>(s), static_cast<long>(rest)};
}

}  // namespace

int NativeFile::times(NativeTimes& times) const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return errno;
    times = {to_ns(st.st_atim), to_ns(st.st_mtim)};
    return 0;
}

int NativeFile::set_times(const NativeTimes& times) noexcept {
    // futimens takes the access time first and the modification time second.
    const timespec ts[2] = {to_timespec(times.access_ns), to_timespec(times.modify_ns)};
    return ::futimens(handle_, ts) == 0 ? 0 : errno;
}

int NativeFile::close() noexcept {
    if (handle_ < 0) return 0;
    const int fd = std::exchange(handle_, -1);
    // After EINTR the descriptor is gone on Linux; nothing was lost.
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

std::int64_t copy_in_kernel(NativeFile& src, NativeFile& dst, std::size_t size, int& error) noexcept {
    error = 0;
#ifdef __linux__
    for (;;) {
        // With null offsets, copy_file_range reads and writes at both descriptors' current
        // positions and advances them. It returns 0 at the end of src; EINTR is retried, and any
        // other failure gives -1 with errno.
        const ssize_t n = ::copy_file_range(src.handle(), nullptr, dst.handle(), nullptr, size, 0);
        if (n >= 0) return n;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
#else
    (void)src;
    (void)dst;
    (void)size;
    // Other POSIX systems have no kernel copy here: -1 with error 0, as on Windows.
    return -1;
#endif
}

bool prefetch_supported() noexcept { return true; }

PrefetchResult prefetch_file_start(const std::filesystem::path& path, std::size_t bytes) noexcept {
    // A separate descriptor is used only for the hint and is closed before returning. A file that
    // cannot be opened reports failed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return PrefetchResult::failed;
    PrefetchResult result = PrefetchResult::started;
#ifdef __linux__
    // A first byte that can be read without waiting means the file is in memory already.
    char probe;
    iovec iov{&probe, 1};
    // RWF_NOWAIT makes the one-byte read fail instead of waiting when the data is not cached;
    // readahead then starts the read. A failure for any other reason also falls through to
    // readahead and reports started.
    if (::preadv2(fd, &iov, 1, 0, RWF_NOWAIT) >= 0)
        result = PrefetchResult::already_cached;
    else
        ::readahead(fd, 0, bytes);
#else
    ::posix_fadvise(fd, 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
#endif
    ::close(fd);
    return result;
}

#endif

}  // namespace tavorel::platform
