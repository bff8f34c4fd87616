/*
 * Checks UTF-8 well-formedness and splits text into line views without copying. Both run on the
 * whole history file before it is parsed or trimmed.
 */
#include "backup_app/history/history_lines.h"

namespace tavorel::history {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Only the second byte has a range that depends on the lead byte; later continuation bytes
        // are always 0x80..0xBF.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Leads 0xC0 and 0xC1 could only give overlong two-byte forms, and 0xF5..0xFF or a stray
        // continuation byte never start a sequence, so they all reach the false branch.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // overlong
            else if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;       // overlong
            else if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is invalid.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(text.substr(start, i - start));
            // CR LF is taken as one line end, so it yields one line rather than an extra empty
            // line.
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // A final line end adds no empty last line: "a\nb\n" gives two lines, while "a\n\nb" gives
    // three.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace tavorel::history
