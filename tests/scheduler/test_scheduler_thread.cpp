/*
 * Runs the threaded Scheduler against ThreadHarness callbacks and checks its threading: one worker
 * thread however often start is called, and stop waiting for that thread to end, even mid-sleep or
 * from inside a callback. It also checks that each start runs a fresh loop and that the thread
 * survives callbacks that throw. A mutex guards the harness fields, and on_due and on_state notify
 * changed so the test thread can wait on the recorded calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "backup_app/scheduler/scheduler.h"

namespace tavorel::scheduler {
namespace {

using namespace std::chrono_literals;

// Callbacks shared between a scheduler thread and the test. Each loop sleep moves the fake clock
// by the sleep's length but really waits only a moment, so minutes pass in milliseconds.
struct ThreadHarness {
    // Guards every field below except passes, which is atomic so the test can read it without the
    // lock.
    std::mutex mutex;
    std::condition_variable changed;
    LocalDateTime clock = make_local(2024, 3, 11, 8, 0, 0);
    config::BackupConfig cfg;
    std::vector<LocalDateTime> due;
    std::vector<ScheduleState> states;
    // Holds the ids of the threads that called get_config, so a single entry means a single worker
    // thread.
    std::set<std::thread::id> threads;
    std::atomic<int> passes{0};

    ThreadHarness() {
        cfg.schedule_enabled = true;
        cfg.schedule_type = "interval";
        cfg.interval_minutes = 1;
    }

    // With fake_sleep, the sleep callback adds the requested length to the clock under the lock
    // and then waits only 200 microseconds. Without it, sleep is left as SchedulerArgs gives it.
    SchedulerArgs args(bool fake_sleep = true) {
        SchedulerArgs a{
            .get_config =
                [this] {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                    ++passes;
                    return cfg;
                },
            .on_due =
                [this](LocalDateTime t) {
                    std::lock_guard lock(mutex);
                    due.push_back(t);
                    changed.notify_all();
                },
            .on_state =
                [this](const ScheduleState& s) {
                    std::lock_guard lock(mutex);
                    states.push_back(s);
                    changed.notify_all();
                },
            .is_busy = [] { return false; },
            .now =
                [this] {
                    std::lock_guard lock(mutex);
                    return clock;
                },
        };
        if (fake_sleep)
            a.sleep = [this](std::chrono::milliseconds d) {
                {
                    std::lock_guard lock(mutex);
                    clock += d;
                }
                std::this_thread::sleep_for(200us);
            };
        return a;
    }

    // Waits (generously) for a condition on the recorded calls.
    template <class Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held and is rechecked on each notify from on_due or
        // on_state. The wait returns false after 20 seconds.
        return changed.wait_for(lock, 20s, [&] { return pred(); });
    }
};

// Starts twice, then waits for three due signals. One recorded thread that is not the test's own,
// and signals exactly one fake minute apart, show a single worker.
TEST(SchedulerThread, SignalsOnItsOwnThreadAndStartTwiceRunsOneThread) {
    ThreadHarness h;
    Scheduler scheduler(h.args());
    scheduler.start();
    scheduler.start();
    ASSERT_TRUE(h.wait_for([&] { return h.due.size() >= 3; }));
    scheduler.stop();

    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.threads.size(), 1u);
    EXPECT_EQ(h.threads.count(std::this_thread::get_id()), 0u);
    // One minute apart on the fake clock: a second thread would add signals in between.
    for (std::size_t i = 1; i < h.due.size(); ++i) EXPECT_EQ(h.due[i] - h.due[i - 1], 1min);
    // After stop, state() equals the last state the thread reported.
    EXPECT_EQ(scheduler.state(), h.states.back());
}

// After stop, 20 ms with no new get_config calls shows the thread has ended. The first state after
// restart has no last run, so the new loop does not inherit the old loop's.
TEST(SchedulerThread, StopWaitsAndStartRunsAFreshLoop) {
    ThreadHarness h;
    Scheduler scheduler(h.args());
    scheduler.start();
    ASSERT_TRUE(h.wait_for([&] { return !h.states.empty() && h.states.back().last_run.has_value(); }));
    scheduler.stop();

    std::size_t states_at_stop = 0;
    {
        std::lock_guard lock(h.mutex);
        states_at_stop = h.states.size();
    }
    const int passes_at_stop = h.passes.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.passes.load(), passes_at_stop);  // the thread has ended

    scheduler.start();
    ASSERT_TRUE(h.wait_for([&] { return h.states.size() > states_at_stop; }));
    scheduler.stop();
    std::lock_guard lock(h.mutex);
    EXPECT_FALSE(h.states[states_at_stop].last_run.has_value());
}

// get_config throws on each even call count after recording the call, on_due and on_state throw
// after recording, and is_busy throws a plain int that is not a std::exception. Reaching 500
// states shows the thread outlives all of them.
TEST(SchedulerThread, SurvivesFailingCallbacks) {
    ThreadHarness h;
    SchedulerArgs args = h.args();
    auto get_config = args.get_config;
    args.get_config = [get_config, &h] {
        auto cfg = get_config();
        // The wrapped call has already incremented h.passes, so this check includes the current
        // call.
        if (h.passes % 2 == 0) throw std::runtime_error("settings unavailable");
        return cfg;
    };
    args.on_due = [on_due = args.on_due](LocalDateTime t) {
        on_due(t);
        throw std::runtime_error("queue closed");
    };
    args.on_state = [on_state = args.on_state](const ScheduleState& s) {
        on_state(s);
        throw std::logic_error("queue closed");
    };
    args.is_busy = [] () -> bool { throw 42; };
    Scheduler scheduler(std::move(args));
    scheduler.start();
    ASSERT_TRUE(h.wait_for([&] { return h.states.size() >= 500; }));
    scheduler.stop();
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(h.due.empty());  // the busy flag never reads, so nothing is signalled
}

// Without the fake sleep, each wait is a real second. state() is empty before start and still
// shows enabled after stop.
TEST(SchedulerThread, RealSleepIsCutShortByStop) {
    ThreadHarness h;
    Scheduler scheduler(h.args(/*fake_sleep=*/false));
    EXPECT_EQ(scheduler.state(), (ScheduleState{false, std::nullopt, std::nullopt}));
    scheduler.start();
    ASSERT_TRUE(h.wait_for([&] { return !h.states.empty(); }));
    scheduler.stop();  // returns within the one-second wait; a hang here fails the test by timeout
    EXPECT_TRUE(scheduler.state().enabled);
}

// self is set after construction but before start, so the callback can reach the scheduler. stop
// is then called from the worker thread itself, and the signal is still recorded after it.
TEST(SchedulerThread, StopFromACallbackEndsTheThreadAndStartBeginsAnew) {
    ThreadHarness h;
    SchedulerArgs args = h.args();
    Scheduler* self = nullptr;
    args.on_due = [&self, on_due = args.on_due](LocalDateTime t) {
        self->stop();
        on_due(t);
    };
    Scheduler scheduler(std::move(args));
    self = &scheduler;
    scheduler.start();
    ASSERT_TRUE(h.wait_for([&] { return h.due.size() == 1; }));
    scheduler.start();  // waits for the old thread, then starts a fresh one
    ASSERT_TRUE(h.wait_for([&] { return h.due.size() == 2; }));
    scheduler.stop();
    std::lock_guard lock(h.mutex);
    // Each thread's on_due stops its own loop, so two starts give exactly two signals.
    EXPECT_EQ(h.due.size(), 2u);
}

}  // namespace
}  // namespace tavorel::scheduler
