#include "backup_app/backup_engine/backup_run.h"
#include "cli_command.h"

namespace tavorel::cli {
namespace {

int run_backup_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--source", "--dest"}, {"--timestamp"});
    backup_engine::RunBackupArgs run{
        .source_dir = args.required("--source"),
        .destination_dir = args.required("--dest"),
        .compress_zip = false,
        .include_timestamp = args.has("--timestamp"),
    };
    return run_engine_command([&](EngineIo& io) {
        run.on_progress = io.on_progress;
        run.on_message = io.on_message;
        run.cancel_event = io.cancel_event;
        return backup_engine::run_backup(run).string();
    });
}

const CommandRegistrar registrar({
    .name = "backup",
    .usage = "backup --source DIR --dest DIR [--timestamp]",
    .summary = "Copia a pasta de origem para uma nova pasta de backup no destino.",
    .run = run_backup_command,
});

}  // namespace
}  // namespace tavorel::cli
