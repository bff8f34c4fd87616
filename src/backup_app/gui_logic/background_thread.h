#pragma once

#include <functional>

namespace tavorel::gui_logic {

// Runs `work` on a detached thread that never keeps the process alive and is never joined: the
// window may close while it runs. `work` must own (or share) everything it touches; a failure
// that escapes it is swallowed so it cannot end the process.
void start_background_thread(std::function<void()> work);

// How many of those threads have not finished yet.
int background_threads_running();

// Ends the process with `code` at once when background threads still run, so that none of them
// meets objects that normal exit would destroy under it; returns `code` otherwise.
int finish_process(int code);

}  // namespace tavorel::gui_logic
