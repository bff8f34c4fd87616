#include "cli_profile.h"

#include <iostream>

namespace tavorel::cli {

const config::BackupConfig* chosen_profile(const config::AppConfig& app, const config::ConfigLoadReport& report,
                                           const std::string& requested, std::string& name) {
    if (!report.complete)
        std::cerr << "Aviso: o arquivo de configurações não pôde ser lido por completo; "
                     "foram usadas as configurações que puderam ser lidas.\n";
    name = requested.empty() ? app.active_profile : requested;
    const config::BackupConfig* cfg = app.profiles.find(name);
    if (!cfg) std::cerr << "Perfil não encontrado: " << name << '\n';
    return cfg;
}

}  // namespace tavorel::cli
