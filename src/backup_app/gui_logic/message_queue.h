#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup_app/job/job_message.h"

namespace tavorel::gui_logic {

using job::Payload;

struct Message {
    std::string kind;
    Payload payload;
};

// The window's FIFO of (kind, payload) pairs, without size limit. Any thread may post; the GUI
// thread takes. Workers hold it through a shared_ptr so that posting stays safe after the window
// that drains it is gone.
class MessageQueue {
public:
    void post(Message message);
    void post(std::string kind, Payload payload = {}) { post(Message{std::move(kind), std::move(payload)}); }

    // Every message waiting now, oldest first; empty when none waits. Never waits itself.
    std::vector<Message> take_all();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<Message> messages_;
};

using MessageQueuePtr = std::shared_ptr<MessageQueue>;

// Merges the "progress" messages of each stretch of "progress" and "log" messages into one whose
// effect on the window is the same as applying every record in turn: the last record's numbers,
// and as current file the last non-empty one (an empty name leaves the status line unchanged).
// Log lines and progress records show in different controls, so their relative order within a
// stretch changes nothing that is shown; any other kind ends the stretch.
void coalesce_progress(std::vector<Message>& messages);

}  // namespace tavorel::gui_logic
