#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup_app/config/backup_config.h"
#include "backup_app/scheduler/local_time.h"

// When a profile's schedule next wants a run. Pure functions on local wall-clock date-times.
namespace tavorel::scheduler {

struct ComputeNextRunArgs {
    std::optional<LocalDateTime> now;       // absent: the current local time
    std::optional<LocalDateTime> last_run;  // the moment of the previous due signal, if any
};

// The next run time, or absent when the schedule is off or its kind gives none.
// throws config::InvalidTimeError when the kind needs `daily_time_hhmm` and it is not a valid time
std::optional<LocalDateTime> compute_next_run(const config::BackupConfig& cfg, const ComputeNextRunArgs& args = {});

// `d` on the same date at the text's hour and minute, second and fraction 0.
// throws config::InvalidTimeError
LocalDateTime _with_time(LocalDateTime d, const std::string& hhmm);

// The first time of day `hhmm` strictly later than `now`. throws config::InvalidTimeError
LocalDateTime _next_daily(LocalDateTime now, const std::string& hhmm);

// The first of the week days `days` (0 = Monday ... 6 = Sunday) at `hhmm` strictly later than
// `now`; daily when no day is given. throws config::InvalidTimeError
LocalDateTime _next_weekly(LocalDateTime now, std::vector<int> days, const std::string& hhmm);

// Day `day_of_month` (clamped to the month's length, and to at least 1) at `hhmm`, in this month
// when still ahead of `now`, else in the next. throws config::InvalidTimeError
LocalDateTime _next_monthly(LocalDateTime now, long long day_of_month, const std::string& hhmm);

}  // namespace tavorel::scheduler
