// The checks before a job starts, in order, with injected battery and processor readings.
#include "backup_app/job/run_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.h"

using namespace tavorel::job;
using tavorel::config::BackupConfig;
using tavorel::test::TempDir;

namespace {

// Scripts the processor sampler: it returns cpu, returns nothing, or throws, depending on state.
struct Reading {
    enum { value, absent, fails } state = absent;
    double cpu = 0;
};

// One scenario for check_run. `edit` changes the default config; `expected` is the refusal, or
// nullopt when the run may start.
struct Case {
    std::string name;
    std::function<void(BackupConfig&)> edit;
    bool busy = false;
    std::string password;
    bool battery = false;
    bool battery_fails = false;
    Reading cpu;
    std::optional<Refusal> expected;
};

// Every processor refusal ends with this question, which lets the user go ahead anyway.
const std::string CPU_QUESTION_END = "\nDeseja executar mesmo assim?";

// Every configuration problem uses the same error box and title; only the text differs.
Refusal invalid(std::string text) { return {BoxKind::error, "Configuração inválida", std::move(text)}; }

}  // namespace

// The order is busy, then configuration, then battery, then processor. Each case pairs a failure
// with an earlier check that passes, to show which one wins.
TEST(RunChecks, SevenStepsInOrder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directories(dir / "dst");
    const Refusal battery{BoxKind::warning, "Condição", "Somente na tomada: notebook está na bateria."};
    // `shown` is the reading rounded half to even: 70.5 shows "70" and 71.5 shows "72". A reading
    // equal to the limit of 70 is not refused.
    const auto cpu_question = [&](std::string shown) {
        return Refusal{BoxKind::question, "Condição", "CPU está em " + shown + "% (limite 70%)." + CPU_QUESTION_END};
    };
    const auto ac = [](BackupConfig& c) { c.require_ac_power = true; };
    const auto cpu_limit = [](BackupConfig& c) { c.cpu_limit_enabled = true; };
    const Case cases[] = {
        {"valid", {}, false, "", false, false, {}, std::nullopt},
        {"busy comes first", [](BackupConfig& c) { c.local_enabled = false; }, true, "", false, false, {},
         Refusal{BoxKind::information, "Em andamento", "Já existe um backup em andamento."}},
        {"encryption without zip, before the empty password",
         [](BackupConfig& c) { c.encrypt_enabled = true, c.compress_zip = false; }, false, "", false, false, {},
         invalid("Criptografia só funciona com Compactar (.zip).")},
        {"encryption without password", [](BackupConfig& c) { c.encrypt_enabled = true; }, false, "", false, false, {},
         invalid("Criptografia ativada, mas a senha está vazia.")},
        {"encryption with password", [](BackupConfig& c) { c.encrypt_enabled = true; }, false, "s", false, false, {},
         std::nullopt},
        {"incremental without zip", [](BackupConfig& c) { c.incremental_enabled = true, c.compress_zip = false; },
         false, "", false, false, {}, invalid("Incremental só funciona com Compactar (.zip).")},
        {"no destination", [](BackupConfig& c) { c.local_enabled = false; }, false, "", false, false, {},
         invalid("Selecione pelo menos um destino (Local ou FTP).")},
        {"bad time while scheduling is off",
         [](BackupConfig& c) { c.schedule_type = "daily", c.daily_time_hhmm = "25:00"; }, false, "", false, false, {},
         invalid("Horário inválido (use HH:MM).")},
        {"invalid record before battery", [&](BackupConfig& c) { ac(c), c.local_enabled = false; }, false, "", true,
         false, {}, invalid("Selecione pelo menos um destino (Local ou FTP).")},
        {"on battery", ac, false, "", true, false, {}, battery},
        {"battery reading fails", ac, false, "", true, true, {}, std::nullopt},
        {"battery without the setting", {}, false, "", true, false, {Reading::value, 99}, std::nullopt},
        {"battery before cpu", [&](BackupConfig& c) { ac(c), cpu_limit(c); }, false, "", true, false,
         {Reading::value, 99}, battery},
        {"cpu equal to the limit", cpu_limit, false, "", false, false, {Reading::value, 70.0}, std::nullopt},
        {"cpu above, rounded half to even", cpu_limit, false, "", false, false, {Reading::value, 70.5},
         cpu_question("70")},
        {"cpu above", cpu_limit, false, "", false, false, {Reading::value, 71.5}, cpu_question("72")},
        {"cpu absent", cpu_limit, false, "", false, false, {Reading::absent}, std::nullopt},
        {"cpu reading fails", cpu_limit, false, "", false, false, {Reading::fails}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupConfig cfg;
        // Each case starts from a default config whose source and destination folders exist, so
        // only `edit` decides the outcome.
        cfg.source_dir = (dir / "src").string();
        cfg.destination_dir = (dir / "dst").string();
        if (c.edit) c.edit(cfg);
        int battery_reads = 0, cpu_reads = 0;
        RunReadings readings{
            .on_battery_power =
                [&] {
                    ++battery_reads;
                    // The expected result for a failing battery reading is no refusal, so
                    // check_run has to absorb this exception.
                    if (c.battery_fails) throw std::runtime_error("no power supply class");
                    return c.battery;
                },
            .sample_cpu_percent =
                [&]() -> std::optional<double> {
                    ++cpu_reads;
                    if (c.cpu.state == Reading::fails) throw std::runtime_error("no /proc/stat");
                    if (c.cpu.state == Reading::absent) return std::nullopt;
                    return c.cpu.cpu;
                },
        };
        EXPECT_EQ(check_run({.busy = c.busy, .cfg = cfg, .encrypt_password = c.password, .readings = readings}),
                  c.expected);
        // The 0.2-second processor sample is only taken when its setting asks for it.
        EXPECT_LE(cpu_reads, cfg.cpu_limit_enabled ? 1 : 0);
        // The battery is read at most once, and only when require_ac_power is set.
        EXPECT_LE(battery_reads, cfg.require_ac_power ? 1 : 0);
    }
}
