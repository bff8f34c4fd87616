#include "backup_app/gui/app_main.h"

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QMetaObject>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/qt_translations.h"
#include "backup_app/gui_logic/background_thread.h"
#include "backup_app/platform/program_folder.h"
#include "backup_app/platform/user_locale.h"

namespace tavorel::gui {

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Qt sets the locale from the environment when it starts, numbers included; the program's own
// numbers keep their decimal point, and Qt's own texts speak Portuguese like the rest.
void speak_portuguese(QApplication& app) {
    platform::use_user_locale();
    load_qt_translations(app, platform::program_folder());
}

}  // namespace

std::optional<std::string> missing_display_message() {
#if defined(_WIN32) || defined(__APPLE__)
    return std::nullopt;
#else
    if (env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"))
        return std::nullopt;
    return "Tavorel: nenhuma tela gráfica disponível (DISPLAY e WAYLAND_DISPLAY vazios); "
           "para abrir numa tela virtual: xvfb-run -a scripts/run.sh";
#endif
}

int already_open(platform::InstanceOutcome outcome, Prompts& prompts) {
    if (outcome == platform::InstanceOutcome::handed_over)
        return 0;
    prompts.information(nullptr, QStringLiteral("Tavorel"),
                        QStringLiteral("O Tavorel já está aberto."));
    return 1;
}

void bring_to_front(QWidget& window) {
    // A maximized window stays maximized; only a minimized one is restored.
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

int run_program(char* argv0, BackupAppOptions options,
                const std::function<void(BackupApp&)>& started,
                std::chrono::milliseconds hand_over_wait) {
    // Two windows on one folder would each rewrite config.json over the other's profiles and run
    // every scheduled job twice, so the folder is claimed before anything in it is read.
    const std::filesystem::path folder = options.app_dir.empty()
                                             ? platform::program_folder()
                                             : std::filesystem::absolute(options.app_dir);
    std::unique_ptr<platform::InstanceClaim> claim =
        platform::claim_instance({.folder = folder, .wait = hand_over_wait});

    // Only the program's name reaches Qt: the program reads no arguments, Qt's own included.
    int qt_argc = 1;
    char* qt_argv[] = {argv0, nullptr};
    if (claim->outcome() != platform::InstanceOutcome::first) {
        if (claim->outcome() == platform::InstanceOutcome::handed_over)
            return 0;
        std::unique_ptr<QApplication> app;
        if (!QApplication::instance())
            app = std::make_unique<QApplication>(qt_argc, qt_argv);
        if (app)
            speak_portuguese(*app);
        const std::shared_ptr<Prompts> prompts =
            options.prompts ? options.prompts : std::make_shared<QtPrompts>();
        return already_open(claim->outcome(), *prompts);
    }

    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("Tavorel"));
    speak_portuguese(app);
    int code = 0;
    {
        BackupApp window(std::move(options));
        window.show();
        // The claim's thread only posts to the window; the window does the rest on its own thread.
        claim->set_on_show([&window] {
            QMetaObject::invokeMethod(
                &window, [&window] { bring_to_front(window); }, Qt::QueuedConnection);
        });
        struct Detach {
            platform::InstanceClaim& claim;
            ~Detach() { claim.set_on_show(nullptr); }
        } detach{*claim};
        if (started)
            started(window);
        code = QApplication::exec();
    }
    // The window is gone: a start from now on opens a new one rather than hand over to this one.
    claim.reset();
    // A job still running is abandoned where it stands.
    return gui_logic::finish_process(code);
}

}  // namespace tavorel::gui
