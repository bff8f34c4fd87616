#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavorel::system_stats {

// The processor time counters of the whole system at one moment, in any unit.
struct CpuSample {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

// Busy share of the time between two samples, 0..100; 0 when no time passed.
double cpu_percent_between(const CpuSample& before, const CpuSample& after);

// The user and system processor time used by this process, in seconds.
struct ProcessTimes {
    double user = 0;
    double system = 0;
};

ProcessTimes own_process_times();

enum class PowerSource {
    no_battery,    // a desktop, or no battery reported
    mains,         // a battery, on mains power
    battery,       // a battery, not plugged in
    undetermined,  // a battery whose plugged-in state cannot be told
};

// Linux readings from the /proc and /sys trees below the given roots.
std::optional<CpuSample> read_proc_stat(const std::filesystem::path& proc_root);
std::optional<double> read_meminfo_percent(const std::filesystem::path& proc_root);
PowerSource read_power_supply(const std::filesystem::path& sys_root);

}  // namespace tavorel::system_stats
