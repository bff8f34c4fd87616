#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backup_app/gui_logic/background_thread.h"
#include "backup_app/history/history.h"
#include "backup_app/scheduler/local_time.h"
#include "window_fixture.h"

namespace tavorel::test {

// Background workers that wait until the test opens the gate, so a job stays running for as long as
// the test needs; counted as they start and as they end.
struct GatedWorkers {
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
    bool is_open = false;

    std::function<void(std::function<void()>)> starter() {
        return [opened = opened, started = started, ended = ended](std::function<void()> work) {
            gui_logic::start_background_thread([opened, ended, work = std::move(work)] {
                opened.wait();
                work();
                ++*ended;
            });
            ++*started;
        };
    }
    void open() {
        if (!is_open)
            gate->set_value();
        is_open = true;
    }
    // Opens the gate and waits (at most 60 s) until every worker has ended; true when they did.
    bool finish() {
        open();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (*ended < *started) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
    ~GatedWorkers() { finish(); }
};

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
            .start_listing = start_listing,
            .close_wait = close_wait,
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
    std::function<void(std::function<void()>)> start_listing;  // null: the window's own
    std::chrono::milliseconds close_wait = std::chrono::seconds(30);
};

}  // namespace tavorel::test
