/*
 * Implements stats, which takes one reading of CPU and memory use after a half-second wait and
 * prints it, along with whether the machine is on battery power. A missing percentage prints as
 * "indisponível".
 */
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "backup_app/system_stats/system_stats.h"
#include "cli_command.h"

namespace tavorel::cli {
namespace {

std::string percent_text(const std::optional<double>& value) {
    if (!value) return "indisponível";
    char buf[32];
    // Prints one decimal place and a percent sign, so 12.345 prints as "12.3%".
    std::snprintf(buf, sizeof buf, "%.1f%%", *value);
    return buf;
}

int run_stats_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {});
    system_stats::StatsReader reader;
    // A reading covers the time since the previous one; give this one a moment to cover.
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    const system_stats::Stats stats = reader.read();
    std::cout << "CPU: " << percent_text(stats.cpu_percent) << '\n'
              << "Memória: " << percent_text(stats.ram_percent) << '\n'
              << "Na bateria: " << (reader.on_battery_power() ? "sim" : "não") << '\n';
    return 0;
}

const CommandRegistrar registrar({
    .name = "stats",
    .usage = "stats",
    .summary = "Mostra uma leitura do uso de CPU e de memória e se o computador está na bateria.",
    .run = run_stats_command,
});

}  // namespace
}  // namespace tavorel::cli
