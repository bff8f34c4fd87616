/*
 * Implements run, which backs up a chosen profile. It loads the profile, asks check_run whether it
 * may run now, takes the profile's job lock in the config file's folder, and then runs the backup
 * job inside run_engine_command. Job events arrive through the post callback: progress and log
 * lines are passed on, and any other kind is kept as the outcome, which must be "done" for
 * success. A refusal ends with exit 1 unless it is a question and --force is given.
 */
#include <iostream>
#include <memory>
#include <stdexcept>

#include "backup_app/config/app_config.h"
#include "backup_app/job/backup_job.h"
#include "backup_app/job/job_lock.h"
#include "backup_app/job/run_checks.h"
#include "backup_app/system_stats/system_stats.h"
#include "cli_command.h"
#include "cli_console.h"
#include "cli_profile.h"

namespace tavorel::cli {
namespace {

constexpr const char* PASSWORD_ENV = "TAVOREL_ZIP_PASSWORD";

// Without a person to ask, the processor question is a refusal that --force overrides.
std::string refusal_text(const job::Refusal& refusal) {
    if (refusal.kind != job::BoxKind::question) return refusal.text;
    // Only the first line of the question is kept, followed by the --force hint. A question
    // without a newline is kept whole, since find returns npos.
    const std::string question = refusal.text.substr(0, refusal.text.find('\n'));
    return question + "\nUse --force para executar mesmo assim.";
}

int run_run_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--config", "--profile"}, {"--force"});
    const std::optional<ProfileChoice> chosen = load_chosen_profile(args);
    if (!chosen) return 1;
    const config::BackupConfig* cfg = &chosen->cfg;
    const std::string& profile = chosen->name;
    const std::filesystem::path& config_path = chosen->config_path;

    const std::string password = env_secret(PASSWORD_ENV);
    const system_stats::StatsReader stats;
    if (auto refusal = job::check_run({
            .cfg = *cfg,
            .encrypt_password = password,
            .readings = job::stats_readings(stats),
        })) {
        // Refusals that are not questions stop the run even when --force is given.
        if (refusal->kind != job::BoxKind::question || !args.has("--force")) {
            std::cerr << refusal_text(*refusal) << '\n';
            return 1;
        }
    }

    std::error_code ec;
    // The lock's folder is the absolute parent of the config file. If absolute fails, the path's
    // own parent is used instead.
    std::filesystem::path app_dir = std::filesystem::absolute(config_path, ec).parent_path();
    if (ec) app_dir = config_path.parent_path();
    // Held until the job's record is written: a job of the same profile in the window or in
    // another run would race on its manifest and outputs.
    std::shared_ptr<job::JobLock> lock;
    try {
        // The lock is held in a shared_ptr so the same lock can be handed to run_backup_job
        // through .lock. A JobLockError prints its message and exits 1.
        lock = std::make_shared<job::JobLock>(job::JobLock::take(app_dir, profile));
    } catch (const job::JobLockError& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return run_engine_command([&](EngineIo& io) {
        for (const std::string& line : job::job_start_lines(*cfg)) io.on_message(line);
        std::string end_kind, end_text;
        job::run_backup_job({
            .cfg = *cfg,
            .encrypt_password = password,
            .profile = profile,
            .app_dir = app_dir,
            .cancel_event = io.cancel_event,
            .post =
                [&](const std::string& kind, job::Payload payload) {
                    if (kind == "progress") {
                        io.on_progress(std::get<core::ProgressInfo>(payload));
                    } else if (kind == "log") {
                        io.on_message(std::get<std::string>(payload));
                    } else {
                        // Any kind other than progress and log is taken as the end of the job. Its
                        // text serves both as the error message and as the success result.
                        end_kind = kind;
                        end_text = std::get<std::string>(payload);
                    }
                },
            .lock = lock,
        });
        // If no end event is posted, end_kind stays empty, and that also counts as a failure.
        if (end_kind != "done") throw std::runtime_error(end_text);
        return end_text;
    });
}

const CommandRegistrar registrar({
    .name = "run",
    .usage = "run [--config ARQUIVO] [--profile NOME] [--force]  (a senha da criptografia vem de TAVOREL_ZIP_PASSWORD)",
    .summary = "Executa o backup de um perfil salvo como \"Executar agora\" (padrão: o perfil ativo do config.json ao "
               "lado do programa); --force executa mesmo com a CPU acima do limite.",
    .run = run_run_command,
});

}  // namespace
}  // namespace tavorel::cli
