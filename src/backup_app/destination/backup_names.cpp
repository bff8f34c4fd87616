/*
 * Decides whether a listed name is one of a source's outputs: it strips the prefix and a .zip or
 * .zip.sha256 ending, then accepts only an optional "_" + timestamp followed by an optional "_N".
 * Both public functions go through own_name_parts, so accepting a name and taking its timestamp
 * always agree.
 */
#include "backup_app/destination/backup_names.h"

#include <algorithm>
#include <cstddef>

namespace tavorel::destination {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%Y-%m-%d_%H-%M-%S": 2024-03-05_14-07-09.
bool is_timestamp(std::string_view text) {
    static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // 'd' marks a digit; every other position must match the separator exactly.
        if (shape[i] == 'd' ? !is_digit(text[i]) : text[i] != shape[i]) return false;
    }
    return true;
}

// The number a unique name inserts: 2..9999, written without leading zeros.
bool is_unique_number(std::string_view text) {
    // Leading zeros are refused, so "02" and "0" fail, as does any text over four digits.
    if (text.empty() || text.size() > 4 || text[0] == '0') return false;
    if (!std::all_of(text.begin(), text.end(), is_digit)) return false;
    // "1" is refused, so "_1" makes a name foreign.
    return !(text.size() == 1 && text[0] == '1');
}

struct NameParts {
    std::optional<std::string> timestamp;
};

std::optional<NameParts> own_name_parts(const std::string& name, const std::string& backup_prefix) {
    if (!name.starts_with(backup_prefix)) return std::nullopt;
    std::string_view rest(name);
    rest.remove_prefix(backup_prefix.size());
    if (rest.ends_with(".zip.sha256"))
        rest.remove_suffix(std::string_view(".zip.sha256").size());
    else if (rest.ends_with(".zip"))
        rest.remove_suffix(std::string_view(".zip").size());
    NameParts parts;
    // The '_' and 19 timestamp characters take 20, so Backup_Docs_2024-03-05_14-07-09_2 leaves
    // "_2" for the number check.
    if (rest.size() >= 20 && rest[0] == '_' && is_timestamp(rest.substr(1, 19))) {
        parts.timestamp = std::string(rest.substr(1, 19));
        rest.remove_prefix(20);
    }
    // A bare "_" fails because is_unique_number refuses empty text.
    if (rest.empty() || (rest[0] == '_' && is_unique_number(rest.substr(1)))) return parts;
    return std::nullopt;
}

}  // namespace

bool is_own_backup_name(const std::string& name, const std::string& backup_prefix) {
    return own_name_parts(name, backup_prefix).has_value();
}

std::optional<std::string> backup_name_timestamp(const std::string& name, const std::string& backup_prefix) {
    auto parts = own_name_parts(name, backup_prefix);
    return parts ? parts->timestamp : std::nullopt;
}

}  // namespace tavorel::destination
