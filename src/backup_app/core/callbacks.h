#pragma once

#include <functional>
#include <string>

namespace tavorel::core {

struct ProgressInfo;

// One line of Portuguese text for the activity log.
using MessageFn = std::function<void(const std::string&)>;
// One progress report; called on the worker thread and must return quickly.
using ProgressFn = std::function<void(const ProgressInfo&)>;

// Calls `fn` when it is set; unset callbacks do nothing.
inline void emit(const MessageFn& fn, const std::string& line) {
    if (fn) fn(line);
}

}  // namespace tavorel::core
