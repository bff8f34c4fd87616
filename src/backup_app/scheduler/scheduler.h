#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "backup_app/scheduler/schedule_loop.h"

namespace tavorel::scheduler {

// Watches the clock on a thread of its own: once a second it reads the settings through
// `get_config`, keeps the next run time, reports it through `on_state` and calls `on_due` when the
// time has come and `is_busy` is false. It never starts a backup itself.
class Scheduler {
public:
    explicit Scheduler(SchedulerArgs args);
    ~Scheduler();  // stops the thread and waits for it
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the thread with a fresh loop (no next run, no last run). Does nothing while it runs.
    void start();

    // Ends the thread after its current pass and waits for it, so a `start` right after runs a
    // fresh one. Called from a callback (on the scheduler thread) it only asks the thread to end.
    void stop();

    // The state reported by the last pass; (false, absent, absent) before the first.
    ScheduleState state() const;

private:
    void run(std::stop_token stop);

    const SchedulerArgs args_;
    std::mutex control_mutex_;  // start and stop
    std::jthread thread_;
    std::atomic<std::thread::id> loop_thread_id_{};
    std::atomic<bool> self_stop_{false};  // stop asked for by a callback

    mutable std::mutex state_mutex_;
    ScheduleState state_;
};

}  // namespace tavorel::scheduler
