/*
 * Keeps the window's variables, its bound controls and the config snapshot in step. Loading from
 * the config or replacing the variables writes them into the controls, and every control sync ends
 * by rebuilding the snapshot from the variables.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>

#include "backup_app/gui/backup_app.h"

namespace tavorel::gui {

config::BackupConfig BackupApp::_get_config_from_vars() const { return gui_logic::config_from_vars(_vars); }

void BackupApp::_load_vars_from_config() {
    gui_logic::load_vars_from_config(_vars, _active_profile, _cfg);
    sync_bound_controls();
    _update_config_buttons();
}

void BackupApp::_set_vars(const gui_logic::WindowVars& vars) {
    _vars = vars;
    sync_bound_controls();
}

void BackupApp::sync_bound_controls() {
    {
        // The blockers keep these programmatic changes from emitting change signals until the
        // scope closes.
        const QSignalBlocker b1(_cmb_profile), b2(_ent_source), b3(_ent_dest), b4(_chk_local);
        _cmb_profile->setCurrentIndex(_cmb_profile->findText(QString::fromStdString(_vars.profile)));
        const QString source = QString::fromStdString(_vars.source);
        // Text is set only when it differs, so an unchanged entry keeps its cursor and edit state.
        if (_ent_source->text() != source) _ent_source->setText(source);
        const QString dest = QString::fromStdString(_vars.dest);
        if (_ent_dest->text() != dest) _ent_dest->setText(dest);
        _chk_local->setChecked(_vars.dest_local);
    }
    // Runs after the blockers go out of scope, so the snapshot is built from the variables just
    // written.
    refresh_snapshot();
}

void BackupApp::refresh_snapshot() { snapshot_->set(_get_config_from_vars()); }

}  // namespace tavorel::gui
