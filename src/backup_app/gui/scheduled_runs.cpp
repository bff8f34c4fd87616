#include <QLabel>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/reminder_rules.h"

namespace tavorel::gui {

scheduler::LocalDateTime BackupApp::now() const { return clock_ ? clock_() : scheduler::now_local(); }

void BackupApp::_start_scheduler() {
    // The scheduler thread reads the settings from the snapshot copy and reports through the
    // queue only; neither reaches a widget or a window variable.
    std::weak_ptr<gui_logic::SettingsSnapshot> snapshot = snapshot_;
    std::weak_ptr<gui_logic::MessageQueue> queue = _queue;
    _scheduler = std::make_unique<scheduler::Scheduler>(scheduler::SchedulerArgs{
        .get_config = [snapshot] {
            auto s = snapshot.lock();
            return s ? s->get() : config::BackupConfig{};
        },
        .on_due = [queue](scheduler::LocalDateTime when) {
            if (auto q = queue.lock()) q->post("reminder", when);
        },
        .on_state = [queue](const scheduler::ScheduleState& st) {
            if (auto q = queue.lock()) q->post("schedule", st);
        },
        // The scheduler is stopped before the window's members go (see the destructor).
        .is_busy = [this] { return _busy.load(); },
    });
    _scheduler->start();
}

void BackupApp::_handle_reminder(scheduler::LocalDateTime when) {
    const gui_logic::ReminderDecision decision = gui_logic::decide_reminder({
        .when = when,
        .now = now(),
        .busy = _busy,
        .snooze_until = _snooze_until,
        .get_config = [this] { return _get_config_from_vars(); },
        .readings = run_readings(),
    });
    switch (decision.action) {
    case gui_logic::ReminderAction::ignore:
        return;
    case gui_logic::ReminderAction::hold_back:
        _append_log(decision.log_line);
        _snooze_until = decision.snooze_until;
        return;
    case gui_logic::ReminderAction::run:
        _append_log(decision.log_line);
        _try_toast(QString::fromUtf8(gui_logic::REMINDER_TOAST_TITLE), QString::fromUtf8(gui_logic::REMINDER_TOAST_TEXT));
        _run_scheduled();
        return;
    }
}

void BackupApp::_warn_scheduled_without_password() {
    // The password is never stored, so after every start such a schedule would only be refused at
    // each due time.
    const config::BackupConfig cfg = _get_config_from_vars();
    if (!cfg.schedule_enabled || cfg.schedule_type == "manual" || !cfg.encrypt_enabled ||
        !_vars.encrypt_password.empty())
        return;
    _append_log(QStringLiteral(
        "Agendamento: a criptografia está ativada, mas a senha não fica salva. Informe-a "
        "em \"Configurar Backup\" para que o backup agendado seja executado."));
    _try_toast(QStringLiteral("Backup agendado sem senha"),
               QStringLiteral("Informe a senha da criptografia em \"Configurar Backup\"."));
}

void BackupApp::_handle_schedule(const scheduler::ScheduleState& st) {
    const gui_logic::ScheduleLabel label = gui_logic::schedule_label_for(st, _last_next_run_text.toStdString());
    _lbl_next->setText(QString::fromStdString(label.label));
    if (label.log_line) {
        _last_next_run_text = QString::fromStdString(*label.log_line);
        _append_log(_last_next_run_text);
    }
}

}  // namespace tavorel::gui
