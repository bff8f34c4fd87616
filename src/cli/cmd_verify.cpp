/*
 * Implements verify, which reads a backup through to its end and checks each file, optionally with
 * its chain (--chain) and against a source folder (--source). The backup is either named first or
 * chosen with --from. A stored backup is first fetched into the system temporary folder. Problems
 * and the summary go to stdout, and the exit code is 0 only when verify_backup found no problems.
 */
#include <algorithm>

#include "backup_app/backup_engine/verify.h"
#include "cli_checked_run.h"
#include "cli_command.h"
#include "cli_console.h"
#include "cli_stored_backup.h"

namespace tavorel::cli {
namespace {

constexpr const char* PASSWORD_ENV = "TAVOREL_ZIP_PASSWORD";

int run_verify_command(const std::vector<std::string>& argv) {
    // As in restore, without --from the backup must come first, so an empty list or a leading
    // option is a usage error.
    const bool from = std::find(argv.begin(), argv.end(), "--from") != argv.end();
    if (!from && (argv.empty() || argv.front().rfind("--", 0) == 0))
        throw UsageError("falta o BACKUP a verificar");
    std::optional<StoredBackupCommand> command =
        read_backup_arguments({.argv = argv, .valued = {"--source"}, .switches = {"--chain"}});
    if (!command) return 1;
    const ParsedArgs& args = command->args;
    auto source = args.get("--source");
    backup_engine::VerifyBackupArgs verify{
        .backup = command->local,
        .chain = args.has("--chain"),
        .source_dir = source ? utf8_path(*source) : std::filesystem::path(),
        .password = env_secret(PASSWORD_ENV),
    };
    return run_checked_command([&](CheckedIo& io) {
        verify.on_progress = io.engine.on_progress;
        // Each problem is written to stdout through this callback, ahead of the summary printed
        // after verify_backup returns.
        verify.on_problem = io.to_stdout;
        verify.cancel_event = io.engine.cancel_event;
        // A backup kept elsewhere is verified from a copy in the system's temporary folder.
        backup_engine::FetchedBackup fetched;
        if (command->stored) {
            fetched = fetch_chosen_backup(*command->stored, {
                .parent = std::filesystem::temp_directory_path(),
                .with_chain = verify.chain,
                .cancelled_text = "Verificação cancelada.",
                .on_progress = io.engine.on_progress,
                .on_message = io.to_stdout,
                .cancel_event = io.engine.cancel_event,
            });
            verify.backup = fetched.backup();
        }
        const auto result = backup_engine::verify_backup(verify);
        io.to_stdout(backup_engine::verify_summary(result));
        return result.problems == 0 ? 0 : 1;
    });
}

const CommandRegistrar registrar({
    .name = "verify",
    .usage = "verify BACKUP|ftp://[USUÁRIO@]HOST[:PORTA]/CAMINHO/BACKUP [--tls [--tls-fingerprint HEX]] [--chain] "
             "[--source PASTA]  |  verify [--config ARQUIVO] [--profile NOME] --from local|ftp NOME [--chain] "
             "[--source PASTA]  (a senha de arquivos criptografados vem de TAVOREL_ZIP_PASSWORD; a do servidor "
             "FTP, de TAVOREL_FTP_PASSWORD)",
    .summary = "Lê um backup (pasta ou arquivo ZIP), deste computador, de um servidor FTP ou de um destino do "
               "perfil, até o fim e confere cada arquivo.",
    .run = run_verify_command,
});

}  // namespace
}  // namespace tavorel::cli
