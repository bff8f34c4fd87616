// One ZIP job of SOURCE into DEST (no timestamp, no checksum file) as the window runs it, for
// bench/job_compare.sh, which sets it against the bare `tavorel-cli backup --zip`.
//   worker  run_backup_job on a background thread, its queue emptied every 150 ms on the main
//           thread (what the window's pump does, without the widgets)
//   window  the main window on the offscreen platform: "Executar agora" clicked, the event loop
//           run until the job's end has been handled; also reports every pump run's duration and
//           how late a 10 ms probe timer fired (the window's responsiveness during the job)
// Prints one line: "MODE wall_s cpu_s [pump_runs max_pump_ms max_late_ms]".
// Usage: gui_job_bench worker|window SOURCE DEST
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/background_thread.h"
#include "backup_app/job/backup_job.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavorel::config::BackupConfig;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run_worker(const std::string& source, const std::string& dest, const std::string& app_dir) {
    BackupConfig cfg;
    cfg.source_dir = source;
    cfg.destination_dir = dest;
    cfg.compress_zip = true;
    cfg.include_timestamp = false;
    cfg.sha256_enabled = false;
    auto queue = std::make_shared<tavorel::gui_logic::MessageQueue>();
    std::atomic<bool> finished{false};
    std::string end_kind;
    const auto t0 = Clock::now();
    Clock::time_point t_end;
    const double c0 = cpu_seconds();
    tavorel::gui_logic::start_background_thread([&] {
        tavorel::job::run_backup_job({
            .cfg = cfg,
            .profile = "bench",
            .app_dir = app_dir,
            .post = [queue](const std::string& kind, tavorel::gui_logic::Payload p) { queue->post(kind, std::move(p)); },
        });
        t_end = Clock::now();  // the job's own end, not the next time the queue is looked at
        finished = true;
    });
    for (;;) {
        const bool last = finished.load();
        for (auto& m : queue->take_all())
            if (m.kind == "done" || m.kind == "error") end_kind = m.kind;
        if (last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const double wall_s = std::chrono::duration<double>(t_end - t0).count();
    std::printf("worker %.3f %.3f\n", wall_s, cpu_seconds() - c0);
    return end_kind == "done" ? 0 : 1;
}

int run_window(int argc, char** argv, const std::string& source, const std::string& dest, const std::string& app_dir) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tavorel::gui::BackupApp w(tavorel::gui::BackupAppOptions{.app_dir = app_dir, .notify = [](auto&, auto&) {}});
    w._scheduler.reset();
    tavorel::gui_logic::WindowVars v = w._vars;
    v.source = source;
    v.dest = dest;
    v.zip = true;
    v.ts = false;
    v.sha256 = false;
    w._set_vars(v);
    w.show();

    // Every pump run timed: the window's own timer now calls the pump through here.
    int pump_runs = 0;
    double max_pump_ms = 0;
    QObject::disconnect(w._pump_timer, &QTimer::timeout, &w, &tavorel::gui::BackupApp::_drain_queue);
    QObject::connect(w._pump_timer, &QTimer::timeout, &w, [&] {
        const auto t = Clock::now();
        w._drain_queue();
        max_pump_ms = std::max(max_pump_ms, ms_since(t));
        ++pump_runs;
    });
    double max_late_ms = 0;
    auto probe_last = Clock::now();
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        max_late_ms = std::max(max_late_ms, ms_since(probe_last) - 10.0);
        probe_last = Clock::now();
        if (!w._busy) QApplication::quit();
    });

    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    w._btn_run->click();
    probe_last = Clock::now();
    probe.start(10);
    QApplication::exec();
    const bool done = w._lbl_status->text() == QStringLiteral("Backup concluído.");
    std::printf("window %.3f %.3f %d %.1f %.1f\n", ms_since(t0) / 1000.0, cpu_seconds() - c0, pump_runs, max_pump_ms,
                max_late_ms);
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: gui_job_bench worker|window SOURCE DEST\n");
        return 2;
    }
    const std::string mode = argv[1];
    QTemporaryDir app_dir;  // history.jsonl and the manifest of this run only
    const std::string dir = app_dir.path().toStdString();
    if (mode == "worker") return run_worker(argv[2], argv[3], dir);
    if (mode == "window") return run_window(argc, argv, argv[2], argv[3], dir);
    std::fprintf(stderr, "usage: gui_job_bench worker|window SOURCE DEST\n");
    return 2;
}
