/*
 * Implements the mirror command from the required --source and --mirror folders. The run happens
 * inside run_engine_command, which supplies the cancel event and the message sink before
 * mirror_local runs. On success it hands back the mirror folder, made absolute and normalized.
 */
#include "backup_app/backup_engine/mirror.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

int run_mirror_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--source", "--mirror"});
    backup_engine::MirrorLocalArgs mirror{
        .source_dir = utf8_path(args.required("--source")),
        .mirror_dir = utf8_path(args.required("--mirror")),
    };
    return run_engine_command([&](EngineIo& io) {
        mirror.cancel_event = io.cancel_event;
        mirror.on_message = io.on_message;
        backup_engine::mirror_local(mirror);
        return path_text(std::filesystem::absolute(mirror.mirror_dir).lexically_normal());
    });
}

const CommandRegistrar registrar({
    .name = "mirror",
    .usage = "mirror --source PASTA --mirror PASTA",
    .summary = "Atualiza a pasta espelho: copia todos os arquivos da origem e remove os que a origem não tem mais.",
    .run = run_mirror_command,
});

}  // namespace
}  // namespace tavorel::cli
