/*
 * Writes and reads the chain record that a backup stores as its ZIP archive comment.
 * format_chain_comment turns a ChainRecord into compact JSON with its members in a fixed order.
 * parse_chain_comment accepts only comments that match that shape and its types. read_chain_record
 * takes the comment from a file's end record and parses it: a file that cannot be opened or sized
 * throws FileSystemError, while a foreign comment or a missing end record gives nullopt.
 */
#include "backup_app/zip/chain_record.h"

#include <nlohmann/json.hpp>

#include "backup_app/core/errors.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/native_file.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/zip_end_record.h"

namespace tavorel::zip {

namespace {

constexpr std::size_t CHAIN_ID_SIZE = 32;

// Exactly 32 characters from 0-9 and a-f. Uppercase hex is refused.
bool is_chain_id(const std::string& id) {
    if (id.size() != CHAIN_ID_SIZE)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

std::string format_chain_comment(const ChainRecord& record) {
    // Ordered, so the record reads the same way in every archive and "tavorel_chain" comes first.
    nlohmann::ordered_json j;
    j["tavorel_chain"] = 1;
    j["id"] = record.chain_id;
    j["seq"] = record.sequence;
    j["full"] = record.full;
    j["source"] = record.source;
    // Uses no indentation. The replace handler swaps invalid UTF-8 in the strings, such as a
    // source path, for replacement characters instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ChainRecord> parse_chain_comment(std::string_view comment) {
    // Cheap refusal of the comments other tools write, before any parsing.
    if (comment.empty() || comment.front() != '{' ||
        comment.find("\"tavorel_chain\"") == std::string_view::npos)
        return std::nullopt;
    // With exceptions off, malformed JSON gives a discarded value instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(comment, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    auto member = [&](const char* name) -> const nlohmann::json* {
        auto it = j.find(name);
        return it == j.end() ? nullptr : &*it;
    };
    const auto* marker = member("tavorel_chain");
    const auto* id = member("id");
    const auto* seq = member("seq");
    const auto* full = member("full");
    const auto* source = member("source");
    // Each member must be present and have exactly this type; extra members are ignored. A marker
    // of 1.0 or -1 fails, and so does a sequence of 0.
    if (!marker || !marker->is_number_unsigned() || marker->get<std::uint64_t>() != 1)
        return std::nullopt;
    if (!id || !id->is_string() || !is_chain_id(id->get<std::string>()))
        return std::nullopt;
    if (!seq || !seq->is_number_unsigned() || seq->get<std::uint64_t>() < 1)
        return std::nullopt;
    if (!full || !full->is_boolean())
        return std::nullopt;
    if (!source || !source->is_string())
        return std::nullopt;
    return ChainRecord{.chain_id = id->get<std::string>(),
                       .sequence = seq->get<std::uint64_t>(),
                       .full = full->get<bool>(),
                       .source = source->get<std::string>()};
}

std::optional<ChainRecord> read_chain_record(const std::filesystem::path& archive) {
    int error = 0;
    platform::NativeFile file =
        platform::NativeFile::open(core::_long(archive), platform::OpenFor::read, error);
    if (!file.is_open())
        throw core::FileSystemError(error, platform::utf8_text(archive));
    std::uint64_t size = 0;
    if ((error = file.size(size)))
        throw core::FileSystemError(error, platform::utf8_text(archive));
    const auto end = read_zip_end_record(file, size, archive);
    // A file with no end record is treated as no ZIP archive and gives nullopt.
    if (!end)
        return std::nullopt;
    return parse_chain_comment(end->comment);
}

}  // namespace tavorel::zip
