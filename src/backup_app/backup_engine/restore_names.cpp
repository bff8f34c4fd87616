/*
 * Turns archive entry names into paths that stay below the restore folder, and into text that is
 * safe to show. components splits a name on '/' and drops empty and "." parts; both
 * unsafe_entry_name and entry_relative_path use it, so the check and the path built afterwards see
 * the same parts. printable_name escapes control characters and invalid bytes, using utf8_sequence
 * to tell real UTF-8 sequences from stray bytes.
 */
#include "backup_app/backup_engine/restore_names.h"

#include <vector>

#include "backup_app/zip/zip_writer.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// Example: "a//./b/" gives ["a", "b"]; the loop runs until at passes size, and a missing slash is
// clamped to size so the last part is still taken.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

fs::path component_path(std::string_view part) {
#ifdef _WIN32
    // Valid UTF-8 becomes a u8string; any other name maps each byte to the wide character with the
    // same value, its Latin-1 reading.
    if (zip::is_utf8(part))
        return fs::path(std::u8string(part.begin(), part.end()));
    std::wstring wide;
    for (unsigned char c : part) wide.push_back(static_cast<wchar_t>(c));
    return fs::path(wide);
#else
    return fs::path(std::string(part));
#endif
}

// The length of the UTF-8 sequence at `at` and its code point, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t at, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t len = 0;
    char32_t min = 0;
    // Lead bytes 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and those above
    // 0xF4 start no sequence.
    if (lead >= 0xC2 && lead <= 0xDF)
        len = 2, min = 0x80, cp = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        len = 3, min = 0x800, cp = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        len = 4, min = 0x10000, cp = lead & 0x07;
    else
        return 0;
    if (at + len > s.size())
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below the 0x800 minimum, so the overlong form is refused;
    // surrogate code points are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool is_hidden_control(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable_name(std::string_view name) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        char32_t cp = 0;
        // Bytes below 0x80 never start a sequence, so C0 controls and DEL fall to the escape
        // branches: 0x1B becomes "\x1b".
        const std::size_t len = c < 0x80 ? 0 : utf8_sequence(name, at, cp);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++at;
        } else if (len == 0) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
            ++at;
        } else if (is_hidden_control(cp)) {
            out += "\\u";
            // Always four hex digits; every hidden control is below 0x10000, so four are enough.
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 15];
            at += len;
        } else {
            out.append(name.substr(at, len));
            at += len;
        }
    }
    return out;
}

std::optional<std::string> unsafe_entry_name(std::string_view name, core::PathStyle style) {
    // NUL is checked first, before any other reason is considered.
    if (name.find('\0') != std::string_view::npos)
        return "caractere NUL no nome";
    if (!name.empty() && name.front() == '/')
        return "nome absoluto";
    if (style == core::PathStyle::windows) {
        if (name.find('\\') != std::string_view::npos)
            return "barra invertida no nome";
        if (name.find(':') != std::string_view::npos)
            return "dois-pontos ou letra de unidade no nome";
    }
    const auto parts = components(name);
    // Example: "", "/" is caught above, while "./" and "//" reduce to no parts here.
    if (parts.empty())
        return "nome vazio";
    for (auto part : parts)
        if (part == "..")
            return "componente '..' no nome";
    return std::nullopt;
}

fs::path entry_relative_path(std::string_view name) {
    fs::path rel;
    // Expects a name unsafe_entry_name has accepted; it drops empty and "." parts but does not
    // check for "..".
    for (auto part : components(name)) rel /= component_path(part);
    return rel;
}

}  // namespace tavorel::backup_engine
