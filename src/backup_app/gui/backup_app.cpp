#include "backup_app/gui/backup_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "backup_app/gui/notifications.h"
#include "backup_app/gui_logic/background_thread.h"
#include "backup_app/gui_logic/window_sizing.h"
#include "backup_app/platform/program_folder.h"

namespace tavorel::gui {

namespace {

std::filesystem::path resolve_app_dir(const std::filesystem::path& given) {
    if (!given.empty()) return std::filesystem::absolute(given);
    return platform::program_folder();
}

gui_logic::PixelSize screen_size_of(const QWidget* w) {
    const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {1024, 768};
    return {screen->size().width(), screen->size().height()};
}

}  // namespace

BackupApp::BackupApp() : BackupApp(BackupAppOptions{}) {}

BackupApp::BackupApp(BackupAppOptions options)
    : QMainWindow(nullptr),
      app_dir_(resolve_app_dir(options.app_dir)),
      prompts_(options.prompts ? std::move(options.prompts) : std::make_shared<QtPrompts>()),
      notify_(std::move(options.notify)),
      readings_(std::move(options.readings)),
      clock_(std::move(options.clock)),
      start_worker_(options.start_worker ? std::move(options.start_worker)
                                         : gui_logic::start_background_thread),
      start_listing_(options.start_listing ? std::move(options.start_listing) : gui_logic::start_background_thread),
      close_wait_(options.close_wait),
      snapshot_(std::make_shared<gui_logic::SettingsSnapshot>()) {
    setWindowTitle("Tavorel");
    _config_path = app_dir_ / "config.json";
    _history_path = app_dir_ / "history.jsonl";

    _queue = std::make_shared<gui_logic::MessageQueue>();
    _cancel_event.clear();
    _busy = false;

    _stats = std::make_unique<system_stats::StatsReader>(std::move(options.stats_sources));

    config::ConfigLoadReport config_report;
    _app_cfg = config::load_app_config(_config_path, config_report);
    _active_profile = _app_cfg.active_profile;
    if (const config::BackupConfig* found = _app_cfg.profiles.find(_active_profile))
        _cfg = *found;
    else if (!_app_cfg.profiles.empty())
        _cfg = _app_cfg.profiles.begin()->second;
    if (!_cfg.weekly_days) _cfg.weekly_days.emplace();

    _build_ui();
    _load_vars_from_config();

    _append_log(QStringLiteral("Aplicativo aberto."));
    _log_config_summary();

    _fit_window();

    _start_scheduler();
    _warn_scheduled_without_password();
    // Once the event loop runs, so that the box stands over the window.
    if (config_report.file_found && !config_report.complete)
        QTimer::singleShot(0, this, &BackupApp::_warn_incomplete_config);

    _pump_timer = new QTimer(this);
    _pump_timer->setSingleShot(true);
    connect(_pump_timer, &QTimer::timeout, this, &BackupApp::_drain_queue);
    _pump_timer->start(150);

    _stats_timer = new QTimer(this);
    _stats_timer->setSingleShot(true);
    connect(_stats_timer, &QTimer::timeout, this, &BackupApp::_tick_stats);
    _stats_timer->start(1000);

    _last_next_run_text.clear();
}

BackupApp::~BackupApp() {
    // Its wait between passes ends at once on stop, so this never delays closing.
    _scheduler.reset();
}

void BackupApp::closeEvent(QCloseEvent* event) {
    if (!_busy || close_anyway_) {
        event->accept();
        return;
    }
    event->ignore();
    if (_closing)
        return;  // already cancelled: it closes when the job ends or the wait is over
    const bool quit = prompts().question(
        this, QStringLiteral("Sair"),
        _restoring ? QStringLiteral("Uma restauração está em andamento. Cancelar a restauração e sair?")
                   : QStringLiteral("Um backup está em andamento. Cancelar o backup e sair?"));
    if (!quit)
        return;
    // The question ran the event loop: the job may have ended meanwhile, its record written.
    if (!_busy) {
        event->accept();
        return;
    }
    // The window stays until the worker has written its failure record and removed its working
    // copy; the engine leaves nothing that looks finished behind a run killed later than that.
    _closing = true;
    _cancel_backup();
    _lbl_status->setText(QStringLiteral("Cancelando..."));
    QTimer::singleShot(close_wait_, this, [this] {
        close_anyway_ = true;
        close();
    });
}

void BackupApp::_set_busy(bool busy) {
    _busy = busy;
    _lbl_status->setText(busy ? QStringLiteral("Backup em andamento...") : QStringLiteral("Pronto."));
}

void BackupApp::_fit_window() {
    if (layout()) layout()->activate();
    const QSize req = sizeHint();
    const gui_logic::WindowFit fit = gui_logic::fit_window({req.width(), req.height()}, screen_size_of(this));
    resize(fit.size.w, fit.size.h);
    setMinimumSize(fit.minimum.w, fit.minimum.h);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void BackupApp::_center_modal(QWidget* win) {
    if (!win) return;
    if (win->layout()) win->layout()->activate();
    QSize req = win->sizeHint();
    if (!req.isValid()) req = win->size();  // a window without a layout requests its own size
    req = req.expandedTo(win->minimumSize()).boundedTo(win->maximumSize());
    const gui_logic::PixelSize screen = screen_size_of(win);
    const gui_logic::PixelPoint at = gui_logic::center_on_screen({req.width(), req.height()}, screen);
    win->resize(req);
    win->move(at.x, at.y);
}

void BackupApp::_try_theme() {
    try {
        QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
        if (!fusion) return;
        QApplication::setStyle(fusion);
        // Fusion's own palette is its light variant, whatever the desktop's colour scheme.
        QApplication::setPalette(fusion->standardPalette());
    } catch (...) {
    }
}

void BackupApp::_try_toast(const QString& title, const QString& msg) {
    try {
        if (notify_)
            notify_(title, msg);
        else
            show_desktop_notification(title, msg);
    } catch (...) {
    }
}

}  // namespace tavorel::gui
