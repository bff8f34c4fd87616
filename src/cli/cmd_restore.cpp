/*
 * Implements restore, which restores a backup into the --to folder, using the ZIP password from
 * TAVOREL_ZIP_PASSWORD. The backup is either named by the first argument or chosen with --from
 * from a profile's destination. read_backup_arguments parses the shared backup options. Inside
 * run_checked_command, a stored backup is first fetched with its chain beside the restore folder,
 * then restored, and the summary goes to stdout. The exit code is 0 only when no file failed.
 */
#include <algorithm>

#include "backup_app/backup_engine/restore.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/job/restore_job.h"
#include "cli_checked_run.h"
#include "cli_command.h"
#include "cli_console.h"
#include "cli_stored_backup.h"

namespace tavorel::cli {
namespace {

constexpr const char* PASSWORD_ENV = "TAVOREL_ZIP_PASSWORD";

int run_restore_command(const std::vector<std::string>& argv) {
    // Without --from, the first argument must be the backup itself. So an empty list, or one
    // starting with an option such as "restore --to out", is a usage error before any parsing
    // happens.
    const bool from = std::find(argv.begin(), argv.end(), "--from") != argv.end();
    if (!from && (argv.empty() || argv.front().rfind("--", 0) == 0))
        throw UsageError("falta o BACKUP a restaurar");
    std::optional<StoredBackupCommand> command =
        read_backup_arguments({.argv = argv, .valued = {"--to"}, .switches = {"--overwrite"}});
    // An empty result ends the command with exit 1, before anything is restored.
    if (!command) return 1;
    const ParsedArgs& args = command->args;
    backup_engine::RestoreBackupArgs restore{
        .backup = command->local,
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
        // A backup kept elsewhere is restored from a copy beside the restore folder, on its own
        // file system, which goes when the restore ends however it ends.
        backup_engine::FetchedBackup fetched;
        if (command->stored) {
            // with_chain is fixed to true here, unlike verify, where it follows --chain.
            fetched = fetch_chosen_backup(*command->stored, {
                .parent = core::_absolute(restore.destination_dir).parent_path(),
                .with_chain = true,
                .cancelled_text = "Restauração cancelada.",
                .on_progress = io.engine.on_progress,
                .on_message = io.to_stdout,
                .cancel_event = io.engine.cancel_event,
            });
            // restore.backup is replaced by what fetched hands out. fetched is declared inside
            // this lambda, so it lasts through restore_backup below.
            restore.backup = fetched.backup();
        }
        try {
            const auto result = backup_engine::restore_backup(restore);
            io.to_stdout(job::restore_summary(result, restore.destination_dir));
            // Any failed file gives exit 1, even though the summary has already been printed.
            return result.failed == 0 ? 0 : 1;
        } catch (const backup_engine::RestoreStoppedError& e) {
            // What was restored before the destination gave out still counts.
            io.to_stdout(job::restore_summary(e.result(), restore.destination_dir));
            // The error is rethrown after the partial summary, so run_checked_command still sees
            // the stop.
            throw;
        }
    });
}

const CommandRegistrar registrar({
    .name = "restore",
    .usage = "restore BACKUP|ftp://[USUÁRIO@]HOST[:PORTA]/CAMINHO/BACKUP [--tls [--tls-fingerprint HEX]] --to PASTA "
             "[--overwrite]  |  restore [--config ARQUIVO] [--profile NOME] --from local|ftp NOME --to PASTA "
             "[--overwrite]  (a senha de arquivos criptografados vem de TAVOREL_ZIP_PASSWORD; a do servidor FTP, "
             "de TAVOREL_FTP_PASSWORD)",
    .summary = "Restaura uma pasta de backup ou um arquivo ZIP (com a sua cadeia incremental) numa pasta, "
               "deste computador, de um servidor FTP ou de um destino do perfil.",
    .run = run_restore_command,
});

}  // namespace
}  // namespace tavorel::cli
