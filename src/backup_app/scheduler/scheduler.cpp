#include "backup_app/scheduler/scheduler.h"

#include <stop_token>

namespace tavorel::scheduler {

Scheduler::Scheduler(SchedulerArgs args) : args_(std::move(args)) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
    std::lock_guard lock(control_mutex_);
    if (thread_.joinable()) {
        if (!thread_.get_stop_token().stop_requested() && !self_stop_) return;  // still running
        // Asked to end from its own callback: let it finish before a fresh one starts.
        thread_.join();
    }
    self_stop_ = false;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Scheduler::stop() {
    if (std::this_thread::get_id() == loop_thread_id_.load()) {
        // Joining itself would never return; the thread ends after this pass.
        self_stop_ = true;
        return;
    }
    std::lock_guard lock(control_mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

ScheduleState Scheduler::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void Scheduler::run(std::stop_token stop) {
    loop_thread_id_ = std::this_thread::get_id();
    SchedulerArgs loop_args = args_;
    loop_args.on_state = [this](const ScheduleState& s) {
        {
            std::lock_guard lock(state_mutex_);
            state_ = s;
        }
        if (args_.on_state) args_.on_state(s);
    };
    ScheduleLoop loop(loop_args);
    // A plain condition variable woken by a stop callback: the stop-token wait of
    // condition_variable_any was seen to miss its wake-up and its time limit under wine.
    std::mutex sleep_mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::stop_callback on_stop(stop, [&] {
        {
            std::lock_guard lock(sleep_mutex);
            stopping = true;
        }
        wake.notify_all();
    });
    while (!stop.stop_requested() && !self_stop_) {
        loop.pass();
        if (args_.sleep) {
            try {
                args_.sleep(std::chrono::seconds{1});
            } catch (...) {
            }
        } else {
            std::unique_lock lock(sleep_mutex);
            wake.wait_for(lock, std::chrono::seconds{1}, [&] { return stopping; });
        }
    }
    loop_thread_id_ = std::thread::id{};
}

}  // namespace tavorel::scheduler
