#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/core/cancel_event.h"
#include "backup_app/core/errors.h"
#include "backup_app/zip/zip_writer.h"

namespace tavorel::zip {

// One entry as the central directory describes it.
struct ZipReaderEntry {
    std::string name;  // the name's bytes as stored ("/" between folders)
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // the data's own method (Deflate or stored), also under AES
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    // The modification time from an extended timestamp field (0x5455), in seconds since 1970 UTC;
    // absent when the entry has only the MS-DOS fields, which are local time.
    std::optional<std::int64_t> modified;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;  // everything stored, AES salt and code included
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;
    int aes_version = 0;   // 1 or 2 for WinZip AES entries, 0 otherwise
    int aes_strength = 0;  // 1, 2, 3: 128-, 192-, 256-bit keys

    bool encrypted() const { return (flags & 1) != 0; }
    // A folder: a name ending in "/", as every tool writes them, or an entry without data that
    // carries the MS-DOS folder attribute (0x10), as some Windows tools write folders without the
    // slash. An entry with data stays a file whatever its attributes, so no data is dropped.
    bool is_folder() const;
    // A symbolic link stored by a Unix tool (its data is the link's target).
    bool is_link() const;
    ZipDateTime date_time() const;
};

// The data of one entry is damaged or cannot be read back: what() says what failed, in Portuguese
// ("CRC-32 não confere", "dados truncados").
class ZipEntryError : public core::BackupError {
  public:
    using core::BackupError::BackupError;
};

// The archive is encrypted and the password is missing or wrong.
class ZipPasswordError : public core::BackupError {
  public:
    using core::BackupError::BackupError;
};

// Reads ZIP archives: ours and other tools' (Info-ZIP, 7-Zip, Python's zipfile), ZIP64 or not,
// stored or deflated, WinZip AES (AE-1 and AE-2, 128- to 256-bit keys). Every read checks the
// entry's local header against the central directory, its sizes, and its CRC-32 or its
// authentication code. One object per thread.
class ZipReader {
  public:
    // Opens the archive and reads its central directory.
    // throws FileSystemError, BackupError (not a ZIP archive, or its directory is damaged)
    explicit ZipReader(const std::filesystem::path& archive);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::filesystem::path& path() const;
    // In central directory order.
    const std::vector<ZipReaderEntry>& entries() const;
    const std::string& comment() const;

    // The password (its UTF-8 bytes) for encrypted entries.
    void set_password(const std::string& password);
    // Whether the password opens `entry` (the two-byte verifier; true for entries not encrypted).
    // throws ZipPasswordError when no password was set, ZipEntryError, FileSystemError
    bool password_matches(const ZipReaderEntry& entry);

    // Reads the entry's data to its end, handing the plain bytes to `sink` in blocks, and checks
    // everything it can; the sink has received damaged data when this throws, so it must keep
    // what it got apart until this returns. The cancel flag is tested before every block.
    // throws ZipEntryError, ZipPasswordError, FileSystemError, CancelledError("Cancelado.")
    void read(const ZipReaderEntry& entry,
              const std::function<void(const unsigned char*, std::size_t)>& sink,
              const core::CancelEvent& cancel_event);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavorel::zip
