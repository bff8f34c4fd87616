#pragma once

#include "backup_app/backup_engine/callbacks.h"
#include "backup_app/backup_engine/cancel_event.h"

namespace tavorel::backup_engine {

// What every front end (the window's job, tavorel-cli) hands the engine's operations: the log
// line and progress callbacks and the shared cancel flag.
struct EngineIo {
    MessageFn on_message;
    ProgressFn on_progress;
    CancelEvent cancel_event;
};

}  // namespace tavorel::backup_engine
