/*
 * Registers the backup command, which uses the backup engine to copy a source folder to the
 * destination as a folder or a ZIP archive. Options are parsed and checked against each other
 * before the engine starts. The password and destination checks run inside run_engine_command, so
 * they fail like engine errors, on stderr with exit 1, and not as usage errors. On success the
 * summary line is printed, followed by the output path as the last line.
 */
#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/config/destination_check.h"
#include "backup_app/core/errors.h"
#include "backup_app/job/backup_summary.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

// The archive password never appears on the command line, where other users could read it.
constexpr const char* PASSWORD_ENV = "TAVOREL_ZIP_PASSWORD";

int run_backup_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--source", "--dest", "--manifest"},
                    {"--create-dest", "--timestamp", "--zip", "--encrypt", "--no-sha256"});
    const bool zip = args.has("--zip");
    // Encryption, checksums and the manifest apply only to a ZIP, so asking for any of them
    // without --zip is a usage error with exit 2.
    if (!zip && (args.has("--encrypt") || args.has("--no-sha256") || args.get("--manifest")))
        throw UsageError("--encrypt, --no-sha256 e --manifest exigem --zip");
    auto manifest = args.get("--manifest");
    // The password is read only with --encrypt. A manifest path turns incremental mode on; without
    // one the path is left empty.
    backup_engine::RunBackupArgs run{
        .source_dir = utf8_path(args.required("--source")),
        .destination_dir = utf8_path(args.required("--dest")),
        .compress_zip = zip,
        .include_timestamp = args.has("--timestamp"),
        .encrypt_enabled = args.has("--encrypt"),
        .encrypt_password = args.has("--encrypt") ? env_secret(PASSWORD_ENV) : std::string(),
        .sha256_enabled = !args.has("--no-sha256"),
        .incremental_enabled = manifest.has_value(),
        .incremental_manifest_path = utf8_path(manifest.value_or(std::string())),
    };
    return run_engine_command([&](EngineIo& io) {
        // Checked inside the body, so the message follows the engine convention: stderr and exit
        // 1.
        if (run.encrypt_enabled && run.encrypt_password.empty())
            throw core::BackupError(std::string("Criptografia ativada, mas a senha está vazia: defina a senha em ") +
                                             PASSWORD_ENV + ".");
        // The engine creates a missing destination; unless asked to, it is refused as the window does.
        if (!args.has("--create-dest") && !config::destination_exists(run.destination_dir))
            throw core::BackupError("A pasta de destino não existe: " + args.required("--dest") +
                                             ". Conecte o disco ou crie a pasta.");
        // The engine reports and checks for cancellation through the io that run_engine_command
        // built, so progress and Ctrl-C reach it.
        run.on_progress = io.on_progress;
        run.on_message = io.on_message;
        run.cancel_event = io.cancel_event;
        const backup_engine::BackupRunResult result = backup_engine::run_backup_counted(run);
        io.on_message(job::backup_summary_line(job::summary_of(result)));
        // The returned text becomes the last stdout line.
        return path_text(result.output);
    });
}

const CommandRegistrar registrar({
    .name = "backup",
    .usage = "backup --source PASTA --dest PASTA [--create-dest] [--timestamp] [--zip [--encrypt] [--no-sha256] "
             "[--manifest ARQUIVO]]  (--encrypt lê a senha de TAVOREL_ZIP_PASSWORD)",
    .summary = "Copia a pasta de origem para uma nova pasta de backup ou um arquivo ZIP no destino, que precisa "
               "existir (--create-dest o cria).",
    .run = run_backup_command,
});

}  // namespace
}  // namespace tavorel::cli
