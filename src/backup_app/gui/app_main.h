#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backup_app/gui/backup_app.h"

namespace tavorel::gui {

// One line saying that no graphical display is there and how to start the window under a
// virtual one; absent when a display (or an explicit Qt platform) is available.
std::optional<std::string> missing_display_message();

// The program: creates the application and the main window, runs the event loop until the window
// closes, and ends the process. Reads no command-line arguments. `options` and `started` (called
// once the window is shown) serve the tools and tests that run the same path.
int run_program(char* argv0, BackupAppOptions options = {}, const std::function<void(BackupApp&)>& started = {});

}  // namespace tavorel::gui
