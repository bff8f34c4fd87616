#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavorel::test {

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program with arguments (no shell), optional extra environment and standard input text.
// Output is captured whole; meant for short-lived tools (7zz, unzip, sha256sum, tavorel-cli).
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& stdin_text = {},
                          const std::filesystem::path& cwd = {});

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// True when `name` is found on PATH.
bool have_tool(const std::string& name);

// True when the test program runs under wine rather than on Windows itself. Wine differs where
// tests notice it: closesocket ends a connection in order even after SO_LINGER 0 (Windows resets
// it), it cannot create links, and creating many files costs far more than on Windows.
bool running_under_wine();

// Path of the built tavorel-cli: the TAVOREL_CLI environment variable, else the build tree's.
std::string cli_path();

}  // namespace tavorel::test
