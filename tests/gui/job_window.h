#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "backup_app/history/history.h"
#include "backup_app/scheduler/local_time.h"
#include "window_fixture.h"

namespace tavorel::test {

// A window whose battery and processor readings and local time the test sets, with a source
// folder of `file_count` small files and an empty destination folder outside the program folder.
class JobWindowTest : public WindowTest {
protected:
    gui::BackupApp& make_job_window(int file_count = 3) {
        for (int i = 0; i < file_count; ++i)
            write_file(data / "origem" / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt"),
                       std::string(2000 + i, static_cast<char>('a' + i % 26)));
        std::filesystem::create_directories(data / "destino");
        window = std::make_unique<gui::BackupApp>(gui::BackupAppOptions{
            .app_dir = dir.path(),
            .prompts = prompts,
            .notify = [this](const QString& t, const QString& m) { toasts.emplace_back(t, m); },
            .readings =
                {
                    .on_battery_power = [this] { return battery; },
                    .sample_cpu_percent =
                        [this] {
                            ++cpu_samples;
                            return cpu;
                        },
                },
            .clock = [this] { return clock; },
            .start_worker = start_worker,
        });
        // The test drives the pump itself; the scheduler's own messages would only interleave.
        window->_scheduler.reset();
        set_vars([&](gui_logic::WindowVars& v) {
            v.source = (data / "origem").string();
            v.dest = (data / "destino").string();
        });
        return *window;
    }

    void set_vars(const std::function<void(gui_logic::WindowVars&)>& change) {
        gui_logic::WindowVars v = window->_vars;
        change(v);
        window->_set_vars(v);
    }

    // Pumps the window's queue until the job has ended (or 60 s passed); true when it ended.
    bool wait_idle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            window->_drain_queue();
            if (!window->_busy) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The log lines written after the opening twelve.
    QStringList new_log_lines() const { return log_lines().mid(12); }

    std::vector<history::Record> history() const { return history::read_history({.path = dir / "history.jsonl"}); }

    TempDir data;
    bool battery = false;
    std::optional<double> cpu;
    int cpu_samples = 0;
    scheduler::LocalDateTime clock = scheduler::make_local(2024, 5, 31, 12, 0, 0);
    std::function<void(std::function<void()>)> start_worker;  // null: the window's own
};

}  // namespace tavorel::test
