#include "backup_app/backup_engine/restore.h"
#include "backup_app/job/restore_job.h"
#include "cli_checked_run.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

constexpr const char* PASSWORD_ENV = "TAVOREL_ZIP_PASSWORD";

int run_restore_command(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().rfind("--", 0) == 0)
        throw UsageError("falta o BACKUP a restaurar");
    ParsedArgs args(std::vector<std::string>(argv.begin() + 1, argv.end()), {"--to"},
                    {"--overwrite"});
    backup_engine::RestoreBackupArgs restore{
        .backup = utf8_path(argv.front()),
        .destination_dir = utf8_path(args.required("--to")),
        .overwrite = args.has("--overwrite"),
        .overwrite_option = "--overwrite",
        .password = env_secret(PASSWORD_ENV),
    };
    return run_checked_command([&](CheckedIo& io) {
        restore.on_progress = io.engine.on_progress;
        restore.on_message = io.to_stdout;
        restore.on_failure = io.to_stderr;
        restore.cancel_event = io.engine.cancel_event;
        try {
            const auto result = backup_engine::restore_backup(restore);
            io.to_stdout(job::restore_summary(result, restore.destination_dir));
            return result.failed == 0 ? 0 : 1;
        } catch (const backup_engine::RestoreStoppedError& e) {
            // What was restored before the destination gave out still counts.
            io.to_stdout(job::restore_summary(e.result(), restore.destination_dir));
            throw;
        }
    });
}

const CommandRegistrar registrar({
    .name = "restore",
    .usage = "restore BACKUP --to PASTA [--overwrite]  (a senha de arquivos criptografados vem de "
             "TAVOREL_ZIP_PASSWORD)",
    .summary =
        "Restaura uma pasta de backup ou um arquivo ZIP (com a sua cadeia incremental) numa pasta.",
    .run = run_restore_command,
});

}  // namespace
}  // namespace tavorel::cli
