#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavorel::zip {

// Which chain of incremental archives an archive belongs to and where in it, carried in the
// archive's comment so that a backup folder alone tells how its archives fit together.
struct ChainRecord {
    std::string chain_id;        // 32 lowercase hex digits
    std::uint64_t sequence = 1;  // 1 for the chain's full archive, then 2, 3, ...
    bool full = false;           // the chain's full archive
    std::string source;          // the source folder's path, UTF-8
};

// The archive comment that carries `record`: one compact JSON object
// {"tavorel_chain":1,"id":"…","seq":N,"full":true|false,"source":"…"} (invalid UTF-8 replaced on
// output).
std::string format_chain_comment(const ChainRecord& record);

// nullopt for any comment that is not such a record (other tools' comments, damaged text).
std::optional<ChainRecord> parse_chain_comment(std::string_view comment);

// Reads only the archive's end records (the last 64 KiB + 22 bytes at most); nullopt when the file
// has no chain record or is no ZIP archive. throws FileSystemError when the file cannot be read.
std::optional<ChainRecord> read_chain_record(const std::filesystem::path& archive);

}  // namespace tavorel::zip
