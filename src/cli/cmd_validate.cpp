/*
 * Implements validate. It loads the config file (config.json in the program folder by default) and
 * picks the profile named by --profile, or, when that is absent, whatever chosen_profile picks for
 * an empty name. It prints OK or the validation message and exits 0 or 1 to match. A destination
 * warning goes to stderr and does not change the result.
 */
#include <iostream>

#include "backup_app/config/app_config.h"
#include "backup_app/job/destination_warning.h"
#include "backup_app/platform/program_folder.h"
#include "cli_command.h"
#include "cli_console.h"
#include "cli_profile.h"

namespace tavorel::cli {
namespace {

int run_validate_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--config", "--profile"});
    const std::filesystem::path config_path =
        args.get("--config") ? utf8_path(*args.get("--config"))
                             : platform::program_folder() / "config.json";

    config::ConfigLoadReport report;
    const config::AppConfig app = config::load_app_config(config_path, report);

    std::string profile;
    const config::BackupConfig* cfg = chosen_profile(app, report, args.get("--profile").value_or(""), profile);
    // A null profile means none could be chosen, so the command exits 1 without validating
    // anything.
    if (!cfg) return 1;
    const auto [valid, message] = cfg->validate();
    // Worth knowing, but the profile stays valid: the warning goes beside the result.
    if (const auto warning = job::destination_warning(*cfg)) std::cerr << "Aviso: " << *warning << '\n';
    std::cout << (valid ? std::string("OK") : message) << '\n';
    return valid ? 0 : 1;
}

const CommandRegistrar registrar({
    .name = "validate",
    .usage = "validate [--config ARQUIVO] [--profile NOME]",
    .summary = "Verifica as configurações de um perfil (padrão: o perfil ativo do config.json ao lado do programa).",
    .run = run_validate_command,
});

}  // namespace
}  // namespace tavorel::cli
