#include "backup_app/backup_engine/verify.h"
#include "cli_checked_run.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

constexpr const char* PASSWORD_ENV = "TAVOREL_ZIP_PASSWORD";

int run_verify_command(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().rfind("--", 0) == 0)
        throw UsageError("falta o BACKUP a verificar");
    ParsedArgs args(std::vector<std::string>(argv.begin() + 1, argv.end()), {"--source"},
                    {"--chain"});
    auto source = args.get("--source");
    backup_engine::VerifyBackupArgs verify{
        .backup = utf8_path(argv.front()),
        .chain = args.has("--chain"),
        .source_dir = source ? utf8_path(*source) : std::filesystem::path(),
        .password = env_secret(PASSWORD_ENV),
    };
    return run_checked_command([&](CheckedIo& io) {
        verify.on_progress = io.engine.on_progress;
        verify.on_problem = io.to_stdout;
        verify.cancel_event = io.engine.cancel_event;
        const auto result = backup_engine::verify_backup(verify);
        io.to_stdout(backup_engine::verify_summary(result));
        return result.problems == 0 ? 0 : 1;
    });
}

const CommandRegistrar registrar({
    .name = "verify",
    .usage = "verify BACKUP [--chain] [--source PASTA]  (a senha de arquivos criptografados vem de "
             "TAVOREL_ZIP_PASSWORD)",
    .summary = "Lê um backup (pasta ou arquivo ZIP) até o fim e confere cada arquivo.",
    .run = run_verify_command,
});

}  // namespace
}  // namespace tavorel::cli
