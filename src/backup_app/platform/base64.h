#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavorel::platform {

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// nullopt for anything that is not canonical padded base64 (no blanks, no line breaks).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavorel::platform
