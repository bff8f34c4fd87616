#pragma once

#include <optional>
#include <string>

namespace tavorel::platform {

// A SHA-256 fingerprint as a person may type it ("AB:CD:…", any case, colons anywhere, blanks
// around it) as 64 lowercase hexadecimal digits; nothing when it is not one.
std::optional<std::string> normalize_sha256_fingerprint(const std::string& text);

}  // namespace tavorel::platform
