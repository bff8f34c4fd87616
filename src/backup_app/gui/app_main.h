#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/prompts.h"
#include "backup_app/platform/single_instance.h"

class QWidget;

namespace tavorel::gui {

// One line saying that no graphical display is there and how to start the window under a
// virtual one; absent when a display (or an explicit Qt platform) is available.
std::optional<std::string> missing_display_message();

// The program: claims the program folder, creates the application and the main window, runs the
// event loop until the window closes, and ends the process. When another process holds the folder,
// it comes to the front instead and this one ends before reading or writing any of the folder's
// files. Reads no command-line arguments. `options` and `started` (called once the window is
// shown) serve the tools and tests that run the same path; `hand_over_wait` is how long a second
// start tries to reach the first.
int run_program(char* argv0, BackupAppOptions options = {},
                const std::function<void(BackupApp&)>& started = {},
                std::chrono::milliseconds hand_over_wait = std::chrono::seconds(5));

// What a start that found the folder held does after asking the holder to come to the front:
// nothing more when it came; otherwise it says in a box that the program is already open, so that
// a double-click never seems to do nothing. Returns the exit status.
int already_open(platform::InstanceOutcome outcome, Prompts& prompts);

// Shows the window as it was before it was minimized, above the others, with the focus.
void bring_to_front(QWidget& window);

}  // namespace tavorel::gui
