/*
 * Streams the manifest as JSON text. add appends one quoted key with its "s" and "m" members to a
 * buffer, and hands the buffer to the sink whenever it reaches PIECE bytes. finish closes the
 * object and hands over the rest, so every add must come before finish.
 */
#include "backup_app/backup_engine/manifest_text.h"

namespace tavorel::backup_engine {

namespace {

void append_quoted(std::string& out, std::string_view key) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char c : key) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast is needed because char may be signed, and bytes of multi-byte UTF-8
                // would then be negative and pass the < 0x20 test.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += HEX[static_cast<unsigned char>(c) >> 4];
                    out += HEX[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

ManifestTextWriter::ManifestTextWriter(std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)) {
    // The extra room lets the member that crosses PIECE be appended before the flush.
    buffer_.reserve(PIECE + 4096);
}

void ManifestTextWriter::add(std::string_view key, std::int64_t size, std::int64_t mtime_ns) {
    // The first member opens the object, and each later one is preceded by a comma.
    buffer_ += any_ ? ",\n  " : "{\n  ";
    any_ = true;
    append_quoted(buffer_, key);
    buffer_ += ": {\n    \"s\": ";
    buffer_ += std::to_string(size);
    buffer_ += ",\n    \"m\": ";
    buffer_ += std::to_string(mtime_ns);
    buffer_ += "\n  }";
    if (buffer_.size() >= PIECE)
        flush();
}

void ManifestTextWriter::finish() {
    buffer_ += any_ ? "\n}" : "{}";
    flush();
}

void ManifestTextWriter::flush() {
    // This keeps the sink from being called with an empty piece.
    if (buffer_.empty())
        return;
    sink_(buffer_);
    buffer_.clear();
}

}  // namespace tavorel::backup_engine
