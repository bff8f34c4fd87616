#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/config/backup_config.h"
#include "backup_app/scheduler/local_time.h"

namespace tavorel::scheduler {

// What the scheduler reports once a second.
struct ScheduleState {
    bool enabled = false;
    std::optional<LocalDateTime> next_run;  // absent when switched off or when the kind gives none
    std::optional<LocalDateTime> last_run;  // the last due signal; absent until the first

    bool operator==(const ScheduleState&) const = default;
};

// What the scheduler is built with. All callbacks run on the scheduler thread; they are expected
// not to fail, but a failure only costs the pass it happened in.
struct SchedulerArgs {
    std::function<config::BackupConfig()> get_config;
    std::function<void(LocalDateTime)> on_due;
    std::function<void(const ScheduleState&)> on_state;
    std::function<bool()> is_busy;
    // The local clock; tests pass a clock of their own.
    std::function<LocalDateTime()> now = now_local;
    // Waits between passes. Empty: a wait of the given length that `stop` cuts short.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The state of one run of the scheduler thread and the pass it makes once a second.
class ScheduleLoop {
public:
    explicit ScheduleLoop(const SchedulerArgs& args) : args_(args) {}

    // Reads the settings, keeps the next run time, reports the state and signals a due run when
    // the time has come and no job runs. Never throws: a failing callback or an invalid time text
    // leaves the pass without a next run, and the next pass computes it again.
    ScheduleState pass();

    const std::optional<LocalDateTime>& next_run() const { return next_run_; }
    const std::optional<LocalDateTime>& last_run() const { return last_run_; }

private:
    // The scheduling fields of the settings; only a change of these moves the next run.
    struct CfgSig {
        bool schedule_enabled;
        std::string schedule_type;
        int interval_minutes;
        std::string daily_time_hhmm;
        std::vector<int> weekly_days;
        int monthly_day;

        bool operator==(const CfgSig&) const = default;
    };
    static CfgSig signature(const config::BackupConfig& cfg);

    std::optional<LocalDateTime> next_run_for(const config::BackupConfig& cfg) const;
    void run_pass(ScheduleState& reported);

    const SchedulerArgs& args_;
    std::optional<LocalDateTime> next_run_;
    std::optional<LocalDateTime> last_run_;
    std::optional<CfgSig> last_cfg_sig_;
    bool last_enabled_ = false;
};

}  // namespace tavorel::scheduler
