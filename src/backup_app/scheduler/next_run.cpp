/*
 * Works out a schedule's next run time from local wall-clock date-times. compute_next_run picks by
 * schedule kind: interval adds minutes to the last run or to now, while daily, weekly and monthly
 * each pick a date and set its time through _with_time. _with_time reads the text through
 * BackupConfig's own time parsing. The daily, weekly and monthly results are strictly later than
 * `now`.
 */
#include "backup_app/scheduler/next_run.h"

#include <algorithm>

namespace tavorel::scheduler {

using namespace std::chrono;
namespace kinds = config::schedule_types;

namespace {

// Monday = 0 ... Sunday = 6.
unsigned week_day_number(local_days d) { return weekday{d}.iso_encoding() - 1; }

unsigned days_in_month(year y, month m) { return static_cast<unsigned>((y / m / last).day()); }

local_days clamped_day(year y, month m, long long wanted) {
    const long long last_day = days_in_month(y, m);
    // A wanted day of 31 in February 2024 becomes 29; 0 or a negative number becomes 1.
    const auto d = static_cast<unsigned>(std::clamp(wanted, 1LL, last_day));
    return local_days{y / m / day{d}};
}

}  // namespace

LocalDateTime _with_time(LocalDateTime d, const std::string& hhmm) {
    // A throwaway config reuses the settings' time parsing, including its InvalidTimeError on bad
    // text.
    const config::TimeOfDay t = config::BackupConfig{.daily_time_hhmm = hhmm}.daily_time();
    return LocalDateTime{floor<days>(d)} + hours{t.hour} + minutes{t.minute};
}

LocalDateTime _next_daily(LocalDateTime now, const std::string& hhmm) {
    const LocalDateTime candidate = _with_time(now, hhmm);
    // A time equal to now counts as passed: at exactly 08:00 with "08:00" the result is tomorrow.
    return candidate > now ? candidate : candidate + days{1};
}

LocalDateTime _next_weekly(LocalDateTime now, std::vector<int> days_list, const std::string& hhmm) {
    std::sort(days_list.begin(), days_list.end());
    days_list.erase(std::unique(days_list.begin(), days_list.end()), days_list.end());
    if (days_list.empty()) return _next_daily(now, hhmm);
    const local_days today = floor<days>(now);
    // Two weeks are searched, so a listed day that is only today, with its time already gone, is
    // found again at add = 7.
    for (int add = 0; add < 14; ++add) {
        const local_days date = today + days{add};
        if (!std::binary_search(days_list.begin(), days_list.end(), static_cast<int>(week_day_number(date)))) continue;
        const LocalDateTime candidate = _with_time(LocalDateTime{date}, hhmm);
        if (candidate > now) return candidate;
    }
    // Only day numbers outside 0..6 get here.
    return _next_daily(now, hhmm);
}

LocalDateTime _next_monthly(LocalDateTime now, long long day_of_month, const std::string& hhmm) {
    const year_month_day today{floor<days>(now)};
    const LocalDateTime candidate =
        _with_time(LocalDateTime{clamped_day(today.year(), today.month(), day_of_month)}, hhmm);
    if (candidate > now) return candidate;
    // Day 31 with this month's time gone in January 2024 moves to February 29.
    const year_month next = year_month{today.year(), today.month()} + months{1};
    return _with_time(LocalDateTime{clamped_day(next.year(), next.month(), day_of_month)}, hhmm);
}

std::optional<LocalDateTime> compute_next_run(const config::BackupConfig& cfg, const ComputeNextRunArgs& args) {
    if (!cfg.schedule_enabled) return std::nullopt;
    const LocalDateTime now = args.now ? *args.now : now_local();
    const std::string& kind = cfg.schedule_type;
    if (kind == kinds::MANUAL) return std::nullopt;
    if (kind == kinds::INTERVAL) {
        // Intervals below one minute are raised to one minute.
        const minutes step{std::max(cfg.interval_minutes, 1)};
        return (args.last_run ? *args.last_run : now) + step;
    }
    if (kind == kinds::DAILY) return _next_daily(now, cfg.daily_time_hhmm);
    if (kind == kinds::WEEKLY) return _next_weekly(now, cfg.normalized_weekly_days(), cfg.daily_time_hhmm);
    if (kind == kinds::MONTHLY) return _next_monthly(now, cfg.monthly_day, cfg.daily_time_hhmm);
    return std::nullopt;
}

}  // namespace tavorel::scheduler
