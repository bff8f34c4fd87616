#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "backup_app/system_stats/metrics.h"

// Processor and memory readings for the window's footer, and the two conditions that hold
// backups back: running on battery power and a busy processor. Nothing here ever fails: what
// cannot be read is absent, and a condition that cannot be read never holds a run back.
namespace tavorel::system_stats {

// One reading, in percent.
struct Stats {
    std::optional<double> cpu_percent;
    std::optional<double> ram_percent;  // always absent without the system's metrics
};

// Where a reader takes its readings from. The defaults are this computer and this process;
// tests point them at fixture folders, a clock and process times of their own.
struct StatsSources {
    std::filesystem::path proc_root = "/proc";  // stat, meminfo (Linux)
    std::filesystem::path sys_root = "/sys";    // class/power_supply (Linux)
    std::function<double()> clock;              // seconds; default: a monotonic clock
    std::function<ProcessTimes()> process_times;  // default: this process's own
    std::function<void(std::chrono::milliseconds)> sleep;  // default: this_thread::sleep_for
};

class StatsReader {
public:
    StatsReader();
    explicit StatsReader(StatsSources sources);

    // Processor use since the previous reading and memory in use. Never waits.
    // Without the system's metrics: this program's own share of one processor, and no memory value.
    Stats read();

    // True while a battery is present and not known to be on mains power. Never waits.
    bool on_battery_power() const;

    // System-wide processor use over 0.2 seconds, blocking the caller for that time;
    // absent without the system's metrics or when a reading fails.
    std::optional<double> sample_cpu_percent() const;

    // Settled once, when the reader is made.
    bool metrics_available() const { return metrics_available_; }

private:
    std::optional<CpuSample> system_cpu_sample() const;
    std::optional<double> memory_percent() const;
    PowerSource power_source() const;

    StatsSources sources_;
    bool metrics_available_ = false;
    std::optional<CpuSample> previous_cpu_;  // the last system-wide reading
    double previous_time_ = 0;               // fallback mode: the previous reading
    ProcessTimes previous_process_;
};

}  // namespace tavorel::system_stats
