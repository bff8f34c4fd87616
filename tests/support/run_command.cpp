/*
 * Resolves the tavorel-cli path from the environment, with a build-time fallback, and splits
 * captured output into lines.
 */
#include "support/run_command.h"

#include <cstdlib>

namespace tavorel::test {

std::string cli_path() {
    const char* p = std::getenv("TAVOREL_CLI");
    if (p && *p) return p;
    return TAVOREL_CLI_DEFAULT;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // A trailing newline adds no empty last line, so "a\nb\n" gives "a" and "b", and empty text
    // gives no lines.
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

}  // namespace tavorel::test
