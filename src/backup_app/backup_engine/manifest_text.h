#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavorel::backup_engine {

// Writes the manifest's text form a piece at a time, so the text of a million files is never
// held whole: two-space indentation, keys escaped only as JSON requires (quotation mark,
// backslash, control characters) and every other character written as it is, line feeds only, no
// line feed after the final brace; an empty manifest is "{}".
class ManifestTextWriter {
  public:
    // `sink` takes each piece in order.
    explicit ManifestTextWriter(std::function<void(std::string_view)> sink);

    // Adds one member; `key` is well-formed UTF-8 (as manifest_key gives).
    void add(std::string_view key, std::int64_t size, std::int64_t mtime_ns);
    // Writes the closing brace and hands over what is left.
    void finish();

  private:
    void flush();

    static constexpr std::size_t PIECE = 1024 * 1024;

    std::function<void(std::string_view)> sink_;
    std::string buffer_;
    bool any_ = false;
};

}  // namespace tavorel::backup_engine
