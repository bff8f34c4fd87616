// Figures of the main window on the offscreen platform (not asserted anywhere):
//   start      main() entry (and process start) to the first painted frame of the window
//   rss        resident memory at idle
//   idle cpu   processor time over N seconds of idle with the 150 ms pump and the 1 s readouts
//   burst      one pump run over 10,000 "progress" and 1,000 "log" messages already waiting
// Usage: gui_window_bench [IDLE_SECONDS=60]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>

#include "backup_app/gui/backup_app.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds since the kernel started this process.
double ms_since_process_start() {
    // The command name in field 2 sits in parentheses and may itself contain spaces or ')', so
    // parsing starts two characters after the last ')', at field 3.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    // Reads fields 3 to 22, leaving field 22, the start time in clock ticks since boot, in
    // `field`.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    // e.g. 250 ticks at 100 ticks per second is 2.5 s after boot.
    const double start_s = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec now{};
    // CLOCK_BOOTTIME also counts from boot, suspend included, so it shares a base with the start
    // time.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - start_s) * 1000.0;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User plus system time, with whole seconds and microseconds added separately.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class FirstPaint : public QObject {
public:
    explicit FirstPaint(Clock::time_point t0) : t0_(t0) {}
    double main_ms = -1, process_ms = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // `main_ms < 0` limits this to the first paint; later ones pass straight through.
        if (event->type() == QEvent::Paint && main_ms < 0) {
            main_ms = ms_since(t0_);
            process_ms = ms_since_process_start();
            // Exiting through a zero-delay timer lets the current paint finish before the exec
            // call in main returns.
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        }
        // The base filter returns false, so the paint still reaches its widget.
        return QObject::eventFilter(watched, event);
    }

private:
    Clock::time_point t0_;
};

void run_loop_for(int ms) {
    // The exit is queued before the loop starts, so exec returns after `ms` and can be entered
    // again later.
    QTimer::singleShot(ms, [] { QCoreApplication::exit(0); });
    QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    const auto t0 = Clock::now();
    // A non-numeric argument gives 0 seconds of idle.
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees only the program name, so the idle count is never taken as a Qt option; the count
    // must outlive the application, which keeps a reference to it.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // The window writes its files into this folder, which is deleted at the end of main.
    QTemporaryDir program_folder;

    tavorel::gui::BackupApp window(tavorel::gui::BackupAppOptions{.app_dir = program_folder.path().toStdString()});
    FirstPaint first_paint(t0);
    window.centralWidget()->installEventFilter(&first_paint);
    window.show();
    QApplication::exec();
    std::printf("start to first frame: %.1f ms from main(), %.1f ms from process start\n", first_paint.main_ms,
                first_paint.process_ms);

    // Two seconds of idle let start-up work settle before memory is read.
    run_loop_for(2000);
    std::printf("resident memory at idle: %ld KiB\n", rss_kib());

    const double cpu0 = cpu_seconds();
    const auto wall0 = Clock::now();
    run_loop_for(idle_seconds * 1000);
    const double cpu = cpu_seconds() - cpu0, wall = ms_since(wall0) / 1000.0;
    // e.g. 0.3 s of CPU over 60 s is 0.5%.
    std::printf("idle over %.1f s: %.3f s of CPU = %.3f%% of one core\n", wall, cpu, cpu / wall * 100.0);

    for (int i = 0; i < 10000; ++i) {
        window._queue->post("progress", tavorel::core::ProgressInfo{
                                            i / 100.0, i * 1048576LL, 10000 * 1048576LL, 10000.0 - i,
                                            "/home/ana/Documentos/arquivo_" + std::to_string(i / 10) + ".bin", i / 10,
                                            1000});
        // Every tenth progress message is followed by a log line, giving 1000 logs interleaved
        // with the 10,000 progress messages.
        if (i % 10 == 9) window._queue->post("log", "Arquivo ignorado (Local): linha " + std::to_string(i / 10));
    }
    QElapsedTimer pump;
    pump.start();
    // Called directly rather than by the pump timer, so exactly one run over the whole backlog is
    // timed.
    window._drain_queue();
    std::printf("burst of 10000 progress + 1000 log messages: one pump run of %.1f ms\n",
                static_cast<double>(pump.nsecsElapsed()) / 1e6);
    return 0;
}
