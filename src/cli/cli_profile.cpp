/*
 * Finds the settings file and the profile a command works on, and reports each problem on stderr.
 * load_chosen_profile loads the file and then calls chosen_profile to pick the profile. It copies
 * the profile so the result outlives the loaded settings. profile_uses then checks a destination
 * that the caller names.
 */
#include "cli_profile.h"

#include <iostream>

#include "backup_app/platform/program_folder.h"
#include "cli_console.h"

namespace tavorel::cli {

const config::BackupConfig* chosen_profile(const config::AppConfig& app, const config::ConfigLoadReport& report,
                                           const std::string& requested, std::string& name) {
    if (!report.complete)
        std::cerr << "Aviso: o arquivo de configurações não pôde ser lido por completo; "
                     "foram usadas as configurações que puderam ser lidas.\n";
    // An empty --profile falls back to the active profile, just as an absent one does. The name is
    // written even when no profile is found, so the message and the caller can use it.
    name = requested.empty() ? app.active_profile : requested;
    const config::BackupConfig* cfg = app.profiles.find(name);
    if (!cfg) std::cerr << "Perfil não encontrado: " << name << '\n';
    return cfg;
}

std::optional<ProfileChoice> load_chosen_profile(const ParsedArgs& args) {
    const std::filesystem::path config_path =
        args.get("--config") ? utf8_path(*args.get("--config")) : platform::program_folder() / "config.json";
    config::ConfigLoadReport report;
    const config::AppConfig app = config::load_app_config(config_path, report);
    // A file that was read only in part still goes on; only a missing file stops here.
    if (!report.file_found) {
        std::cerr << "Arquivo de configurações não encontrado: " << path_text(config_path) << '\n';
        return std::nullopt;
    }
    ProfileChoice choice{.config_path = config_path};
    const config::BackupConfig* cfg = chosen_profile(app, report, args.get("--profile").value_or(""), choice.name);
    if (!cfg) return std::nullopt;
    // Copied because cfg points into app, which ends with this function.
    choice.cfg = *cfg;
    return choice;
}

// Any value other than "local" or "ftp" passes, so callers check the value first.
bool profile_uses(const config::BackupConfig& cfg, const std::string& where) {
    if (where == "local" && !cfg.local_enabled) {
        std::cerr << "O destino local não está em uso neste perfil.\n";
        return false;
    }
    if (where == "ftp" && !cfg.ftp_enabled) {
        std::cerr << "O servidor FTP não está em uso neste perfil.\n";
        return false;
    }
    return true;
}

}  // namespace tavorel::cli
