/*
 * Drives ScheduleLoop one pass at a time through LoopHarness. Its callbacks read a hand-moved
 * clock and a mutable config, and they record every due signal and reported state. Each harness
 * pass advances the clock by one second after the loop's pass, standing in for the loop's sleep.
 * Flags and a failure counter make single callbacks throw. The tests show that each failure is
 * confined to its pass, that a busy job defers a due run by a minute, and which config changes
 * move the computed next run.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "backup_app/scheduler/next_run.h"
#include "backup_app/scheduler/schedule_loop.h"

namespace tavorel::scheduler {
namespace {

using namespace std::chrono_literals;

// One scheduler loop on a clock the test moves by hand.
struct LoopHarness {
    // Starts at 08:00, an hour before the default daily 09:00 slot.
    LocalDateTime clock = make_local(2024, 3, 11, 8, 0, 0);
    config::BackupConfig cfg;
    bool busy = false;
    int config_failures = 0;  // the next this many get_config calls fail
    bool fail_on_due = false;
    bool fail_on_state = false;
    bool fail_is_busy = false;
    // due collects each time passed to on_due and states each state passed to on_state, in call
    // order.
    std::vector<LocalDateTime> due;
    std::vector<ScheduleState> states;

    // Each lambda captures this and reads the harness fields at call time, so a test can change
    // cfg, busy or a failure flag between passes.
    SchedulerArgs args{
        .get_config =
            [this] {
                if (config_failures > 0) {
                    --config_failures;
                    throw std::runtime_error("settings unavailable");
                }
                return cfg;
            },
        .on_due =
            [this](LocalDateTime t) {
                due.push_back(t);
                if (fail_on_due) throw std::runtime_error("queue closed");
            },
        .on_state =
            [this](const ScheduleState& s) {
                states.push_back(s);
                if (fail_on_state) throw std::runtime_error("queue closed");
            },
        .is_busy =
            [this] {
                if (fail_is_busy) throw std::runtime_error("flag unavailable");
                return busy;
            },
        .now = [this] { return clock; },
    };
    // Declared after args, so args is fully built before the loop is constructed from it.
    ScheduleLoop loop{args};

    LoopHarness() {
        cfg.schedule_enabled = true;
        cfg.schedule_type = "daily";
        cfg.daily_time_hhmm = "09:00";
    }
    // Copying is deleted because the copied lambdas would still point at the original harness.
    LoopHarness(const LoopHarness&) = delete;

    // One pass, then the loop's one-second sleep.
    ScheduleState pass() {
        auto s = loop.pass();
        clock += 1s;
        return s;
    }
    // Passes until the clock reaches `until`.
    void run_until(LocalDateTime until) {
        while (clock < until) pass();
    }
};

// Two hours of one-second passes is 7200 passes, and each reports exactly one state.
TEST(ScheduleLoop, SwitchedOffReportsNoNextRunAndNeverSignals) {
    LoopHarness h;
    h.cfg.schedule_enabled = false;
    h.run_until(h.clock + 2h);
    EXPECT_TRUE(h.due.empty());
    ASSERT_EQ(h.states.size(), 7200u);
    for (const auto& s : h.states) EXPECT_EQ(s, (ScheduleState{false, std::nullopt, std::nullopt}));
}

// From 08:59 the first state already shows 09:00. The passes up to 09:00:30 signal exactly once,
// and the signal carries 09:00, which becomes the last run. The next run then moves to the 12th.
TEST(ScheduleLoop, DailyTimeOneMinuteAheadFallsDueOnceAndMovesToTheNextDay) {
    LoopHarness h;
    h.clock = make_local(2024, 3, 11, 8, 59, 0);
    EXPECT_EQ(h.pass().next_run, make_local(2024, 3, 11, 9, 0, 0));
    h.run_until(make_local(2024, 3, 11, 9, 0, 30));
    ASSERT_EQ(h.due.size(), 1u);
    EXPECT_EQ(h.due[0], make_local(2024, 3, 11, 9, 0, 0));
    EXPECT_EQ(h.states.back(), (ScheduleState{true, make_local(2024, 3, 12, 9, 0, 0), h.due[0]}));
}

// A due pass with the job busy skips the signal, moves the next run one minute later and leaves
// last_run unset. Once busy clears, the held 09:03 slot fires, and the daily 09:01 slot returns
// for the next day.
TEST(ScheduleLoop, DueWhileBusyMovesAMinuteAtATimeUntilTheJobEnds) {
    LoopHarness h;
    h.clock = make_local(2024, 3, 11, 9, 0, 0);
    h.cfg.daily_time_hhmm = "9:01";
    h.pass();
    h.busy = true;
    h.run_until(make_local(2024, 3, 11, 9, 1, 0));
    h.pass();  // due, busy
    EXPECT_TRUE(h.due.empty());
    EXPECT_EQ(h.loop.next_run(), make_local(2024, 3, 11, 9, 2, 0));
    h.run_until(make_local(2024, 3, 11, 9, 2, 0));
    EXPECT_EQ(h.loop.next_run(), make_local(2024, 3, 11, 9, 2, 0));
    h.pass();  // due again, still busy
    EXPECT_EQ(h.loop.next_run(), make_local(2024, 3, 11, 9, 3, 0));
    EXPECT_FALSE(h.loop.last_run().has_value());

    // Rewinding the clock to 09:02:30 leaves the held 09:03 slot still ahead.
    h.clock = make_local(2024, 3, 11, 9, 2, 30);
    h.busy = false;
    h.run_until(make_local(2024, 3, 11, 9, 3, 30));
    ASSERT_EQ(h.due.size(), 1u);
    EXPECT_EQ(h.due[0], make_local(2024, 3, 11, 9, 3, 0));
    EXPECT_EQ(h.loop.next_run(), make_local(2024, 3, 12, 9, 1, 0));
}

// Changing the destination, FTP, or a day list that normalises to the same value leaves 08:05 in
// place, not 08:06 counted from the later clock. Changing the kind or the time recomputes at once.
TEST(ScheduleLoop, OnlySchedulingFieldsMoveTheNextRun) {
    LoopHarness h;
    h.cfg.schedule_type = "interval";
    h.cfg.interval_minutes = 5;
    h.pass();
    const auto first = h.loop.next_run();
    EXPECT_EQ(first, make_local(2024, 3, 11, 8, 5, 0));

    h.clock += 1min;
    h.cfg.destination_dir = "/elsewhere";
    h.cfg.ftp_enabled = true;
    h.cfg.weekly_days = std::vector<int>{9};  // normalises to the same empty list
    h.pass();
    EXPECT_EQ(h.loop.next_run(), first);

    h.cfg.schedule_type = "daily";
    h.cfg.daily_time_hhmm = "10:00";
    h.pass();
    EXPECT_EQ(h.states.back().next_run, make_local(2024, 3, 11, 10, 0, 0));
    h.cfg.daily_time_hhmm = "10:30";
    h.pass();
    EXPECT_EQ(h.states.back().next_run, make_local(2024, 3, 11, 10, 30, 0));
}

// Five minutes after 08:00 gives 08:05, and the next run counts from that signal, giving 08:10.
TEST(ScheduleLoop, IntervalCountsFromStartThenFromEachSignal) {
    LoopHarness h;
    h.cfg.schedule_type = "interval";
    h.cfg.interval_minutes = 5;
    const auto start = h.clock;
    h.run_until(start + 5min + 1s);
    ASSERT_EQ(h.due.size(), 1u);
    EXPECT_EQ(h.due[0], start + 5min);
    EXPECT_EQ(h.loop.next_run(), start + 10min);
}

// At 09:30 the last run is 09:00, so a 15-minute interval gives 09:15, already past, and the next
// pass signals at once. That signal carries the pass's time, 09:30, and the following run is
// 09:45.
TEST(ScheduleLoop, ShortenedIntervalAlreadyPastIsSignalledOnTheNextPass) {
    LoopHarness h;
    h.cfg.schedule_type = "interval";
    h.cfg.interval_minutes = 60;
    const auto start = h.clock;
    h.run_until(start + 60min + 1s);
    ASSERT_EQ(h.due.size(), 1u);
    h.run_until(start + 90min);
    EXPECT_EQ(h.due.size(), 1u);
    h.cfg.interval_minutes = 15;
    h.pass();
    ASSERT_EQ(h.due.size(), 2u);
    EXPECT_EQ(h.due[1], start + 90min);
    EXPECT_EQ(h.loop.next_run(), start + 105min);
}

// Switching off reports no next run but keeps the 08:05 last run. Switching on 20 minutes later
// finds 08:10 already past and signals on that pass.
TEST(ScheduleLoop, SwitchingOffKeepsTheLastRun) {
    LoopHarness h;
    h.cfg.schedule_type = "interval";
    h.cfg.interval_minutes = 5;
    const auto start = h.clock;
    h.run_until(start + 5min + 1s);
    ASSERT_EQ(h.due.size(), 1u);

    h.cfg.schedule_enabled = false;
    h.pass();
    EXPECT_EQ(h.states.back(), (ScheduleState{false, std::nullopt, start + 5min}));
    h.clock += 20min;
    h.cfg.schedule_enabled = true;
    h.pass();  // the kept last run plus 5 minutes is long past
    ASSERT_EQ(h.due.size(), 2u);
}

// Invalid time text gives an enabled state with no next run rather than an exception escaping
// pass.
TEST(ScheduleLoop, InvalidTimeTextMeansNoNextRunUntilItIsFixed) {
    LoopHarness h;
    h.cfg.daily_time_hhmm = "25:00";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.pass(), (ScheduleState{true, std::nullopt, std::nullopt}));
    h.cfg.daily_time_hhmm = "08:30";
    EXPECT_EQ(h.pass().next_run, make_local(2024, 3, 11, 8, 30, 0));
}

// The same harness changes kind between passes, and neither kind produces a next run while
// switched on.
TEST(ScheduleLoop, KindWithoutNextRunWhileOn) {
    LoopHarness h;
    for (const char* kind : {"manual", "hourly"}) {
        h.cfg.schedule_type = kind;
        EXPECT_EQ(h.pass(), (ScheduleState{true, std::nullopt, std::nullopt})) << kind;
    }
}

// While get_config fails, the pass still reports an enabled state with no next run. The counter
// dropping from 2 to 1 shows one settings read on a pass that is not due. After the second
// failure, the pass at 08:00:03 computes tomorrow's 08:00.
TEST(ScheduleLoop, FailingCallbacksCostOnlyTheirPass) {
    LoopHarness h;
    h.cfg.daily_time_hhmm = "08:00:00";  // invalid, and then the settings cannot be read
    h.pass();
    h.config_failures = 2;
    EXPECT_EQ(h.pass(), (ScheduleState{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(h.config_failures, 1);
    h.cfg.daily_time_hhmm = "08:00";
    EXPECT_EQ(h.pass().next_run, std::nullopt);  // the second failure
    EXPECT_EQ(h.pass().next_run, make_local(2024, 3, 12, 8, 0, 0));

    // A failing on_due or on_state still signals exactly once per due time.
    LoopHarness g;
    g.fail_on_due = true;
    g.fail_on_state = true;
    g.run_until(make_local(2024, 3, 11, 9, 10, 0));
    ASSERT_EQ(g.due.size(), 1u);
    // The throw from on_due still moves the next run on, so 09:00 is not retried in the following
    // ten minutes of passes.
    EXPECT_EQ(g.loop.next_run(), make_local(2024, 3, 12, 9, 0, 0));

    // A busy flag that cannot be read holds the run back a minute.
    LoopHarness b;
    b.fail_is_busy = true;
    b.run_until(make_local(2024, 3, 11, 9, 0, 1));
    EXPECT_TRUE(b.due.empty());
    // The deferred slot is 09:01, one minute after the 09:00 pass that could not read the flag.
    EXPECT_EQ(b.loop.next_run(), make_local(2024, 3, 11, 9, 1, 0));
}

// Starting at 08:59:59, the second pass is the 09:00 signal. The loop must still treat 09:00 as
// done through 09:05 and keep tomorrow as the next run.
TEST(ScheduleLoop, SettingsFailingRightAfterTheSignalDoNotRepeatIt) {
    LoopHarness h;
    h.clock = make_local(2024, 3, 11, 8, 59, 59);
    h.pass();
    h.config_failures = 0;
    // Replaces the harness's on_due in args after the loop was built, without the fail_on_due
    // behaviour.
    h.args.on_due = [&h](LocalDateTime t) {
        h.due.push_back(t);
        h.config_failures = 1;  // the re-read after the signal fails
    };
    h.pass();
    ASSERT_EQ(h.due.size(), 1u);
    h.run_until(make_local(2024, 3, 11, 9, 5, 0));
    EXPECT_EQ(h.due.size(), 1u);
    EXPECT_EQ(h.loop.next_run(), make_local(2024, 3, 12, 9, 0, 0));
}

}  // namespace
}  // namespace tavorel::scheduler
