#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/core/cancel_event.h"

// What tavorel-cli needs of the console and the process: arguments and environment as UTF-8,
// output written byte for byte, and the interrupt key. On Windows argv and getenv arrive in the
// ANSI code page, so the wide forms are read there instead.
namespace tavorel::cli {

// The program's arguments, the program's own name first, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes stdout and stderr carry UTF-8 bytes unchanged: on Windows no "\n" -> "\r\n" translation and
// a UTF-8 console code page. Call once, before any output.
void prepare_output();

// The value of an environment variable as UTF-8; nothing when it is unset.
std::optional<std::string> environment_value(const char* name);

// True when stderr is a terminal that understands the progress line's escape sequences.
bool stderr_is_terminal();

// While it lives, Ctrl-C (and on POSIX a service manager's SIGTERM) sets `cancel` instead of ending
// the process, so the run stops cleanly and is recorded.
class InterruptToCancel {
public:
    explicit InterruptToCancel(core::CancelEvent& cancel);
    ~InterruptToCancel();
    InterruptToCancel(const InterruptToCancel&) = delete;
    InterruptToCancel& operator=(const InterruptToCancel&) = delete;
};

// A path from UTF-8 text (an argument), and a path's UTF-8 text (for output).
std::filesystem::path utf8_path(const std::string& text);
std::string path_text(const std::filesystem::path& path);

}  // namespace tavorel::cli
