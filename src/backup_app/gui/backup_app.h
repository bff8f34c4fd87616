#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QMainWindow>
#include <QString>

#include "backup_app/config/app_config.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/core/progress.h"
#include "backup_app/gui/prompts.h"
#include "backup_app/gui/restore_dialog.h"
#include "backup_app/gui_logic/message_queue.h"
#include "backup_app/gui_logic/save_warning.h"
#include "backup_app/gui_logic/window_vars.h"
#include "backup_app/job/run_checks.h"
#include "backup_app/platform/autostart.h"
#include "backup_app/scheduler/scheduler.h"
#include "backup_app/system_stats/system_stats.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tavorel::gui {

class SegmentedBar;

// What the window is built with. The program uses the defaults; tests give a temporary program
// folder, scripted prompts and readings of their own.
struct BackupAppOptions {
    std::filesystem::path app_dir;             // empty: the folder of the executable, links resolved
    std::shared_ptr<Prompts> prompts;          // null: Qt's own boxes and dialogs
    system_stats::StatsSources stats_sources;  // default: this computer
    std::function<void(const QString& title, const QString& text)> notify;  // null: desktop notifications
    // The battery and processor conditions of a run; an unset reading is taken from `_stats`.
    job::RunReadings readings;
    std::function<scheduler::LocalDateTime()> clock;  // null: this computer's local time
    // Starts the backup worker, and each FTP test worker, on its own thread; null: a detached
    // background thread. It throws when no thread can be started.
    std::function<void(std::function<void()> work)> start_worker;
    // Starts the listing of the profile's backups that the restore dialog shows; null: a detached
    // background thread.
    std::function<void(std::function<void()> work)> start_listing;
    // How long closing the window waits for a job it cancelled to end.
    std::chrono::milliseconds close_wait = std::chrono::seconds(30);
};

// Colours of one settings button: normal and while hovered or pressed.
struct ButtonColors {
    QColor bg, fg, active_bg, active_fg;

    bool operator==(const ButtonColors&) const = default;
};

// The main window and the application: it owns the settings of every profile, the window
// settings state, the controls, the activity log, the busy and cancel flags and the queue through
// which worker threads report. Its members are defined in one file per topic:
//   backup_app.cpp      construction, program folder, busy state, sizing, theme, notifications
//   message_pump.cpp    the queue and its pump
//   activity_log.cpp    the log and the settings summary
//   window_settings.cpp the window settings state and its snapshot
//   window_layout.cpp   the controls, the settings buttons' colours and the folder pickers
//   profiles.cpp        the profiles and saving
//   settings_dialogs.cpp the three settings dialogs and the FTP test
//   log_export.cpp      exporting the activity log
//   history_view.cpp    the history box
//   readouts.cpp        progress display and load readouts
//   job_runner.cpp      starting, cancelling and ending a backup job
//   restore_runner.cpp  the restore dialog's job: starting and ending it (restore_dialog.cpp)
//   scheduled_runs.cpp  the scheduler's wiring, due runs and the "Próximo:" label
// Every member is for the GUI thread only, except where a comment says otherwise. The members are
// public so that each topic's tests can drive and read them directly.
class BackupApp : public QMainWindow {
    Q_OBJECT

public:
    BackupApp();
    explicit BackupApp(BackupAppOptions options);
    ~BackupApp() override;

    // --- program folder and files
    std::filesystem::path _app_dir() const { return app_dir_; }
    std::filesystem::path _config_path;
    std::filesystem::path _history_path;

    // --- shared with worker threads: only these may be captured by them (through copies)
    gui_logic::MessageQueuePtr _queue;
    core::CancelEvent _cancel_event;
    std::atomic<bool> _busy{false};  // written on the GUI thread, read by the scheduler thread

    // --- settings
    std::unique_ptr<system_stats::StatsReader> _stats;
    config::AppConfig _app_cfg;
    std::string _active_profile;
    config::BackupConfig _cfg;
    gui_logic::WindowVars _vars;  // the window variables (`_var_source` is `_vars.source`, ...)
    gui_logic::SaveWarnings _save_warnings;  // what `_save` already warned about
    std::unique_ptr<scheduler::Scheduler> _scheduler;
    QString _last_next_run_text;

    // --- message pump (message_pump.cpp)
    void _drain_queue();
    void _dispatch(gui_logic::Message& message);
    // The function the scheduler thread calls for the current settings: the snapshot copy.
    // Safe from any thread.
    config::BackupConfig _scheduler_get_config() const;

    // --- activity log (activity_log.cpp)
    void _append_log(const QString& msg);
    void _append_log(const std::string& msg) { append_log_entries({msg}); }
    // Appends several entries at once, with the same result as appending each in turn.
    void append_log_entries(const std::vector<std::string>& msgs);
    void _log_config_summary();
    // The log's text lines, without the trailing empty line after the last line break.
    int log_line_count() const;

    // --- busy state, sizing, theme, notifications (backup_app.cpp)
    void _set_busy(bool busy);
    void _fit_window();
    void _center_modal(QWidget* win);
    void _try_theme();
    void _try_toast(const QString& title, const QString& msg);

    // --- window settings state (window_settings.cpp)
    config::BackupConfig _get_config_from_vars() const;
    void _load_vars_from_config();
    // Replaces every window variable (dialogs write their results back through here): updates
    // the bound controls and the scheduler's snapshot; the button colours are left alone.
    void _set_vars(const gui_logic::WindowVars& vars);

    // --- layout (window_layout.cpp)
    void _build_ui();
    void _update_config_buttons();
    void _set_status_button(QPushButton* btn, bool active);
    void _browse_source();
    void _browse_dest();
    static ButtonColors button_colors(const QPushButton* btn);

    // --- profiles (profiles.cpp)
    void _refresh_profiles();
    void _on_profile_change();
    void _new_profile();
    void _delete_profile();
    void _save();
    // What `_save` registers or removes start-with-system with; tests put a recorder here.
    std::function<platform::AutostartResult(const platform::ApplyAutostartArgs&)> apply_autostart =
        platform::_apply_autostart;

    // --- settings dialogs (settings_dialogs.cpp)
    void _open_backup_settings();
    void _open_ftp_settings();
    void _open_schedule_settings();
    void _test_ftp();

    // --- log export and history (log_export.cpp, history_view.cpp)
    void _export_log();
    void _show_history();

    // --- readouts (readouts.cpp)
    void _handle_progress(const core::ProgressInfo& p);
    void _tick_stats();
    void show_stats(const system_stats::Stats& stats);

    // --- backup job (job_runner.cpp)
    void _run_now();
    void _cancel_backup();
    void _handle_done(const QString& out_path);
    void _handle_error(const QString& msg);
    // `_run_now` for a due run: a job of the profile running elsewhere is logged, not boxed.
    void _run_scheduled();

    // --- restore (restore_runner.cpp): a job for `_busy` like a backup, cancelled by "Cancelar"
    void _restore();
    void _handle_restore_done(const QString& summary);
    void _handle_restore_error(const QString& msg);
    QPushButton* _btn_restore = nullptr;
    bool _restoring = false;  // the job for `_busy` is a restore
    // The restore dialog's fields while the restore they started runs, and after it failed.
    RestoreDialogText _restore_typed;

    // --- scheduled runs (scheduled_runs.cpp)
    void _start_scheduler();
    void _handle_reminder(scheduler::LocalDateTime when);
    void _handle_schedule(const scheduler::ScheduleState& st);
    std::optional<scheduler::LocalDateTime> _snooze_until;  // reminders before it are ignored

    // --- closing during a job; warnings at start (backup_app, profiles, scheduled_runs.cpp)
    void closeEvent(QCloseEvent* event) override;
    bool _closing = false;  // "Sair" answered yes: the window closes once the job has ended
    void _warn_incomplete_config();
    void _warn_scheduled_without_password();

    // --- handlers of the message kinds that need a box
    void _handle_ftp_ok();
    void _handle_ftp_fail(const QString& msg);
    // "Testar" met a certificate that did not pass the check: asks whether to trust it (twice for
    // one that replaced a pinned certificate) and on yes puts its fingerprint into the state.
    void _handle_ftp_cert(const ftp::FtpCertificateRefusal& refusal);

    // --- controls kept as fields
    QComboBox* _cmb_profile = nullptr;
    QLineEdit* _ent_source = nullptr;
    QLineEdit* _ent_dest = nullptr;
    QPushButton* _btn_browse_source = nullptr;
    QPushButton* _btn_browse_dest = nullptr;
    QPushButton* _btn_new_profile = nullptr;
    QPushButton* _btn_delete_profile = nullptr;
    QCheckBox* _chk_local = nullptr;
    QPushButton* _btn_backup = nullptr;
    QPushButton* _btn_ftp = nullptr;
    QPushButton* _btn_sched = nullptr;
    QPushButton* _btn_save = nullptr;
    QPushButton* _btn_run = nullptr;
    QPushButton* _btn_cancel = nullptr;
    QPushButton* _btn_export_log = nullptr;
    QPushButton* _btn_history = nullptr;
    QLabel* _lbl_next = nullptr;
    SegmentedBar* _seg_progress = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _lbl_prog = nullptr;
    QPlainTextEdit* _txt_log = nullptr;
    SegmentedBar* _seg_cpu = nullptr;
    SegmentedBar* _seg_ram = nullptr;
    QLabel* _lbl_cpu_pct = nullptr;
    QLabel* _lbl_ram_pct = nullptr;
    QLabel* _lbl_signature = nullptr;
    QLabel* _lbl_status = nullptr;
    QTimer* _pump_timer = nullptr;
    QTimer* _stats_timer = nullptr;

    // Remembered default colours of the settings buttons; absent until first coloured.
    std::optional<QColor> _btn_default_bg, _btn_default_fg, _btn_default_active_bg, _btn_default_active_fg;

    Prompts& prompts() { return *prompts_; }

private:
    // Pushes the bound variables into their controls and refreshes the snapshot.
    void sync_bound_controls();
    void refresh_snapshot();
    // Writes the settings file; on failure shows the "Erro" box and returns false.
    bool write_app_config(const config::AppConfig& app);
    // Puts the selector (and its variable) back on the active profile.
    void show_active_profile_in_selector();
    // The run conditions and the local time, as injected or from this computer.
    job::RunReadings run_readings() const;
    scheduler::LocalDateTime now() const;
    void start_job(bool scheduled);

    std::filesystem::path app_dir_;
    std::shared_ptr<Prompts> prompts_;
    std::function<void(const QString&, const QString&)> notify_;
    job::RunReadings readings_;
    std::function<scheduler::LocalDateTime()> clock_;
    std::function<void(std::function<void()>)> start_worker_;
    std::function<void(std::function<void()>)> start_listing_;
    std::chrono::milliseconds close_wait_;
    bool close_anyway_ = false;  // the wait for a cancelled job is over
    // Shared with the scheduler thread's `get_config`.
    std::shared_ptr<gui_logic::SettingsSnapshot> snapshot_;
};

}  // namespace tavorel::gui
