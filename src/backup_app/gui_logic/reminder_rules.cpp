/*
 * Decides whether a due schedule reminder runs the backup or is held back, and formats the
 * reminder and next-run texts.
 */
#include "backup_app/gui_logic/reminder_rules.h"

#include <cstdio>

#include "backup_app/gui_logic/formatting.h"
#include "backup_app/job/number_text.h"

namespace tavorel::gui_logic {

using namespace std::chrono;

namespace {

struct Fields {
    unsigned day, month;
    long long hour, minute, second;
};

// The calendar day and month and the time of day of a local time, with sub-second parts truncated.
Fields fields(scheduler::LocalDateTime t) {
    const auto date = floor<days>(t);
    const year_month_day ymd{date};
    const hh_mm_ss<microseconds> tod{t - date};
    return {static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()), tod.hours().count(),
            tod.minutes().count(), tod.seconds().count()};
}

}  // namespace

// The end is truncated to whole seconds, so a snooze always ends on a second boundary, ten minutes
// out.
scheduler::LocalDateTime snooze_end(scheduler::LocalDateTime now) { return floor<seconds>(now) + minutes(10); }

std::string day_month_time_text(scheduler::LocalDateTime t) {
    const Fields f = fields(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02u/%02u %02lld:%02lld:%02lld", f.day, f.month, f.hour, f.minute, f.second);
    return buf;
}

// The checks go in order: a busy window, an active snooze, a config that cannot be read, and a
// disabled or manual schedule. Each of these yields the default decision. Then battery, then CPU,
// can hold the backup back for ten minutes.
ReminderDecision decide_reminder(const ReminderArgs& args) {
    if (args.busy) return {};
    if (args.snooze_until && args.now < *args.snooze_until) return {};
    config::BackupConfig cfg;
    try {
        // Any failure to read the settings is treated as no reminder rather than passed on.
        cfg = args.get_config();
    } catch (...) {
        return {};
    }
    if (!cfg.schedule_enabled || cfg.schedule_type == config::schedule_types::MANUAL) return {};
    if (cfg.require_ac_power && job::battery_holds(args.readings))
        return {ReminderAction::hold_back, "Agendamento adiado: notebook na bateria.", snooze_end(args.now)};
    if (cfg.cpu_limit_enabled) {
        const std::optional<double> cpu = job::cpu_reading(args.readings);
        // A missing CPU reading does not hold the backup back. Example: a reading of 85.5 with a
        // limit of 80 gives "CPU 86% > 80%."
        if (cpu && *cpu > cfg.cpu_limit_percent)
            return {ReminderAction::hold_back,
                    "Agendamento adiado: CPU " + std::to_string(job::round_half_even(*cpu)) + "% > " +
                        std::to_string(cfg.cpu_limit_percent) + "%.",
                    snooze_end(args.now)};
    }
    // The message shows `when`, not `now`.
    return {ReminderAction::run, "Lembrete: backup agendado (" + day_month_time_text(args.when) + ").", std::nullopt};
}

ScheduleLabel schedule_label_for(const scheduler::ScheduleState& st, const std::string& last_logged) {
    if (!st.enabled || !st.next_run) return {"Próximo: --", std::nullopt};
    const Fields f = fields(*st.next_run);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02u/%02u %02lld:%02lld", f.day, f.month, f.hour, f.minute);
    std::string text = std::string("Próximo: ") + buf;
    // The second value is set only when the text differs from `last_logged`, so an unchanged label
    // is not logged again.
    if (text == last_logged) return {text, std::nullopt};
    return {text, text};
}

}  // namespace tavorel::gui_logic
