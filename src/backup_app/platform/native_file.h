#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

// One open file of the engine: a descriptor on POSIX systems, a HANDLE on Windows. Paths are handed
// to the system as given; on Windows callers pass the extended-length form ("\\?\C:\...") for paths
// that may be long, and nothing here sends such a path through std::filesystem operations.
// Failures come back as the codes of system_errors.h (0 is success); no function here throws.
namespace tavorel::platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// File times in nanoseconds since the Unix epoch (Windows keeps them in 100 ns steps, so the last
// two digits are lost there).
struct NativeTimes {
    std::int64_t access_ns = 0;
    std::int64_t modify_ns = 0;
};

enum class OpenFor {
    read,            // existing file, reading
    write_truncate,  // writing; created when missing, emptied when present
    write_new,       // writing; fails with "name taken" when the name exists
};

class NativeFile {
public:
    NativeFile() = default;
    ~NativeFile();
    NativeFile(NativeFile&& other) noexcept;
    NativeFile& operator=(NativeFile&& other) noexcept;
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    // Opens `path`; on failure `error` is set and the result is not open. A file opened for
    // writing lets other handles read, write and remove or rename it (so an output can be locked
    // and renamed by output_lock.h while its writer still holds it); one opened for reading lets
    // others read and write. Descriptors and handles are not inherited by child processes.
    static NativeFile open(const std::filesystem::path& path, OpenFor mode, int& error) noexcept;

    // Takes ownership of a descriptor or handle opened elsewhere.
    static NativeFile adopt(NativeHandle handle) noexcept { return NativeFile(handle); }

    bool is_open() const noexcept;
    NativeHandle handle() const noexcept { return handle_; }

    // Reads up to `size` bytes into `buffer`; `done` is 0 at end of file. Interrupted calls are
    // retried.
    int read(void* buffer, std::size_t size, std::size_t& done) noexcept;
    // Reads up to `size` bytes at `offset`, leaving the current position alone; `done` is short only
    // at end of file. Safe to call from several threads at once.
    int read_at(void* buffer, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept;
    // Writes all `size` bytes at the current position.
    int write_all(const void* buffer, std::size_t size) noexcept;
    // Writes all `size` bytes at `offset`, leaving the current position alone. A write that makes
    // no progress reports the "disk full" code. Safe to call from another thread than the owner's
    // while no other call runs on the same bytes.
    int write_all_at(const void* buffer, std::size_t size, std::uint64_t offset) noexcept;
    int size(std::uint64_t& size) const noexcept;
    // Sets the file's length (cuts or extends with zeros).
    int truncate(std::uint64_t size) noexcept;
    // Flushes the file's data to the disk (fdatasync; FlushFileBuffers).
    int flush_to_disk() noexcept;
    int times(NativeTimes& times) const noexcept;
    int set_times(const NativeTimes& times) noexcept;
    // Closes and reports a failure of the close itself; the file is closed either way.
    int close() noexcept;

private:
    explicit NativeFile(NativeHandle handle) : handle_(handle) {}
#ifdef _WIN32
    NativeHandle handle_ = reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(-1));
#else
    NativeHandle handle_ = -1;
#endif
};

// Copies up to `size` bytes from `src` to `dst` (both at their current positions) inside the
// kernel. Returns the bytes copied (0 at the end of `src`), or -1 when this way is unavailable or
// failed, with `error` set (0 when there is simply no such call on this system).
std::int64_t copy_in_kernel(NativeFile& src, NativeFile& dst, std::size_t size, int& error) noexcept;

// Whether `prefetch_file_start` does anything on this system.
bool prefetch_supported() noexcept;
enum class PrefetchResult { already_cached, started, failed };
// Asks the system to start reading the first `bytes` of `path` in the background. A hint only.
PrefetchResult prefetch_file_start(const std::filesystem::path& path, std::size_t bytes) noexcept;

}  // namespace tavorel::platform
