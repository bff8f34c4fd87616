#include "backup_app/destination/archive_facts.h"

#include <algorithm>
#include <vector>

#include "backup_app/zip/zip_end_record.h"
#include "backup_app/zip/zip_format.h"

namespace tavorel::destination {

namespace {

using namespace zip::zip_format;
using zip::zip_get16;
using zip::zip_get32;

constexpr std::size_t LOCAL_HEADER_SIZE = 30;

bool read_range(const Destination& destination, const std::string& name, void* buffer, std::size_t size,
                std::uint64_t offset) {
    return read_fully(*destination.read(name, offset), buffer, size);
}

}  // namespace

std::optional<ChainRecord> read_stored_chain_record(const Destination& destination, const std::string& name,
                                                    std::uint64_t size) {
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, zip::ZIP_END_SEARCH_SIZE));
    std::vector<unsigned char> tail(tail_size);
    if (!read_range(destination, name, tail.data(), tail_size, size - tail_size)) return std::nullopt;
    const auto end = zip::parse_zip_end_record(
        tail, size, [&](void* buffer, std::size_t count, std::uint64_t offset) {
            return read_range(destination, name, buffer, count, offset);
        });
    if (!end) return std::nullopt;
    return zip::parse_chain_comment(end->comment);
}

std::optional<bool> read_stored_encryption(const Destination& destination, const std::string& name) {
    const std::unique_ptr<ByteStream> stream = destination.read(name, 0);
    // Folder entries are never encrypted, whatever the archive: the first file entry tells.
    for (;;) {
        unsigned char header[LOCAL_HEADER_SIZE];
        if (!read_fully(*stream, header, 4)) return std::nullopt;
        const std::uint32_t signature = zip_get32(header);
        if (signature == CENTRAL_HEADER_SIG || signature == END_SIG || signature == ZIP64_END_SIG) return false;
        if (signature != LOCAL_HEADER_SIG || !read_fully(*stream, header + 4, LOCAL_HEADER_SIZE - 4))
            return std::nullopt;
        const std::uint16_t flags = zip_get16(header + 6);
        const std::uint16_t method = zip_get16(header + 8);
        if ((flags & FLAG_ENCRYPTED) || method == METHOD_AES) return true;
        const std::size_t name_size = zip_get16(header + 26);
        std::vector<unsigned char> rest(name_size + zip_get16(header + 28));
        if (!read_fully(*stream, rest.data(), rest.size())) return std::nullopt;
        // The extra fields follow the name: id, size, data.
        for (std::size_t at = name_size; at + 4 <= rest.size();) {
            if (zip_get16(&rest[at]) == EXTRA_AES) return true;
            at += 4 + zip_get16(&rest[at + 2]);
        }
        const bool folder = name_size > 0 && rest[name_size - 1] == '/';
        if (!folder) return false;
        // A folder entry holds no data (its ZIP64 field, when the size says so, holds 0), so the
        // next header follows at once; one whose size only a data descriptor tells is not passed over.
        const std::uint32_t data_size = zip_get32(header + 18);
        if ((flags & FLAG_DATA_DESCRIPTOR) || (data_size != 0 && data_size != 0xFFFFFFFFu)) return std::nullopt;
    }
}

}  // namespace tavorel::destination
