#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_app/core/errors.h"

namespace tavorel::zip {

// An entry's name that the archive cannot hold (longer than 65,535 bytes): only that file is
// affected, unlike every other failure of the writer, which leaves the archive unusable.
class ZipEntryNameError : public core::BackupError {
public:
    using core::BackupError::BackupError;
};

// Length of the well-formed UTF-8 sequence that starts at `text[at]`, 0 when none does. Overlong
// forms, UTF-16 surrogates (ED A0 80 ...) and anything past U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when all of `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Local wall-clock date and time as stored in an entry (MS-DOS fields, two-second resolution).
struct ZipDateTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The MS-DOS date and time of `unix_seconds` (seconds since 1970-01-01 UTC) in the user's local
// time zone, as every ZIP tool writes them: odd seconds go down to the even one before, and times
// outside what the fields can hold become their first (1980-01-01 00:00:00) or last
// (2107-12-31 23:59:58) value.
ZipDateTime zip_local_date_time(std::int64_t unix_seconds);

enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

// What an entry is opened with. The real sizes and CRC-32 are recorded when the entry is closed;
// `expected_size` is only a hint, since every entry carries ZIP64 sizes and may end up any size.
//
// The name is stored as its bytes, folders separated by "/". The UTF-8 flag (general-purpose bit
// 11) goes only on names that are well-formed UTF-8 and not plain ASCII. A name that is not UTF-8
// (Linux file names are any bytes) is stored unchanged without the flag: readers then take it in
// their legacy code page, and 7-Zip, unzip and bsdtar on Linux restore the exact bytes (Python's
// zipfile shows it as CP437). Unlike any escaped form, the bytes can never collide with another
// file's name, since names in one folder are distinct byte strings.
struct ZipEntryInfo {
    std::string name;
    // With a writer given EntryNames: the name's number there, which the central directory keeps
    // in place of the name's bytes.
    std::optional<std::uint64_t> name_id;
    // The file's modification time in seconds since 1970-01-01 UTC. It goes into the MS-DOS fields
    // as local time (zip_local_date_time) and, between 1970 and January 2038, into an extended
    // timestamp field (0x5455) as UTC, which readers prefer, so the file gets back the same moment
    // in any time zone. Outside those years the 32-bit field would be read differently by
    // different tools, so it is left out.
    std::int64_t modified = 0;
    ZipMethod method = ZipMethod::deflated;
    std::uint32_t external_attributes = 0;
    std::uint64_t expected_size = 0;
};

// Compresses data that fits in one block as a complete raw Deflate stream in one call, so small
// files can be compressed on another thread ahead of the writer. Data that does not compress goes
// into stored blocks, as in ZipWriter. One object per thread.
class WholeBufferDeflater {
public:
    // The largest input taken.
    static constexpr std::size_t MAX_SIZE = 1024 * 1024;

    WholeBufferDeflater();
    ~WholeBufferDeflater();
    WholeBufferDeflater(const WholeBufferDeflater&) = delete;
    WholeBufferDeflater& operator=(const WholeBufferDeflater&) = delete;

    // Replaces `out` with the Deflate stream of `data`. throws BackupError
    void deflate(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// CRC-32 of `data`, continuing from `crc` (0 to start).
std::uint32_t zip_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);

// The entry names a caller already holds, by number, so that the central directory of an archive of
// a million files need not hold every name a second time.
class EntryNames {
  public:
    virtual ~EntryNames() = default;
    // The name numbered `id`, as given to ZipEntryInfo::name when the entry was opened.
    virtual std::string name(std::uint64_t id) const = 0;
};

// A streaming ZIP archive writer: one entry open at a time, data written in blocks, the central
// directory written by close(). Every entry carries a ZIP64 extra field (local and central), so an
// entry may grow to any size while it is written; the ZIP64 end records are added when the archive
// needs them (65,535 entries or more, or a directory past 4 GiB). Deflate runs at zlib's default
// level; data that does not compress goes into Deflate's stored blocks of the same stream, so
// every entry stays a Deflate entry and grows by at most about 0.01% over its data. After
// set_password(), every entry opened is encrypted with WinZip AES-256 (AE-2).
//
// An entry that is aborted leaves no trace: its bytes are cut from the file and it never reaches
// the central directory, so an archive closed after a failed or cancelled entry holds only the
// entries that were closed.
class ZipWriter {
  public:
    // Creates a new archive file at `path`; an existing file is never overwritten. Entries opened
    // with a name_id take their names from `shared_names` when the central directory is written;
    // it must outlive the writer. throws FileSystemError
    explicit ZipWriter(const std::filesystem::path& path, const EntryNames* shared_names = nullptr);
    // Closes the file without a central directory when close() was not reached.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Encrypts every entry opened from now on; the password is taken as its bytes (UTF-8).
    void set_password(const std::string& password);

    // The archive comment written after the end record by close() (at most 65,535 bytes; readers
    // show it, extraction ignores it). throws BackupError when it is too long
    void set_comment(std::string comment);

    // Starts an entry. throws ZipEntryNameError, BackupError (an entry already open, a failed key
    // derivation), FileSystemError
    void open_entry(const ZipEntryInfo& info);
    // Adds data to the open entry. throws BackupError, FileSystemError
    void write(const void* data, std::size_t size);
    // Finishes the open entry and records it for the central directory. throws BackupError, FileSystemError
    void close_entry();
    // Adds a whole entry whose data was compressed beforehand (by WholeBufferDeflater): `deflated`
    // is a complete raw Deflate stream of `size` bytes whose CRC-32 is `crc`. It is encrypted when
    // a password is set. throws BackupError (an entry already open), FileSystemError
    void add_deflated_entry(const ZipEntryInfo& info, const unsigned char* deflated, std::size_t deflated_size,
                            std::uint64_t size, std::uint32_t crc);
    // Adds a whole entry for a folder: `info.name` ends in "/", the entry holds no data (stored,
    // sizes and CRC-32 0) and is not encrypted even after set_password(), as 7-Zip and WinZip
    // write folders: there is nothing to hide and no key to derive. `info.name_id` and
    // `info.method` are not used. throws ZipEntryNameError, BackupError, FileSystemError
    void add_folder_entry(const ZipEntryInfo& info);
    // Drops the open entry, if any, and cuts its bytes from the archive. Never throws.
    void abort_entry() noexcept;
    // Writes the central directory and the end records and closes the file. An entry still open is
    // aborted first. throws FileSystemError (for example when the disk is full)
    void close();

    bool entry_open() const;
    std::size_t entry_count() const;
    const std::filesystem::path& path() const;

private:
    void open_entry(const ZipEntryInfo& info, bool encrypt);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavorel::zip
