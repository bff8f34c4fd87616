/*
 * Decides whether a backup may start. check_run tries the settings in a fixed order, then the
 * power and CPU readings, and returns the first refusal as box texts. The readings are plain
 * callbacks: stats_readings binds them to a real StatsReader, and battery_holds and cpu_reading
 * wrap them so that an unset or throwing reading never blocks a run.
 */
#include "backup_app/job/run_checks.h"

#include <cmath>

#include "backup_app/job/number_text.h"
#include "backup_app/system_stats/system_stats.h"

namespace tavorel::job {

RunReadings stats_readings(const system_stats::StatsReader& reader) {
    return {
        .on_battery_power = [&reader] { return reader.on_battery_power(); },
        .sample_cpu_percent = [&reader] { return reader.sample_cpu_percent(); },
    };
}

bool battery_holds(const RunReadings& readings) {
    try {
        return readings.on_battery_power && readings.on_battery_power();
    } catch (...) {
        return false;
    }
}

std::optional<double> cpu_reading(const RunReadings& readings) {
    try {
        if (!readings.sample_cpu_percent) return std::nullopt;
        const std::optional<double> cpu = readings.sample_cpu_percent();
        // A NaN or infinite sample is treated as no reading, so the limit test in check_run never
        // compares against it.
        if (cpu && !std::isfinite(*cpu)) return std::nullopt;
        return cpu;
    } catch (...) {
        return std::nullopt;
    }
}

std::string cpu_state_text(double cpu_now, int limit) {
    // Example: 72.5 gives "CPU está em 72%" and 73.5 gives 74%.
    return "CPU está em " + std::to_string(round_half_even(cpu_now)) + "% (limite " + std::to_string(limit) + "%).";
}

std::optional<Refusal> check_run(const RunCheckArgs& args) {
    const config::BackupConfig& cfg = args.cfg;
    const auto invalid = [](std::string text) {
        return Refusal{BoxKind::error, "Configuração inválida", std::move(text)};
    };
    if (args.busy) return Refusal{BoxKind::information, "Em andamento", "Já existe um backup em andamento."};
    if (cfg.encrypt_enabled && !cfg.compress_zip) return invalid("Criptografia só funciona com Compactar (.zip).");
    if (cfg.encrypt_enabled && args.encrypt_password.empty())
        return invalid("Criptografia ativada, mas a senha está vazia.");
    if (cfg.incremental_enabled && !cfg.compress_zip) return invalid("Incremental só funciona com Compactar (.zip).");
    if (auto [valid, message] = cfg.validate(); !valid) return invalid(message);
    // Both reading checks come after every settings check, so a run refused for its settings never
    // waits on the CPU sample.
    if (cfg.require_ac_power && battery_holds(args.readings))
        return Refusal{BoxKind::warning, "Condição", "Somente na tomada: notebook está na bateria."};
    if (cfg.cpu_limit_enabled) {
        const std::optional<double> cpu = cpu_reading(args.readings);
        // The reading must be strictly above the limit: a reading equal to it lets the run start,
        // and a missing one is ignored.
        if (cpu && *cpu > cfg.cpu_limit_percent)
            return Refusal{BoxKind::question, "Condição",
                           cpu_state_text(*cpu, cfg.cpu_limit_percent) + "\nDeseja executar mesmo assim?"};
    }
    return std::nullopt;
}

}  // namespace tavorel::job
