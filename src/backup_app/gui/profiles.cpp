/*
 * Manages the profiles in the settings file: choosing, creating, deleting and saving one. Each
 * change copies _app_cfg, edits the copy and writes it through write_app_config. Only after the
 * write succeeds are _app_cfg, _active_profile and _cfg replaced, and then _refresh_profiles or
 * _load_vars_from_config brings the selector and window variables in line. _save also applies
 * start-with-system and logs its outcome and a settings summary.
 */
#include <algorithm>
#include <exception>

#include <QComboBox>
#include <QSignalBlocker>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/window_vars.h"

namespace tavorel::gui {

namespace {

// Lower-case form as a sequence of code points, so that comparing follows code points and not
// UTF-16 units or language rules.
QList<uint> sort_key(const std::string& name) { return QString::fromStdString(name).toLower().toUcs4(); }

// The default profile as a new settings file would hold it.
config::BackupConfig default_profile() {
    // Unlike a default-constructed config, weekly_days here is engaged but empty.
    config::BackupConfig cfg;
    cfg.weekly_days.emplace();
    return cfg;
}

}  // namespace

void BackupApp::_warn_incomplete_config() {
    // The next write of the file keeps the unreadable one beside it (save_app_config).
    prompts().warning(
        this, QStringLiteral("Configurações"),
        QStringLiteral(
            "Não foi possível ler o config.json por completo; o que não pôde ser lido "
            "voltou ao padrão.\nNo próximo salvamento, o arquivo atual será mantido como "
            "cópia (config.json.ilegivel-…)."));
}

// Returns false after the error box, which names the settings path and the exception text, so
// callers can leave their state untouched.
bool BackupApp::write_app_config(const config::AppConfig& app) {
    try {
        config::save_app_config(_config_path, app);
        return true;
    } catch (const std::exception& e) {
        prompts().error(this, QStringLiteral("Erro"),
                        QStringLiteral("Não foi possível salvar as configurações em %1.\n%2")
                            .arg(QString::fromStdString(_config_path.string()), QString::fromStdString(e.what())));
        return false;
    }
}

void BackupApp::show_active_profile_in_selector() {
    // Blocks the selector's signals, so moving it back emits no change signal.
    const QSignalBlocker block(_cmb_profile);
    _cmb_profile->setCurrentIndex(_cmb_profile->findText(QString::fromStdString(_active_profile)));
    _vars.profile = _active_profile;
    refresh_snapshot();
}

void BackupApp::_refresh_profiles() {
    // An empty profile list is refilled with the default settings' profiles before names.front()
    // is taken below.
    if (_app_cfg.profiles.empty()) _app_cfg.profiles = config::default_app_config().profiles;
    std::vector<std::string> names = _app_cfg.profiles.names();
    // stable_sort keeps the stored order among names with equal keys. For example, "Casa" and
    // "casa" both sort under the key of "casa".
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return sort_key(a) < sort_key(b); });
    // An active profile that is not among the profiles falls back to the first name in sort order.
    // This happens only in memory; the file is not written here.
    if (!_app_cfg.profiles.contains(_active_profile)) {
        _active_profile = names.front();
        _app_cfg.active_profile = _active_profile;
    }
    const QSignalBlocker block(_cmb_profile);
    _cmb_profile->clear();
    for (const std::string& name : names) _cmb_profile->addItem(QString::fromStdString(name));
    _cmb_profile->setCurrentIndex(_cmb_profile->findText(QString::fromStdString(_active_profile)));
    _vars.profile = _active_profile;
}

// Every operation below prepares the new settings aside and takes them only once the settings
// file holds them, so a file that cannot be written leaves the window as it was.

void BackupApp::_on_profile_change() {
    // Reads the selector's new text; a name not among the profiles changes nothing.
    const std::string name = _cmb_profile->currentText().toStdString();
    const config::BackupConfig* stored = _app_cfg.profiles.find(name);
    if (!stored) return;
    config::AppConfig app = _app_cfg;
    app.active_profile = name;
    // When the write fails, the selector goes back to the still active profile, so the window
    // matches what the file holds.
    if (!write_app_config(app)) {
        show_active_profile_in_selector();
        return;
    }
    _app_cfg = std::move(app);
    _active_profile = name;
    _cfg = _app_cfg.profiles.at(name);
    _load_vars_from_config();
    _append_log("Perfil selecionado: " + name);
    _log_config_summary();
}

void BackupApp::_new_profile() {
    const std::optional<QString> answer =
        prompts().text(this, QStringLiteral("Novo perfil"), QStringLiteral("Nome do perfil:"));
    // Empty input and a name made only of blanks are both refused without a box. The name is
    // stored trimmed, so "  Casa " becomes "Casa".
    if (!answer || answer->isEmpty()) return;
    const std::string name = gui_logic::trimmed(answer->toStdString());
    if (name.empty()) return;
    if (_app_cfg.profiles.contains(name)) {
        prompts().error(this, QStringLiteral("Perfil"), QStringLiteral("Já existe um perfil com esse nome."));
        return;
    }
    config::AppConfig app = _app_cfg;
    // The new profile starts from the window's current fields, not from defaults, and becomes the
    // active one.
    app.profiles.insert_or_assign(name, _get_config_from_vars());
    app.active_profile = name;
    if (!write_app_config(app)) return;
    _app_cfg = std::move(app);
    _active_profile = name;
    _cfg = _app_cfg.profiles.at(name);
    _refresh_profiles();
    _append_log("Perfil criado: " + name);
}

void BackupApp::_delete_profile() {
    const std::string name = _active_profile;
    if (name == config::DEFAULT_PROFILE_NAME) {
        prompts().information(this, QStringLiteral("Perfil"), QStringLiteral("O perfil Padrão não pode ser excluído."));
        return;
    }
    if (!prompts().question(this, QStringLiteral("Excluir perfil"),
                            QStringLiteral("Excluir o perfil '%1'?").arg(QString::fromStdString(name))))
        return;
    config::AppConfig app = _app_cfg;
    // A failed erase ends here without writing the file.
    if (!app.profiles.erase(name)) return;
    // Deleting the last profile leaves a fresh default profile, so front() below has an element.
    if (app.profiles.empty()) app.profiles.insert_or_assign(std::string(config::DEFAULT_PROFILE_NAME), default_profile());
    // The first stored profile, not the first in sort order, becomes active.
    app.active_profile = app.profiles.front().first;
    if (!write_app_config(app)) return;
    _app_cfg = std::move(app);
    _active_profile = _app_cfg.active_profile;
    _cfg = _app_cfg.profiles.front().second;
    _refresh_profiles();
    _load_vars_from_config();
    _append_log("Perfil excluído: " + name);
}

void BackupApp::_save() {
    const config::BackupConfig cfg = _get_config_from_vars();
    // An invalid configuration is refused only when a schedule is enabled; otherwise it is saved
    // as it is.
    const auto [valid, message] = cfg.validate();
    if (!valid && cfg.schedule_enabled) {
        prompts().error(this, QStringLiteral("Configuração inválida"), QString::fromStdString(message));
        return;
    }
    config::AppConfig app = _app_cfg;
    app.profiles.insert_or_assign(_active_profile, cfg);
    app.active_profile = _active_profile;
    if (!write_app_config(app)) return;
    _app_cfg = std::move(app);
    _cfg = cfg;

    // Start-with-system is applied on every save, after the file is written, whether to register
    // or to remove it. Its result is only logged, never rolled back.
    const platform::AutostartResult applied = apply_autostart({.enabled = cfg.autostart});
    if (cfg.autostart) {
        _append_log(std::string(applied.reg_ok ? "Iniciar com o sistema: registro OK."
                                               : "Iniciar com o sistema: registro não aplicado."));
        if (applied.start_ok)
            _append_log(std::string("Iniciar com o sistema: pasta Inicializar OK."));
        else if (!applied.start_error.empty())
            _append_log("Iniciar com o sistema: pasta Inicializar não aplicada: " +
                        applied.start_error);
        else
            _append_log(std::string("Iniciar com o sistema: pasta Inicializar não aplicada."));
    } else {
        _append_log(std::string("Iniciar com o sistema: desativado."));
    }
    _append_log(std::string("Configuração salva."));
    _log_config_summary();
    _update_config_buttons();
    // The warning comes from _save_warnings, which remembers what was already warned about.
    if (const std::optional<std::string> warning = _save_warnings.after_save(_active_profile, cfg))
        prompts().warning(this, QStringLiteral("Aviso"), QString::fromStdString(*warning));
}

}  // namespace tavorel::gui
