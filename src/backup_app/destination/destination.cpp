/*
 * Holds the helpers every destination shares and the default way to fill an archive's chain
 * record.
 */
#include "backup_app/destination/destination.h"

#include "backup_app/destination/archive_facts.h"

namespace tavorel::destination {

bool read_fully(ByteStream& stream, void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const std::size_t got = stream.read(at, size);
        // A zero read means the stream ended, so a short file gives false.
        if (got == 0) return false;
        at += got;
        size -= got;
    }
    return true;
}

bool is_stored_archive(const StoredBackup& backup) {
    return backup.kind == BackupKind::archive && !backup.checksum_only && backup.name.ends_with(".zip");
}

void Destination::read_chain(StoredBackup& backup) const {
    if (!is_stored_archive(backup) || !backup.size) return;
    // Any failure leaves the chain empty and chain_unknown untouched; nothing escapes.
    try {
        backup.chain = read_stored_chain_record(*this, backup.name, static_cast<std::uint64_t>(*backup.size));
    } catch (...) {
    }
}

}  // namespace tavorel::destination
