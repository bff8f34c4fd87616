/*
 * Implements the WindowTest fixture: a single process-wide QApplication on the offscreen platform,
 * and config.json written into the temporary folder. It also builds a BackupApp wired to the
 * fixture's scripted prompts and toast recorder, and reads the log widget back as lines.
 */
#include "window_fixture.h"

#include <QApplication>
#include <QPlainTextEdit>

namespace tavorel::test {

void ensure_qt_app() {
    if (QApplication::instance()) return;
    // Must be set before the QApplication is constructed for the offscreen platform to take
    // effect.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // These are static because QApplication keeps references to argc and argv for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the whole test process
}

void WindowTest::write_config(const std::string& json) { write_file(dir / "config.json", json); }

gui::BackupApp& WindowTest::make_window(system_stats::StatsSources stats) {
    window = std::make_unique<gui::BackupApp>(gui::BackupAppOptions{
        .app_dir = dir.path(),
        .prompts = prompts,
        .stats_sources = std::move(stats),
        .notify = [this](const QString& t, const QString& m) { toasts.emplace_back(t, m); },
    });
    return *window;
}

QStringList WindowTest::stamped_log_lines() const {
    QStringList lines = window->_txt_log->toPlainText().split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

QStringList WindowTest::log_lines() const {
    QStringList lines = stamped_log_lines();
    for (QString& l : lines)
        if (l.size() >= 11 && l.startsWith(QLatin1Char('['))) l = l.mid(11);
    return lines;
}

}  // namespace tavorel::test
