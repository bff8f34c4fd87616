/*
 * Holds the mutex-guarded FIFO that workers post to and the GUI thread drains, and merges runs of
 * progress messages after draining.
 */
#include "backup_app/gui_logic/message_queue.h"

#include <optional>

namespace tavorel::gui_logic {

void MessageQueue::post(Message message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::vector<Message> MessageQueue::take_all() {
    std::deque<Message> taken;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock empties the queue at once. The messages are moved into the
        // vector after the lock is released, so posters wait only for the swap.
        taken.swap(messages_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t MessageQueue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

void coalesce_progress(std::vector<Message>& messages) {
    std::vector<Message> out;
    out.reserve(messages.size());
    // Index in `out` of the record that later records of the same stretch merge into; a stretch
    // ends at any message other than "progress" or "log".
    std::optional<std::size_t> merged;
    for (Message& m : messages) {
        auto* record = std::get_if<core::ProgressInfo>(&m.payload);
        // Only messages of kind "progress" that actually carry a ProgressInfo are merged. A
        // "progress" with any other payload is kept and ends the stretch.
        if (m.kind == "progress" && record) {
            if (merged) {
                auto& last = std::get<core::ProgressInfo>(out[*merged].payload);
                // The newer record's numbers replace the older ones, but an empty file name keeps
                // the earlier one. Example: "a" then "" merges to "a".
                std::string file = record->current_file.empty() ? std::move(last.current_file)
                                                                : std::move(record->current_file);
                last = std::move(*record);
                last.current_file = std::move(file);
            } else {
                merged = out.size();
                out.push_back(std::move(m));
            }
            continue;
        }
        // A log message leaves the stretch open. Example: [progress "a", log, progress with no
        // file] becomes [progress with the second record's numbers and file "a", log].
        if (m.kind != "log") merged.reset();
        out.push_back(std::move(m));
    }
    messages = std::move(out);
}

}  // namespace tavorel::gui_logic
