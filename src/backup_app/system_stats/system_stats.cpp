/*
 * Gathers the processor, memory and power readings that StatsReader hands out, either from Windows
 * system calls or from the Linux /proc and /sys parsers. The constructor fills any unset source
 * with a default and takes the first samples. Each later read() reports the change since the
 * sample before it, then stores the new sample, so every percentage covers the time since the
 * previous call. When the constructor's first system-wide sample fails, read() falls back to this
 * process's own processor time, on_battery_power() answers false and sample_cpu_percent() gives
 * nothing. Exceptions from any source are caught and leave the field absent.
 */
#include "backup_app/system_stats/system_stats.h"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace tavorel::system_stats {
namespace {

// Only differences are used, so the clock's epoch does not matter.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

#ifdef _WIN32
// Joins the two 32-bit halves into one count of 100-nanosecond ticks.
std::uint64_t ticks(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
#endif

}  // namespace

// Delegates to the full constructor, so defaults are filled in the same way on both paths.
StatsReader::StatsReader() : StatsReader(StatsSources{}) {}

StatsReader::StatsReader(StatsSources sources) : sources_(std::move(sources)) {
    if (!sources_.clock) sources_.clock = steady_seconds;
    if (!sources_.process_times) sources_.process_times = own_process_times;
    if (!sources_.sleep) sources_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

    // The first system-wide reading both tells whether the metrics exist and primes the next
    // reading, so that it covers the time since the reader was made.
    try {
        // An exception counts as unavailable. metrics_available_ is settled here and never changes
        // afterwards.
        previous_cpu_ = system_cpu_sample();
    } catch (...) {
    }
    metrics_available_ = previous_cpu_.has_value();
    try {
        // If the clock or process_times throws, the stored previous values stay zero, so the first
        // fallback reading measures from zero.
        previous_time_ = sources_.clock();
        previous_process_ = sources_.process_times();
    } catch (...) {
    }
}

std::optional<CpuSample> StatsReader::system_cpu_sample() const {
#ifdef _WIN32
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    // Kernel time includes the idle time.
    const std::uint64_t total = ticks(kernel) + ticks(user);
    // Example: idle 70, kernel 90 (idle included) and user 30 give total 120 and busy 50.
    return CpuSample{total - ticks(idle), total};
#else
    return read_proc_stat(sources_.proc_root);
#endif
}

std::optional<double> StatsReader::memory_percent() const {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
    // Example: 16 GiB total with 4 GiB available gives 75.
    return static_cast<double>(status.ullTotalPhys - status.ullAvailPhys) / static_cast<double>(status.ullTotalPhys) *
           100.0;
#else
    return read_meminfo_percent(sources_.proc_root);
#endif
}

PowerSource StatsReader::power_source() const {
#ifdef _WIN32
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return PowerSource::no_battery;
    if (status.BatteryFlag & 128) return PowerSource::no_battery;  // no system battery
    if (status.ACLineStatus == 1) return PowerSource::mains;
    if (status.ACLineStatus == 0) return PowerSource::battery;
    // Any line status other than 1 or 0 maps to undetermined.
    return PowerSource::undetermined;
#else
    return read_power_supply(sources_.sys_root);
#endif
}

Stats StatsReader::read() {
    Stats stats;
    if (metrics_available_) {
        try {
            // A failed sample leaves cpu_percent absent and previous_cpu_ unchanged, so the next
            // successful reading spans both intervals.
            if (auto now = system_cpu_sample()) {
                stats.cpu_percent = previous_cpu_ ? cpu_percent_between(*previous_cpu_, *now) : 0.0;
                previous_cpu_ = now;
            }
        } catch (...) {
        }
        try {
            stats.ram_percent = memory_percent();
        } catch (...) {
        }
        return stats;
    }

    // Without the system's metrics: this program's own share of one processor since the last reading.
    try {
        const double now = sources_.clock();
        const ProcessTimes times = sources_.process_times();
        // The one-microsecond floor avoids dividing by zero when two readings share a clock value,
        // and it also applies when the clock steps back.
        const double dt = std::max(now - previous_time_, 0.000001);
        const double used = (times.user + times.system) - (previous_process_.user + previous_process_.system);
        // Example: 0.5 s of process time over 2 s gives 25. Several busy threads can push the
        // result past 100; a negative difference gives 0.
        stats.cpu_percent = std::max(used / dt * 100.0, 0.0);
        previous_time_ = now;
        previous_process_ = times;
    } catch (...) {
    }
    return stats;
}

bool StatsReader::on_battery_power() const {
    if (!metrics_available_) return false;
    try {
        const PowerSource source = power_source();
        // Undetermined counts as battery, so a battery whose plug state cannot be told reports
        // true.
        return source == PowerSource::battery || source == PowerSource::undetermined;
    } catch (...) {
        return false;
    }
}

std::optional<double> StatsReader::sample_cpu_percent() const {
    if (!metrics_available_) return std::nullopt;
    try {
        const auto before = system_cpu_sample();
        if (!before) return std::nullopt;
        // Sleeps through the source, so tests need not wait. This method stores no sample, so it
        // leaves read()'s interval undisturbed.
        sources_.sleep(std::chrono::milliseconds{200});
        const auto after = system_cpu_sample();
        if (!after) return std::nullopt;
        return cpu_percent_between(*before, *after);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavorel::system_stats
