#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backup_app/config/backup_config.h"

namespace tavorel::system_stats {
class StatsReader;
}

// The checks before a job starts (`_run_now`), and the readings they and the scheduled-run
// handling take. Plain values: the window shows a refusal through its prompts, the command line
// prints it.
namespace tavorel::job {

// The two run conditions. A reading that fails (throws, or is unset) never holds a run back.
struct RunReadings {
    std::function<bool()> on_battery_power;
    std::function<std::optional<double>()> sample_cpu_percent;  // blocks for 0.2 s on a real machine
};

// The readings of this computer, through `reader`, which must outlive the result.
RunReadings stats_readings(const system_stats::StatsReader& reader);

// The readings as the checks use them: false or absent when the reading fails.
bool battery_holds(const RunReadings& readings);
std::optional<double> cpu_reading(const RunReadings& readings);

enum class BoxKind { information, error, warning, question };

// A check that held: the box to show and its texts. For `question` the job still starts when the
// user answers yes.
struct Refusal {
    BoxKind kind;
    std::string title;
    std::string text;

    bool operator==(const Refusal&) const = default;
};

struct RunCheckArgs {
    bool busy = false;
    config::BackupConfig cfg;  // the snapshot the job will run with
    std::string encrypt_password;
    RunReadings readings;
};

// The seven checks, in order; the first that holds is returned, nothing when the job may start.
std::optional<Refusal> check_run(const RunCheckArgs& args);

// "CPU está em {cpu_now}% (limite {limit}%).", the reading rounded half to even.
std::string cpu_state_text(double cpu_now, int limit);

}  // namespace tavorel::job
