// Renders the main window offscreen to PNG files, for the README and for review:
//   main_window.png      the window as it opens
//   main_window_job.png  the window in the middle of a job, with sample log lines
//   dialog_backup.png, dialog_ftp.png           the settings dialogs
//   dialog_schedule_{kind}.png                  the schedule dialog once per kind
//   history.png                                 the history box with sample records
//   dialog_restore.png                          the restore dialog with an encrypted archive chosen
// Usage: tavorel-screenshots OUT_DIR
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryDir>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/prompts.h"
#include "backup_app/gui/qt_translations.h"
#include "backup_app/gui/restore_dialog.h"
#include "backup_app/gui/text_box.h"
#include "backup_app/gui_logic/window_vars.h"
#include "backup_app/history/history.h"
#include "backup_app/platform/program_folder.h"

namespace {

// Lets pending layout and paint events run first, so the grab shows the window's current state;
// prints "wrote" or "FAILED" with the path, and returns whether the PNG was saved.
bool save_window(tavorel::gui::BackupApp& window, const QString& path) {
    QApplication::processEvents();
    const bool ok = window.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

bool save_widget(QWidget& widget, const QString& path) {
    QApplication::processEvents();
    const bool ok = widget.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

// Real dialogs and boxes, shown without waiting: each one is rendered to `next_path` and closed.
class PicturePrompts : public tavorel::gui::QtPrompts {
public:
    // Path for the next picture; the caller sets it before each action that opens a dialog or box.
    QString next_path;
    // Becomes false once any picture taken through these prompts fails to save; a later success
    // does not reset it.
    bool ok = true;
    // Fills the next dialog before it is rendered.
    std::function<void(QDialog&)> before_picture;

    void information(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
        box.show();
        // The save is called before the old flag is read, so one failure does not skip the
        // pictures after it.
        ok = save_widget(box, next_path) && ok;
    }
    void text_box(QWidget* parent, const QString& title, const QString& text) override {
        const auto box = tavorel::gui::make_text_box(parent, title, text);
        box->show();
        ok = save_widget(*box, next_path) && ok;
    }
    int exec(QDialog& dialog) override {
        // std::exchange clears the hook before calling it, so the hook fills only the very next
        // dialog.
        if (before_picture) std::exchange(before_picture, nullptr)(dialog);
        dialog.show();
        ok = save_widget(dialog, next_path) && ok;
        // Every dialog is closed right away and reported as rejected, so no value it shows is
        // handed back to the window.
        dialog.reject();
        return QDialog::Rejected;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 on wrong usage, with 1 when any picture failed, and with 0 otherwise.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    // An offscreen platform is used unless the caller has already picked one, so no display is
    // needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees only the program name, not OUT_DIR.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    tavorel::gui::load_qt_translations(app, tavorel::platform::program_folder());
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out_dir);

    // The window gets a new, empty temporary folder as its app folder; the folder is removed when
    // it goes out of scope at the end of main.
    QTemporaryDir program_folder;
    auto prompts = std::make_shared<PicturePrompts>();
    tavorel::gui::BackupApp window(tavorel::gui::BackupAppOptions{
        .app_dir = program_folder.path().toStdString(),
        .prompts = prompts,
        .notify = [](const QString&, const QString&) {},
    });
    window._scheduler.reset();  // no clock-driven messages in a picture
    // The current values are copied, changed and set back as a whole.
    auto vars = window._vars;
    vars.source = "/home/ana/Documentos";
    vars.dest = "/mnt/backup";
    window._set_vars(vars);
    window.show();
    bool ok = save_window(window, out_dir + "/main_window.png");

    // Busy state plus queued log and progress messages; _drain_queue applies them at once instead
    // of waiting for the event loop, so the grab shows them.
    window._set_busy(true);
    using tavorel::core::ProgressInfo;
    for (const char* line : {"Iniciando backup...", "Destino: local", "Executando backup local...",
                             "Arquivo ignorado (Local): /home/ana/Documentos/bloqueado.xlsx (Permissão negada)"})
        window._queue->post("log", std::string(line));
    window._queue->post("progress", ProgressInfo{45.678, 482344960, 1056964608, 3661.0,
                                                 "/home/ana/Documentos/Fotos/2024/praia.jpg", 1289, 2816});
    window._drain_queue();
    window.show_stats({37.2, 61.8});
    ok = save_window(window, out_dir + "/main_window_job.png") && ok;

    // Starts from the window's current values, so the earlier changes stay, and fills encryption,
    // retention, FTP and week-day fields so that the dialogs open with sample entries.
    vars = window._vars;
    vars.encrypt = true;
    vars.encrypt_password = "segredo";
    vars.retention_enabled = true;
    vars.ftp_host = "ftp.exemplo.com.br";
    vars.ftp_user = "ana";
    vars.ftp_pass = "senha";
    vars.ftp_dir = "/backups";
    vars.week_days = {true, false, true, false, true, false, false};
    window._set_vars(vars);
    prompts->next_path = out_dir + "/dialog_backup.png";
    window._open_backup_settings();
    prompts->next_path = out_dir + "/dialog_ftp.png";
    window._open_ftp_settings();
    // For each schedule kind, the values are set to that kind first, so the schedule dialog opens
    // showing that kind's panels; the kind's text also names the file.
    for (const auto& [kind, label] : tavorel::gui_logic::SCHEDULE_LABELS) {
        vars.schedule_type = std::string(kind);
        window._set_vars(vars);
        prompts->next_path = out_dir + "/dialog_schedule_" + QString::fromUtf8(kind.data(), kind.size()) + ".png";
        window._open_schedule_settings();
    }

    using namespace tavorel::history;
    // Three successful runs on consecutive days: the second has one skipped file, the third also
    // has an FTP copy, and files and bytes grow with i. A failed run follows, so the history shows
    // both kinds.
    for (int i = 1; i <= 3; ++i)
        append_history({.path = window._history_path,
                        .entry = to_record(SuccessRecord{.started_at = "2024-03-0" + std::to_string(i) + "T09:00:00",
                                                         .ended_at = "2024-03-0" + std::to_string(i) + "T09:02:41",
                                                         .profile = "Padrão",
                                                         .local_output = "/mnt/backup/Backup_Documentos.zip",
                                                         .ftp_output = i == 3 ? "/backups/Backup_Documentos.zip" : "",
                                                         .skipped = i == 2 ? 1 : 0,
                                                         .files = 1200 + 7 * i,
                                                         .bytes = (3'800'000'000LL + 12'000'000LL * i),
                                                         .duration_s = 161.0 + i})});
    append_history({.path = window._history_path,
                    .entry = to_record(FailureRecord{.started_at = "2024-03-04T09:00:00",
                                                     .ended_at = "2024-03-04T09:00:03",
                                                     .profile = "Padrão",
                                                     .error = "Backup cancelado."})});
    prompts->next_path = out_dir + "/history.png";
    window._show_history();

    prompts->next_path = out_dir + "/dialog_restore.png";
    // The restore dialog is cast to its real type and its fields filled before it is rendered.
    prompts->before_picture = [](QDialog& dialog) {
        auto& restore = dynamic_cast<tavorel::gui::RestoreDialog&>(dialog);
        restore.ent_backup->setText(
            QStringLiteral("/mnt/backup/Backup_Documentos_2024-03-03_09-00-00.zip"));
        restore.ent_destination->setText(QStringLiteral("/home/ana/Restaurado"));
        restore.set_password_row(true);  // the sample archive does not exist, so it cannot say
        restore.ent_password->setText(QStringLiteral("segredo"));
    };
    window._set_busy(false);  // still "busy" from the mid-job picture
    window._restore();
    // Both the window pictures and the prompt pictures must have succeeded.
    ok = ok && prompts->ok;
    return ok ? 0 : 1;
}
