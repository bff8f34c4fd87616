#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_command.h"

// Readers of the archives we write, each an independent implementation: Python's zipfile (with a
// look at the raw local headers), 7-Zip, bsdtar, unzip and sha256sum.
namespace tavorel::test {

struct ZipEntryFacts {
    std::string name;      // as zipfile decodes it (CP437 when the UTF-8 flag is clear)
    std::string raw_name;  // the name's bytes in the local header
    std::uint32_t external_attr = 0;
    std::uint16_t flag_bits = 0;
    int compress_type = 0;
    int create_system = 0;
    std::uint64_t file_size = 0;
    std::uint64_t compress_size = 0;
    std::uint64_t header_offset = 0;
    std::vector<int> date_time;               // year, month, day, hour, minute, second
    std::vector<int> central_extra_ids;       // header ids of the central directory's extra fields
    std::vector<int> local_extra_ids;         // header ids of the local header's extra fields
    std::optional<std::uint32_t> local_crc;   // CRC-32 field of the local header
    std::optional<std::uint64_t> local_zip64_uncompressed;  // sizes in the local ZIP64 field
    std::optional<std::uint64_t> local_zip64_compressed;
    int aes_version = 0;  // from the 0x9901 field, 0 when absent
    int aes_strength = 0;
    int aes_method = -1;
};

struct ZipFacts {
    bool opened = false;  // zipfile could read the central directory
    std::string error;    // why not, when it could not
    std::vector<ZipEntryFacts> entries;
    bool zip64_end_record = false;
    std::uint64_t file_size = 0;
    std::uint64_t end_of_last_entry = 0;  // where the data of the last entry (by offset) ends
    std::optional<std::string> bad_entry;  // first entry whose data failed its CRC (when checked)
};

// Reads an archive with Python's zipfile. `check_data` also decompresses every unencrypted entry
// and checks its CRC-32.
ZipFacts python_zip_facts(const std::filesystem::path& archive, bool check_data = true);

// Name of the 7-Zip command on this machine ("7zz" or "7z"), empty when there is none.
// Makes `archive` with Info-ZIP zip from files written into `folder`: "secreto.txt" under the
// traditional ZIP encryption (password "senha") and "aberto.txt" ("aberto") without encryption.
// Call only where have_tool("zip").
void write_traditionally_encrypted_zip(const std::filesystem::path& folder, const std::filesystem::path& archive);

std::string seven_zip();
// "7zz t" of an archive; `password` empty means none is given.
CommandResult seven_zip_test(const std::filesystem::path& archive, const std::string& password = {});
// "7zz x" into `out_dir`.
CommandResult seven_zip_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir,
                                const std::string& password = {});
// "unzip -q -o" into `out_dir`.
CommandResult unzip_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir);
// "bsdtar -xf" into `out_dir` (created first).
CommandResult bsdtar_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir);
// "7zz l -slt": the Path values listed, without any password.
std::vector<std::string> seven_zip_names(const std::filesystem::path& archive);

}  // namespace tavorel::test
