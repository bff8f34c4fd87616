#pragma once

#include <functional>
#include <string>

#include "cli_command.h"

namespace tavorel::cli {

// Lines and progress of an engine command whose exit status depends on what it found (verify,
// restore): the progress line on stderr as run_engine_command shows it, cleared before any other
// line is written to the same terminal.
struct CheckedIo {
    EngineIo engine;
    std::function<void(const std::string&)> to_stdout;
    std::function<void(const std::string&)> to_stderr;
};

// Runs `body`, which returns the exit status (0 or 1). Ctrl-C sets the cancel flag; an exception
// ends the command with its message on stderr and status 1.
int run_checked_command(const std::function<int(CheckedIo&)>& body);

}  // namespace tavorel::cli
