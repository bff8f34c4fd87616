#pragma once

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"

namespace tavorel::backup_engine {

// What every front end (the window's job, tavorel-cli) hands the engine's operations: the log
// line and progress callbacks and the shared cancel flag.
struct EngineIo {
    core::MessageFn on_message;
    core::ProgressFn on_progress;
    core::CancelEvent cancel_event;
};

}  // namespace tavorel::backup_engine
