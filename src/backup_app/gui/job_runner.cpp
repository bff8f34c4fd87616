#include <exception>
#include <memory>

#include <QDir>
#include <QLabel>

#include "backup_app/gui/backup_app.h"
#include "backup_app/job/backup_job.h"
#include "backup_app/job/job_lock.h"
#include "backup_app/job/run_checks.h"

namespace tavorel::gui {

namespace {

// Shows a refusal; true when the job may still start (the processor question answered yes).
bool show_refusal(Prompts& prompts, QWidget* parent, const job::Refusal& refusal) {
    const QString title = QString::fromStdString(refusal.title);
    const QString text = QString::fromStdString(refusal.text);
    switch (refusal.kind) {
    case job::BoxKind::information:
        prompts.information(parent, title, text);
        return false;
    case job::BoxKind::warning:
        prompts.warning(parent, title, text);
        return false;
    case job::BoxKind::error:
        prompts.error(parent, title, text);
        return false;
    case job::BoxKind::question:
        return prompts.question(parent, title, text);
    }
    return false;
}

}  // namespace

job::RunReadings BackupApp::run_readings() const {
    job::RunReadings readings = job::stats_readings(*_stats);
    if (readings_.on_battery_power) readings.on_battery_power = readings_.on_battery_power;
    if (readings_.sample_cpu_percent) readings.sample_cpu_percent = readings_.sample_cpu_percent;
    return readings;
}

void BackupApp::_run_now() {
    start_job(false);
}

void BackupApp::_run_scheduled() {
    start_job(true);
}

void BackupApp::start_job(bool scheduled) {
    // The user chose to quit: the window closes once the running job has ended.
    if (_closing)
        return;
    job::BackupJobArgs job{
        .cfg = _get_config_from_vars(),
        .encrypt_password = _vars.encrypt_password,
        .profile = _active_profile,
        .app_dir = _app_dir(),
        .cancel_event = _cancel_event,
    };
    if (auto refusal = job::check_run({
            .busy = _busy,
            .cfg = job.cfg,
            .encrypt_password = job.encrypt_password,
            .readings = run_readings(),
        })) {
        if (!show_refusal(prompts(), this, *refusal)) return;
        // The question ran the event loop: a due run or another press may have started a job
        // meanwhile. The checks run again without the readings, so nothing is asked twice.
        if (auto again = job::check_run({
                .busy = _busy,
                .cfg = job.cfg,
                .encrypt_password = job.encrypt_password,
            })) {
            show_refusal(prompts(), this, *again);
            return;
        }
    }

    // One job per profile across processes: another window or `tavorel-cli run` may be running
    // this profile's job, which nothing in this window can see.
    try {
        job.lock = std::make_shared<job::JobLock>(job::JobLock::take(job.app_dir, job.profile));
    } catch (const job::JobLockError& e) {
        if (!e.held_elsewhere())
            prompts().error(this, QStringLiteral("Erro no backup"), QString::fromUtf8(e.what()));
        else if (scheduled)
            _append_log(QStringLiteral(
                "Backup agendado não iniciado: já existe um backup deste perfil em andamento."));
        else
            prompts().information(this, QStringLiteral("Em andamento"),
                                  QString::fromUtf8(e.what()));
        return;
    }

    _cancel_event.clear();
    _set_busy(true);
    append_log_entries(job::job_start_lines(job.cfg));

    // The worker holds its own snapshot, the cancel flag and the queue: nothing of the window, so
    // it may outlive it.
    job.post = [queue = _queue](const std::string& kind, gui_logic::Payload payload) {
        queue->post(kind, std::move(payload));
    };
    try {
        start_worker_([job = std::move(job)] { job::run_backup_job(job); });
    } catch (const std::exception& e) {
        // No worker, so no end message will come: the job ends here, without a history record.
        _handle_error(QStringLiteral("Não foi possível iniciar o backup: ") + QString::fromLocal8Bit(e.what()));
    }
}

void BackupApp::_cancel_backup() {
    if (!_busy) return;
    _cancel_event.set();
    _append_log(QStringLiteral("Cancelamento solicitado."));
}

void BackupApp::_handle_done(const QString& out_path) {
    // A job without a local copy names what it stored on the FTP server ("/pasta/Backup_x.zip"),
    // a server's path that keeps its slashes; a local path never starts with one on Windows.
    const QString path = out_path.startsWith(QLatin1Char('/')) ? out_path : QDir::toNativeSeparators(out_path);
    _set_busy(false);
    _append_log(QStringLiteral("Backup concluído: ") + path);
    _try_toast(QStringLiteral("Backup concluído"), path);
    _lbl_status->setText(QStringLiteral("Backup concluído."));
    if (_closing)
        close();
}

void BackupApp::_handle_error(const QString& msg) {
    _set_busy(false);
    _append_log(QStringLiteral("Erro: ") + msg);
    if (_closing) {
        // The cancellation the user asked for on the way out: nobody is left to read a box.
        close();
        return;
    }
    prompts().error(this, QStringLiteral("Erro no backup"), msg);
    // A job started while the box was open keeps its own status.
    if (!_busy) _lbl_status->setText(QStringLiteral("Erro no backup."));
}

}  // namespace tavorel::gui
