/*
 * Finds where an archive's central directory lies from the records at its end. read_zip_end_record
 * reads the last stretch of the file and passes it to parse_zip_end_record, with zip_read_exact as
 * the way to fetch bytes that lie before that stretch. The parser scans backwards for the end
 * record. When a ZIP64 locator sits just before that record, the parser follows it to the ZIP64
 * end record, whose 64-bit fields replace the 16- and 32-bit ones.
 */
#include "backup_app/zip/zip_end_record.h"

#include <algorithm>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/zip_format.h"

namespace tavorel::zip {

namespace {

using namespace zip_format;

constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_SIZE = 56;

}  // namespace

// An I/O error throws with the path, while a short read only returns false, so callers can tell a
// truncated archive from an unreadable one.
bool zip_read_exact(platform::NativeFile& file, void* buffer, std::size_t size,
                    std::uint64_t offset, const std::filesystem::path& path) {
    std::size_t done = 0;
    if (int error = file.read_at(buffer, size, offset, done))
        throw core::FileSystemError(error, platform::utf8_text(path));
    return done == size;
}

std::optional<ZipEndRecord> read_zip_end_record(platform::NativeFile& file, std::uint64_t file_size,
                                                const std::filesystem::path& path) {
    if (file_size < END_SIZE)
        return std::nullopt;
    // A 100-byte file is read whole from offset 0, while a 10 MB file has only its last 65,557
    // bytes read.
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, ZIP_END_SEARCH_SIZE));
    std::vector<unsigned char> tail(tail_size);
    if (!zip_read_exact(file, tail.data(), tail_size, file_size - tail_size, path))
        return std::nullopt;
    return parse_zip_end_record(tail, file_size, [&](void* buffer, std::size_t size, std::uint64_t offset) {
        return zip_read_exact(file, buffer, size, offset, path);
    });
}

std::optional<ZipEndRecord> parse_zip_end_record(std::span<const unsigned char> tail, std::uint64_t file_size,
                                                 const ZipReadAt& read_at) {
    const std::size_t tail_size = tail.size();
    // The tail must be a suffix of the file, which is checked before tail_start is computed so the
    // subtraction cannot wrap.
    if (file_size < END_SIZE || tail_size < END_SIZE || tail_size > file_size)
        return std::nullopt;
    const std::uint64_t tail_start = file_size - tail_size;

    // The last signature whose comment runs exactly to the end of the file; comments can hold the
    // signature's bytes themselves, which is why the length must agree.
    std::optional<std::size_t> found;
    // The scan starts at the last position where a whole 22-byte record fits and counts down, and
    // `at-- > 0` still visits 0. For a 22-byte tail it starts at 1 and examines only position 0.
    for (std::size_t at = tail_size - END_SIZE + 1; at-- > 0;) {
        if (zip_get32(&tail[at]) != END_SIG)
            continue;
        // Offset 20 of the record holds the comment length. A record at 100 in a 130-byte tail
        // matches only with an 8-byte comment.
        if (at + END_SIZE + zip_get16(&tail[at + 20]) == tail_size) {
            found = at;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    const unsigned char* end = &tail[*found];
    ZipEndRecord record;
    record.file_size = file_size;
    record.end_offset = tail_start + *found;
    record.entry_count = zip_get16(end + 10);
    record.directory_size = zip_get32(end + 12);
    record.directory_offset = zip_get32(end + 16);
    record.comment.assign(reinterpret_cast<const char*>(end + END_SIZE), zip_get16(end + 20));

    // The 20-byte ZIP64 locator must sit immediately before the end record, so an end record
    // starting within the first 20 bytes of the file has none.
    if (record.end_offset >= ZIP64_LOCATOR_SIZE) {
        unsigned char locator[ZIP64_LOCATOR_SIZE];
        const std::uint64_t locator_at = record.end_offset - ZIP64_LOCATOR_SIZE;
        // The locator usually lies inside the tail, and only a comment long enough to push it out
        // of the tail needs a read_at call.
        if (locator_at >= tail_start) {
            std::copy_n(&tail[locator_at - tail_start], ZIP64_LOCATOR_SIZE, locator);
        } else if (!read_at(locator, ZIP64_LOCATOR_SIZE, locator_at)) {
            return std::nullopt;
        }
        if (zip_get32(locator) == ZIP64_LOCATOR_SIG) {
            const std::uint64_t zip64_at = zip_get64(locator + 8);
            unsigned char zip64[ZIP64_END_SIZE];
            // The ZIP64 end record must end at or before the locator, so an offset pointing past
            // it is refused before anything is read.
            if (zip64_at > locator_at || locator_at - zip64_at < ZIP64_END_SIZE)
                return std::nullopt;
            if (!read_at(zip64, ZIP64_END_SIZE, zip64_at))
                return std::nullopt;
            if (zip_get32(zip64) != ZIP64_END_SIG)
                return std::nullopt;
            record.zip64 = true;
            // end_offset moves back to the ZIP64 record, so the directory bound below is checked
            // against the earliest trailing record.
            record.end_offset = zip64_at;
            record.entry_count = zip_get64(zip64 + 32);
            record.directory_size = zip_get64(zip64 + 40);
            record.directory_offset = zip_get64(zip64 + 48);
        }
    }
    // The directory must fit between its offset and the end record. Callers size a buffer from
    // directory_size, and this bound keeps that buffer within the file's size.
    if (record.directory_offset > record.end_offset ||
        record.end_offset - record.directory_offset < record.directory_size)
        return std::nullopt;
    return record;
}

}  // namespace tavorel::zip
