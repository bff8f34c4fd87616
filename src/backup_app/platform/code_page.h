#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text in a Windows code page, for files that another program reads in one (cmd.exe reads a
// batch file in the console's code page, not in UTF-8).
namespace tavorel::platform {

constexpr unsigned UTF8_CODE_PAGE = 65001;

// `utf8` in code page `code_page` (437, 850, 1252, 65001...), or nothing when a character has no
// exact form there or the code page is unknown. Nothing is ever replaced by a look-alike: "João"
// never becomes "Joao", which would name another folder. Never throws.
std::optional<std::string> encode_in_code_page(std::string_view utf8, unsigned code_page);

// The code page in which a new console reads batch files: the OEM code page on Windows; elsewhere,
// where consoles read UTF-8, 65001.
unsigned console_code_page() noexcept;

}  // namespace tavorel::platform
