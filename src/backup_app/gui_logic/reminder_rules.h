#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backup_app/config/backup_config.h"
#include "backup_app/job/run_checks.h"
#include "backup_app/scheduler/local_time.h"
#include "backup_app/scheduler/schedule_loop.h"

// What the window does with the scheduler's messages: whether a due run starts, is held back or
// is ignored (`_handle_reminder`), and the "Próximo:" label with its log line (`_handle_schedule`).
namespace tavorel::gui_logic {

inline constexpr const char* REMINDER_TOAST_TITLE = "Lembrete de backup";
inline constexpr const char* REMINDER_TOAST_TEXT = "Executando backup agendado agora.";

struct ReminderArgs {
    scheduler::LocalDateTime when;  // the time the scheduler found the run due
    scheduler::LocalDateTime now;   // the current local time
    bool busy = false;
    std::optional<scheduler::LocalDateTime> snooze_until;
    // The window's settings snapshot; taken only once the busy and hold-back checks have passed.
    std::function<config::BackupConfig()> get_config;
    job::RunReadings readings;
};

enum class ReminderAction {
    ignore,     // nothing logged, nothing changed
    hold_back,  // log `log_line`, replace the hold-back end with `snooze_until`
    run,        // log `log_line`, show the reminder notification, then `_run_now`
};

struct ReminderDecision {
    ReminderAction action = ReminderAction::ignore;
    std::string log_line;
    std::optional<scheduler::LocalDateTime> snooze_until;
};

// The five checks of a due run in order, then the start. Never throws.
ReminderDecision decide_reminder(const ReminderArgs& args);

// The end of a hold-back starting at `now`: whole seconds, ten minutes on.
scheduler::LocalDateTime snooze_end(scheduler::LocalDateTime now);

// "31/05 23:59:07".
std::string day_month_time_text(scheduler::LocalDateTime t);

struct ScheduleLabel {
    std::string label;                     // "Próximo: --" or "Próximo: 31/05 23:59"
    std::optional<std::string> log_line;  // the label text when it must be logged and remembered
};

// The "Próximo:" label for one scheduler state. The text is logged (and becomes the new
// `last_logged`) only when it differs from the last one logged; "--" is never logged.
ScheduleLabel schedule_label_for(const scheduler::ScheduleState& st, const std::string& last_logged);

}  // namespace tavorel::gui_logic
