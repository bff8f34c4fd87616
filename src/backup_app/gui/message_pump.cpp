/*
 * Empties the queue that worker threads post to and handles each message on the GUI thread.
 * _drain_queue takes everything waiting and passes each batch through coalesce_progress. It writes
 * runs of log lines in one go and sends the other messages to _dispatch in arrival order, then
 * restarts the pump timer. _dispatch picks the handler by the message kind. _scheduler_get_config
 * serves the scheduler thread from the shared snapshot instead of the window variables.
 */
#include <QTimer>

#include "backup_app/gui/backup_app.h"

namespace tavorel::gui {

config::BackupConfig BackupApp::_scheduler_get_config() const { return snapshot_->get(); }

void BackupApp::_drain_queue() {
    // Everything that waits is handled in this run, also what arrives while it runs; a handler
    // that shows a box holds the rest, which is then handled in order.
    for (;;) {
        // The loop takes batches until one comes back empty, so messages posted while a handler's
        // box was open are still handled in this drain.
        std::vector<gui_logic::Message> batch = _queue->take_all();
        if (batch.empty()) break;
        gui_logic::coalesce_progress(batch);
        // Consecutive log lines are written to the view in one go.
        std::vector<std::string> lines;
        // Flushes the pending run of log lines before any other message, so log lines and other
        // messages keep their order. An exception while appending drops only that run.
        auto write_lines = [&] {
            try {
                append_log_entries(lines);
            } catch (...) {
            }
            lines.clear();
        };
        for (gui_logic::Message& message : batch) {
            // A "log" message whose payload is not a string falls through to _dispatch, where
            // std::get throws and the catch drops it.
            if (message.kind == "log") {
                if (auto* text = std::get_if<std::string>(&message.payload)) {
                    lines.push_back(std::move(*text));
                    continue;
                }
            }
            write_lines();
            try {
                _dispatch(message);
            } catch (...) {
                // Only this message is lost.
            }
        }
        write_lines();
    }
    // The timer is started only after the loop, so the next drain comes 150 ms after this one
    // ends, however long a box held it.
    _pump_timer->start(150);
}

void BackupApp::_dispatch(gui_logic::Message& m) {
    const std::string& kind = m.kind;
    if (kind == "progress") {
        // A payload of the wrong type for its kind makes std::get throw, and _drain_queue's catch
        // drops that message.
        _handle_progress(std::get<core::ProgressInfo>(m.payload));
    } else if (kind == "log") {
        _append_log(std::get<std::string>(m.payload));
    } else if (kind == "done") {
        _handle_done(QString::fromStdString(std::get<std::string>(m.payload)));
    } else if (kind == "error") {
        _handle_error(QString::fromStdString(std::get<std::string>(m.payload)));
    } else if (kind == "restore_done") {
        _handle_restore_done(QString::fromStdString(std::get<std::string>(m.payload)));
    } else if (kind == "restore_error") {
        _handle_restore_error(QString::fromStdString(std::get<std::string>(m.payload)));
    } else if (kind == "reminder") {
        _handle_reminder(std::get<scheduler::LocalDateTime>(m.payload));
    } else if (kind == "schedule") {
        _handle_schedule(std::get<scheduler::ScheduleState>(m.payload));
    } else if (kind == "ftp_ok") {
        _handle_ftp_ok();
    } else if (kind == "ftp_fail") {
        _handle_ftp_fail(QString::fromStdString(std::get<std::string>(m.payload)));
    } else if (kind == "ftp_cert") {
        _handle_ftp_cert(std::get<ftp::FtpCertificateRefusal>(m.payload));
    }
    // Any other kind is dropped.
}

void BackupApp::_handle_ftp_ok() { prompts().information(this, QStringLiteral("FTP"), QStringLiteral("Conexão FTP OK.")); }

void BackupApp::_handle_ftp_fail(const QString& msg) {
    prompts().error(this, QStringLiteral("FTP"), QStringLiteral("Falha ao conectar no FTP.\n") + msg);
}

}  // namespace tavorel::gui
