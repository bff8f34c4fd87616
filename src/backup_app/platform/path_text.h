#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths as UTF-8 text and back, the same on every system.
namespace tavorel::platform {

// The path's text in UTF-8, whatever the system's code page (path::string() on Windows goes
// through the ANSI code page and loses characters).
std::string utf8_text(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tavorel::platform
