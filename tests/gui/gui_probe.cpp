// Runs the window in a separate process for the tests that need one:
//   gui_probe toast APP_DIR              shows one desktop notification through the window
//   gui_probe close-during-job APP_DIR   closes the window while a worker is still busy, quitting
//                                        when asked
//   gui_probe hold APP_DIR MARKER        holds the program folder with its window minimized; writes
//                                        "ready" to MARKER, then "front" once the window was
//                                        brought back, and closes (after 30 s at the latest)
//   gui_probe texts APP_DIR              prints, one per line, a standard Cancel button's text, the
//                                        file chooser's "Look in:", a number the program formats,
//                                        and the C library's text for a refused permission
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

#include "backup_app/gui/app_main.h"
#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/background_thread.h"

namespace {

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Qt's own boxes, but the question to quit during a job is answered yes.
class QuitPrompts : public tavorel::gui::QtPrompts {
  public:
    bool question(QWidget*, const QString&, const QString&) override { return true; }
};

// Replaces the marker file's content in one step, so that a reader never sees half of it.
void write_marker(const std::string& path, const std::string& text) {
    {
        std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(path + ".new", path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4)
        return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::string mode = argv[1];
    tavorel::gui::BackupAppOptions options{.app_dir = argv[2]};

    if (mode == "toast") {
        return tavorel::gui::run_program(argv[0], std::move(options), [](tavorel::gui::BackupApp& w) {
            const int before = w.log_line_count();
            const auto t0 = std::chrono::steady_clock::now();
            w._try_toast(QStringLiteral("Backup concluído"), QStringLiteral("/mnt/b/Backup_Documentos.zip"));
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            // A call on the same connection returns only after what was sent before it left.
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (bus.isConnected())
                bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetId"),
                         QDBus::Block, 5000);
            std::printf("log_lines_added=%d\ntoast_ms=%lld\n", w.log_line_count() - before, static_cast<long long>(ms));
            std::fflush(stdout);
            QTimer::singleShot(0, &w, [&w] { w.close(); });
        });
    }

    if (mode == "close-during-job") {
        // "Sim" to quitting during the job; the window then waits this long at most.
        options.prompts = std::make_shared<QuitPrompts>();
        options.close_wait = std::chrono::milliseconds(200);
        return tavorel::gui::run_program(argv[0], std::move(options), [](tavorel::gui::BackupApp& w) {
            // A job that never ends by itself: it holds the queue and keeps reporting.
            w._set_busy(true);
            tavorel::gui_logic::start_background_thread([queue = w._queue, cancel = w._cancel_event] {
                for (long i = 0; !cancel.is_set(); ++i) {
                    queue->post("progress", tavorel::core::ProgressInfo{
                                                static_cast<double>(i % 100), i, 1000000, 5.0, "/src/f.txt", i, 1000});
                    queue->post("log", std::string("linha ") + std::to_string(i));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            QTimer::singleShot(400, &w, [&w] {
                std::printf("closing %lld\n", steady_ns());
                std::fflush(stdout);
                w.close();
            });
        });
    }
    if (mode == "texts") {
        return tavorel::gui::run_program(argv[0], std::move(options), [](tavorel::gui::BackupApp& w) {
            QDialogButtonBox box(QDialogButtonBox::Cancel);
            std::printf("%s\n%s\n%s\n%s\n", box.button(QDialogButtonBox::Cancel)->text().toStdString().c_str(),
                        QCoreApplication::translate("QFileDialog", "Look in:").toStdString().c_str(),
                        std::to_string(1.5).c_str(), std::strerror(EACCES));
            std::fflush(stdout);
            QTimer::singleShot(0, &w, [&w] { w.close(); });
        });
    }
    if (mode == "hold" && argc == 4) {
        const std::string marker = argv[3];
        return tavorel::gui::run_program(
            argv[0], std::move(options), [marker](tavorel::gui::BackupApp& w) {
                w.showMinimized();
                write_marker(marker, "ready\n");
                auto* poll = new QTimer(&w);
                QObject::connect(poll, &QTimer::timeout, &w, [&w, marker] {
                    if (w.isMinimized())
                        return;
                    write_marker(marker, "front\n");
                    w.close();
                });
                poll->start(20);
                QTimer::singleShot(30000, &w, [&w] { w.close(); });
            });
    }
    return 2;
}
