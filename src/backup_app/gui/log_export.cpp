/*
 * Exports the activity log to a text file. The file name comes from the prompts' save dialog, and
 * the view's text is converted to the platform's line ends before it is written. Every failed step
 * throws, and the one catch shows an "Erro" box; a success is noted in the log itself.
 */
#include <stdexcept>

#include <QFile>
#include <QPlainTextEdit>

#include "backup_app/config/app_config.h"
#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/history_view.h"

namespace tavorel::gui {

namespace {

// Turns any file failure into an exception with Qt's error text and the quoted path, so each step
// below ends in the same catch and box.
[[noreturn]] void fail(const QFile& file, const QString& path) {
    throw std::runtime_error((file.errorString() + QStringLiteral(": '") + path + QStringLiteral("'")).toStdString());
}

}  // namespace

void BackupApp::_export_log() {
    const std::optional<QString> path = prompts().save_file(
        this, {.title = QStringLiteral("Salvar log"),
               .default_name = QString::fromStdString(gui_logic::export_log_name(scheduler::now_local())),
               .default_suffix = QStringLiteral("txt"),
               .filter = QStringLiteral("Arquivo de texto (*.txt)")});
    if (!path) return;
    try {
        const std::string text = _txt_log->toPlainText().toStdString();
        // The view's text uses '\n' between lines; with_line_ends rewrites them to the platform's
        // newline.
        const std::string bytes = gui_logic::with_line_ends(text, config::PLATFORM_NEWLINE);
        QFile file(*path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(file, *path);
        // A short write counts as a failure, like an error return of -1.
        if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
            fail(file, *path);
        if (!file.flush()) fail(file, *path);
        file.close();
        // close() returns nothing, so a failure while flushing the rest on close shows only in
        // error(), checked here.
        if (file.error() != QFileDevice::NoError) fail(file, *path);
        _append_log(QStringLiteral("Log exportado: ") + *path);
    } catch (const std::exception& e) {
        prompts().error(this, QStringLiteral("Erro"),
                        QStringLiteral("Não foi possível exportar o log.\n") + QString::fromStdString(e.what()));
    }
}

}  // namespace tavorel::gui
