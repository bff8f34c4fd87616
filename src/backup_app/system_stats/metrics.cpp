/*
 * Computes the CPU load between two counter samples and asks the system for this process's user
 * and kernel CPU time in seconds.
 */
#include "backup_app/system_stats/metrics.h"

#include <algorithm>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace tavorel::system_stats {

double cpu_percent_between(const CpuSample& before, const CpuSample& after) {
    // Checking that the total has grown avoids a division by zero when no time has passed.
    if (after.total <= before.total) return 0.0;
    const double total = static_cast<double>(after.total - before.total);
    // Some counters (iowait) may run backwards; a negative busy delta reads as idle.
    const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
    // A busy delta of 50 over a total of 200 gives 25.
    return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

ProcessTimes own_process_times() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    // A failed query gives a value-initialized ProcessTimes.
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
    auto seconds = [](const FILETIME& ft) {
        const ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // 25,000,000 ticks give 2.5 seconds.
        return static_cast<double>(ticks) / 1e7;  // 100 ns units
    };
    // User time comes first, then kernel time, as in the rusage branch.
    return {seconds(user), seconds(kernel)};
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
#endif
}

}  // namespace tavorel::system_stats
