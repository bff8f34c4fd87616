#include "backup_app/destination/destination.h"

namespace tavorel::destination {

bool read_fully(ByteStream& stream, void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const std::size_t got = stream.read(at, size);
        if (got == 0) return false;
        at += got;
        size -= got;
    }
    return true;
}

}  // namespace tavorel::destination
