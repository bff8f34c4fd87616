#pragma once

#include <atomic>
#include <memory>

#include "backup_app/core/errors.h"

namespace tavorel::core {

// The shared cancel flag. Copies share one flag, so the window keeps a copy to set and the worker
// receives another to test; setting and testing are safe from any thread.
class CancelEvent {
public:
    CancelEvent() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void set() { flag_->store(true, std::memory_order_relaxed); }
    void clear() { flag_->store(false, std::memory_order_relaxed); }
    bool is_set() const { return flag_->load(std::memory_order_relaxed); }
    // Ends the operation with `message` ("Backup cancelado.", "Cancelado.", ...) once the flag is
    // set. throws CancelledError
    void throw_if_set(const char* message) const;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

inline void CancelEvent::throw_if_set(const char* message) const {
    if (is_set()) throw CancelledError(message);
}

}  // namespace tavorel::core
