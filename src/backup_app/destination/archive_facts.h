#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup_app/destination/destination.h"

// What a listing tells about an archive from a few of its bytes, read through any destination.
namespace tavorel::destination {

// The chain record in the comment of the stored archive `name`, `size` bytes long, from its last
// 64 KiB + 22 bytes (and a ZIP64 end record before them); nothing when there is none or the file
// is no ZIP archive. throws FileSystemError
std::optional<ChainRecord> read_stored_chain_record(const Destination& destination, const std::string& name,
                                                    std::uint64_t size);

// Whether the stored archive `name` is encrypted, from its first entry's local header (WinZip AES:
// method 99 or the AES extra field; or the encrypted flag). False for an archive without entries;
// nothing when the start is no ZIP header. throws FileSystemError
std::optional<bool> read_stored_encryption(const Destination& destination, const std::string& name);

}  // namespace tavorel::destination
