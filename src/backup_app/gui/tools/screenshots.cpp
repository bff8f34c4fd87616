// Renders the main window offscreen to PNG files, for the README and for review:
//   main_window.png      the window as it opens
//   main_window_job.png  the window in the middle of a job, with sample log lines
// Usage: tavorel-screenshots OUT_DIR
#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTemporaryDir>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/prompts.h"

namespace {

bool save_window(tavorel::gui::BackupApp& window, const QString& path) {
    QApplication::processEvents();
    const bool ok = window.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out_dir);

    QTemporaryDir program_folder;
    tavorel::gui::BackupApp window(tavorel::gui::BackupAppOptions{
        .app_dir = program_folder.path().toStdString(),
        .prompts = std::make_shared<tavorel::gui::QtPrompts>(),
        .notify = [](const QString&, const QString&) {},
    });
    window._scheduler.reset();  // no clock-driven messages in a picture
    auto vars = window._vars;
    vars.source = "/home/ana/Documentos";
    vars.dest = "/mnt/backup";
    window._set_vars(vars);
    window.show();
    bool ok = save_window(window, out_dir + "/main_window.png");

    window._set_busy(true);
    using tavorel::backup_engine::ProgressInfo;
    for (const char* line : {"Iniciando backup...", "Destino: local", "Executando backup local...",
                             "Arquivo ignorado (Local): /home/ana/Documentos/bloqueado.xlsx (Permissão negada)"})
        window._queue->post("log", std::string(line));
    window._queue->post("progress", ProgressInfo{45.678, 482344960, 1056964608, 3661.0,
                                                 "/home/ana/Documentos/Fotos/2024/praia.jpg", 1289, 2816});
    window._drain_queue();
    window.show_stats({37.2, 61.8});
    ok = save_window(window, out_dir + "/main_window_job.png") && ok;
    return ok ? 0 : 1;
}
