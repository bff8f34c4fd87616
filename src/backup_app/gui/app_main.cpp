#include "backup_app/gui/app_main.h"

#include <cstdlib>

#include <QApplication>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/background_thread.h"

namespace tavorel::gui {

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

std::optional<std::string> missing_display_message() {
#if defined(_WIN32) || defined(__APPLE__)
    return std::nullopt;
#else
    if (env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) return std::nullopt;
    return "Tavorel: nenhuma tela gráfica disponível (DISPLAY e WAYLAND_DISPLAY vazios); "
           "para abrir numa tela virtual: xvfb-run -a scripts/run.sh";
#endif
}

int run_program(char* argv0, BackupAppOptions options, const std::function<void(BackupApp&)>& started) {
    // Only the program's name reaches Qt: the program reads no arguments, Qt's own included.
    int qt_argc = 1;
    char* qt_argv[] = {argv0, nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("Tavorel"));
    int code = 0;
    {
        BackupApp window(std::move(options));
        window.show();
        if (started) started(window);
        code = QApplication::exec();
    }
    // A job still running is abandoned where it stands.
    return gui_logic::finish_process(code);
}

}  // namespace tavorel::gui
