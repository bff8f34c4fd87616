/*
 * Counts detached worker threads so that process exit can skip normal teardown while any of them
 * still runs.
 */
#include "backup_app/gui_logic/background_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavorel::gui_logic {

namespace {

std::atomic<int>& running() {
    // Never destroyed, so a thread finishing during exit still finds it.
    static auto* count = new std::atomic<int>(0);
    return *count;
}

}  // namespace

void start_background_thread(std::function<void()> work) {
    // The count goes up before the thread exists, so the count never misses a running thread.
    running().fetch_add(1);
    try {
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (...) {
            }
            running().fetch_sub(1);
        }).detach();
    } catch (...) {
        // The thread could not be created, so the count is undone before the failure is passed on.
        running().fetch_sub(1);
        throw;
    }
}

int background_threads_running() { return running().load(); }

int finish_process(int code) {
    if (background_threads_running() == 0) return code;
    // std::_Exit does not flush stdio buffers, so they are flushed here first.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tavorel::gui_logic
