#include <exception>

#include <QDir>
#include <QLabel>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/restore_dialog.h"
#include "backup_app/job/restore_job.h"
#include "backup_app/platform/path_text.h"

namespace tavorel::gui {

namespace {

QString path_text(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(QString::fromStdString(platform::utf8_text(path)));
}

}  // namespace

void BackupApp::_restore() {
    auto refuse_busy = [this] {
        prompts().information(
            this, QStringLiteral("Em andamento"),
            QStringLiteral("Já existe um backup ou uma restauração em andamento."));
    };
    if (_busy)
        return refuse_busy();
    const config::BackupConfig profile = _get_config_from_vars();
    RestoreDialog dialog(this, prompts(), QString::fromStdString(profile.destination_dir), _restore_typed,
                         {.profile = profile, .start_worker = start_listing_});
    _center_modal(&dialog);
    const int result = prompts().exec(dialog);
    _restore_typed = dialog.typed();
    if (result != QDialog::Accepted)
        return;
    // The dialog ran the event loop: a due run may have started a backup meanwhile.
    if (_busy)
        return refuse_busy();

    job::RestoreJobArgs job = dialog.args();
    job.cancel_event = _cancel_event;
    _cancel_event.clear();
    _set_busy(true);
    _restoring = true;
    _lbl_status->setText(QStringLiteral("Restauração em andamento..."));
    const QString what = job.stored_in ? QString::fromStdString(job.stored_in->describe() + "/" + job.stored_name)
                                       : path_text(job.backup);
    _append_log(QStringLiteral("Restaurando ") + what + QStringLiteral(" em ") +
                path_text(job.destination_dir) + QStringLiteral("..."));

    // Like the backup worker, the restore holds only its own arguments, the cancel flag and the
    // queue.
    job.post = [queue = _queue](const std::string& kind, gui_logic::Payload payload) {
        queue->post(kind, std::move(payload));
    };
    try {
        start_worker_([job = std::move(job)] { job::run_restore_job(job); });
    } catch (const std::exception& e) {
        _handle_restore_error(QStringLiteral("Não foi possível iniciar a restauração: ") +
                              QString::fromLocal8Bit(e.what()));
    }
}

void BackupApp::_handle_restore_done(const QString& summary) {
    _set_busy(false);
    _restoring = false;
    _restore_typed = {};
    _append_log(summary);
    _try_toast(QStringLiteral("Restauração concluída"), summary);
    _lbl_status->setText(QStringLiteral("Restauração concluída."));
    if (_closing)
        close();
}

void BackupApp::_handle_restore_error(const QString& msg) {
    _set_busy(false);
    _restoring = false;
    // The files left out are already in the log, one a line; the box lists them again.
    _append_log(QStringLiteral("Erro: ") + msg.section(QLatin1Char('\n'), 0, 0));
    if (_closing) {
        // Cancelled on the way out: nobody is left to read a box.
        close();
        return;
    }
    prompts().error(this, QStringLiteral("Erro"), msg);
    // A job started while the box was open keeps its own status.
    if (!_busy)
        _lbl_status->setText(QStringLiteral("Erro na restauração."));
}

}  // namespace tavorel::gui
