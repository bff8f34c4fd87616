#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavorel::history {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// LF, CR LF and a lone CR each end a line; a last line without an end still counts.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tavorel::history
