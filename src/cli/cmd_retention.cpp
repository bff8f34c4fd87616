#include <limits>

#include "backup_app/backup_engine/retention.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

int required_int(const ParsedArgs& args, const std::string& name) {
    args.required(name);
    long long value = *args.get_int(name);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw UsageError(name + " fora do intervalo: " + std::to_string(value));
    return static_cast<int>(value);
}

int run_retention_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--dest", "--prefix", "--keep-last", "--keep-days"});
    backup_engine::ApplyRetentionLocalArgs retention{
        .destination_dir = utf8_path(args.required("--dest")),
        .backup_prefix = args.required("--prefix"),
        .keep_last = required_int(args, "--keep-last"),
        .keep_days = required_int(args, "--keep-days"),
    };
    return run_engine_command([&](EngineIo& io) {
        retention.on_message = io.on_message;
        backup_engine::apply_retention_local(retention);
        return path_text(std::filesystem::absolute(retention.destination_dir).lexically_normal());
    });
}

const CommandRegistrar registrar({
    .name = "retention",
    .usage = "retention --dest PASTA --prefix TEXTO --keep-last N --keep-days N",
    .summary = "Remove do destino os backups antigos desta origem, por idade e por quantidade.",
    .run = run_retention_command,
});

}  // namespace
}  // namespace tavorel::cli
