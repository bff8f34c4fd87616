/*
 * Implements next-run, which prints the next run that compute_next_run finds for --now and an
 * optional --last-run, or "nenhum" when there is none. It fills a BackupConfig with the schedule
 * switched on and keeps the config's defaults for any option that is not given. The helpers turn
 * options into ints, local date-times and day lists, and raise a UsageError on bad text. An
 * InvalidTimeError from the scheduler prints its message and exits 1 instead.
 */
#include <climits>
#include <iostream>
#include <sstream>

#include "backup_app/config/backup_config.h"
#include "backup_app/scheduler/next_run.h"
#include "cli_command.h"

namespace tavorel::cli {
namespace {

// The parser's long long is narrowed only when it fits an int, and an absent option gives the
// fallback. For example, 2147483648 raises a UsageError.
int int_option(const ParsedArgs& args, const std::string& name, int fallback) {
    const auto v = args.get_int(name);
    if (!v) return fallback;
    if (*v < INT_MIN || *v > INT_MAX) throw UsageError(name + " fora do intervalo: " + std::to_string(*v));
    return static_cast<int>(*v);
}

scheduler::LocalDateTime date_time_option(const ParsedArgs& args, const std::string& name) {
    const std::string text = args.required(name);
    const auto t = scheduler::parse_local(text);
    if (!t) throw UsageError(name + " espera AAAA-MM-DDTHH:MM:SS: " + text);
    return *t;
}

// Splits the text on commas and requires each piece to be wholly an integer, so "0,2,4" gives
// {0,2,4}. Both "1x" (stoi stops early) and the empty piece in "1,,2" (stoi throws) raise a
// UsageError. The day values are not range-checked here.
std::vector<int> days_option(const std::string& text) {
    std::vector<int> days;
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
        try {
            std::size_t used = 0;
            const int day = std::stoi(part, &used);
            if (used != part.size()) throw std::invalid_argument(part);
            days.push_back(day);
        } catch (const std::exception&) {
            throw UsageError("--days espera números separados por vírgula: " + text);
        }
    }
    return days;
}

int run_next_run_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--type", "--interval", "--time", "--days", "--monthly-day", "--now", "--last-run"});
    config::BackupConfig cfg;
    // The schedule is forced on, so the answer depends only on the type and its options.
    cfg.schedule_enabled = true;
    cfg.schedule_type = args.required("--type");
    cfg.interval_minutes = int_option(args, "--interval", cfg.interval_minutes);
    cfg.daily_time_hhmm = args.get("--time").value_or(cfg.daily_time_hhmm);
    if (const auto days = args.get("--days")) cfg.weekly_days = days_option(*days);
    cfg.monthly_day = int_option(args, "--monthly-day", cfg.monthly_day);

    scheduler::ComputeNextRunArgs when{.now = date_time_option(args, "--now")};
    // --last-run is parsed only when it is given; otherwise when.last_run keeps its default.
    if (args.get("--last-run")) when.last_run = date_time_option(args, "--last-run");

    try {
        const auto next = scheduler::compute_next_run(cfg, when);
        std::cout << (next ? scheduler::format_local(*next) : std::string("nenhum")) << '\n';
        return 0;
    } catch (const config::InvalidTimeError& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}

const CommandRegistrar registrar({
    .name = "next-run",
    .usage = "next-run --type TIPO [--interval N] [--time HH:MM] [--days DIAS] [--monthly-day N] "
             "--now AAAA-MM-DDTHH:MM:SS [--last-run AAAA-MM-DDTHH:MM:SS]",
    .summary = "Mostra a próxima execução de um agendamento ligado (tipos: manual, interval, daily, weekly, "
               "monthly; dias: números separados por vírgula, 0 = segunda ... 6 = domingo).",
    .run = run_next_run_command,
});

}  // namespace
}  // namespace tavorel::cli
