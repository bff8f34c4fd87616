/*
 * Turns a fingerprint as typed into 64 lowercase hexadecimal digits. Blanks and tabs at either end
 * are trimmed and colons are dropped wherever they stand. Any other non-hex character, or a digit
 * count other than 64, gives nothing.
 */
#include "backup_app/platform/tls_fingerprint.h"

#include <cctype>

namespace tavorel::platform {

std::optional<std::string> normalize_sha256_fingerprint(const std::string& text) {
    std::string hex;
    std::size_t start = text.find_first_not_of(" \t");
    std::size_t end = text.find_last_not_of(" \t");
    // An empty or all-blank text also leaves end at npos, so it must return here before the loop.
    if (start == std::string::npos)
        return std::nullopt;
    for (std::size_t i = start; i <= end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':')
            continue;
        if (!std::isxdigit(c))
            return std::nullopt;
        hex += static_cast<char>(std::tolower(c));
    }
    if (hex.size() != 64)
        return std::nullopt;
    return hex;
}

}  // namespace tavorel::platform
