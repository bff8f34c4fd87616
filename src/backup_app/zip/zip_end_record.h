#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "backup_app/platform/native_file.h"

namespace tavorel::zip {

// The largest stretch at the end of an archive that can hold its end record: the 22-byte record
// itself and a comment of at most 65,535 bytes.
inline constexpr std::size_t ZIP_END_SEARCH_SIZE = 65535 + 22;

// Where the central directory is and what the archive's comment says, from the end-of-central-
// directory record and, when present, the ZIP64 locator and ZIP64 end record.
struct ZipEndRecord {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t end_offset = 0;  // where the end record (or the ZIP64 end record) starts
    std::uint64_t file_size = 0;
    bool zip64 = false;
    std::string comment;  // its bytes as stored
};

// Reads exactly `size` bytes at `offset` of the archive into `buffer`; false when it ends first.
using ZipReadAt = std::function<bool(void* buffer, std::size_t size, std::uint64_t offset)>;

// Finds the end records in `tail`, the last min(file_size, ZIP_END_SEARCH_SIZE) bytes of an
// archive `file_size` bytes long; `read_at` fetches what lies before the tail (a ZIP64 locator
// pushed out by a long comment, the ZIP64 end record). Nothing when there is no well-formed end
// record. Throws what `read_at` throws.
std::optional<ZipEndRecord> parse_zip_end_record(std::span<const unsigned char> tail, std::uint64_t file_size,
                                                 const ZipReadAt& read_at);

// Finds the end records in the last ZIP_END_SEARCH_SIZE bytes of `file`, `file_size` bytes long;
// nothing when there is no well-formed end record (not a ZIP archive, or one cut short).
// `path` names the file in errors. throws FileSystemError when the file cannot be read
std::optional<ZipEndRecord> read_zip_end_record(platform::NativeFile& file, std::uint64_t file_size,
                                                const std::filesystem::path& path);

// Little-endian fields of the ZIP format.
inline std::uint16_t zip_get16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t zip_get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t zip_get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(zip_get32(p)) |
           (static_cast<std::uint64_t>(zip_get32(p + 4)) << 32);
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
// throws FileSystemError when the read fails
bool zip_read_exact(platform::NativeFile& file, void* buffer, std::size_t size,
                    std::uint64_t offset, const std::filesystem::path& path);

}  // namespace tavorel::zip
