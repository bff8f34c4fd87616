#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup_app/core/cancel_event.h"
#include "backup_app/platform/native_file.h"

// File operations of the engine. Every operation except iter_files (file_walk.h) makes its path
// absolute and hands the file system the extended-length form (long_path.h).
namespace tavorel::core {

// Every copy, archive, digest and upload loop moves data in blocks of this size.
inline constexpr std::size_t BLOCK_SIZE = 1024 * 1024;

enum class OpenMode { read_bytes, write_bytes };

// An open file that closes itself. Not copyable; movable.
class File {
public:
    File() = default;
    File(platform::NativeFile file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

    bool is_open() const { return file_.is_open(); }
    platform::NativeFile& native() { return file_; }
    const platform::NativeFile& native() const { return file_; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to `size` bytes; 0 at end of file. throws FileSystemError
    std::size_t read(void* buffer, std::size_t size);
    // Writes all of `size` bytes. throws FileSystemError (DestinationWriteError when the disk is
    // full, read-only or failing)
    void write(const void* buffer, std::size_t size);
    // Closes now and reports a failure of the close itself (a late write error on some file
    // systems). throws FileSystemError, DestinationWriteError
    void close();

private:
    platform::NativeFile file_;
    std::filesystem::path path_;
};

// Times in floating-point seconds since the Unix epoch.
struct FileTimes {
    double atime = 0;
    double mtime = 0;
};

// A time in nanoseconds since the Unix epoch as floating-point seconds, keeping the precision the
// system reports (whole seconds and the rest are converted apart).
double ns_to_seconds(std::int64_t ns);

// throws FileSystemError (DestinationWriteError when a file to write cannot be created because the
// destination is full or read-only)
File _open_long(const std::filesystem::path& path, OpenMode mode);
// Creates the folder and its missing parents; an existing folder is no error.
// throws FileSystemError, DestinationWriteError
void _makedirs_long(const std::filesystem::path& path);
// throws FileSystemError
void _unlink_long(const std::filesystem::path& path);
// throws FileSystemError
std::int64_t _stat_size(const std::filesystem::path& path);
// (last access, last modification). throws FileSystemError
FileTimes _stat_times(const std::filesystem::path& path);
// Modification time in whole nanoseconds. throws FileSystemError
std::int64_t _stat_mtime_ns(const std::filesystem::path& path);
// Creates the parent folder and writes the UTF-8 bytes exactly as given. throws FileSystemError
void _write_text_long(const std::filesystem::path& path, const std::string& content);
// The JSON object in the file; any failure or a non-object gives an empty object. Never throws.
// Members come back keyed for lookup (a map), which keeps large manifests fast to read.
nlohmann::json _read_json_long(const std::filesystem::path& path);
// SHA-256 as 64 lowercase hex digits. throws CancelledError("Cancelado."), FileSystemError
std::string _sha256_file(const std::filesystem::path& path, const CancelEvent& cancel_event);
// Copies bytes, then the access and modification times (a failure of the times is ignored).
// throws CancelledError("Cancelado."), FileSystemError
void _copy_file_long(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const CancelEvent& cancel_event);
// Removes a folder tree or a file; true when the removal was carried out. Never throws.
bool _delete_tree_or_file(const std::filesystem::path& path);
// Removes a folder tree as far as it can. Never throws.
void _rmtree_long(const std::filesystem::path& path);

// Moves one block of at most BLOCK_SIZE bytes from `src` to `dst`; returns the bytes moved, 0 at
// end of file. Uses an in-kernel copy where the system has one. throws FileSystemError
std::size_t copy_block(File& src, File& dst);
// Gives `dst` the access and modification times of the open `src`, to the nanosecond.
// Returns false on failure.
bool copy_times(const File& src, File& dst) noexcept;

}  // namespace tavorel::core
