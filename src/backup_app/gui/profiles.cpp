#include <algorithm>

#include <QComboBox>
#include <QSignalBlocker>

#include "backup_app/gui/backup_app.h"

namespace tavorel::gui {

namespace {

// Lower-case form as a sequence of code points, so that comparing follows code points and not
// UTF-16 units or language rules.
QList<uint> sort_key(const std::string& name) { return QString::fromStdString(name).toLower().toUcs4(); }

}  // namespace

void BackupApp::_refresh_profiles() {
    if (_app_cfg.profiles.empty()) _app_cfg.profiles = config::default_app_config().profiles;
    std::vector<std::string> names = _app_cfg.profiles.names();
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return sort_key(a) < sort_key(b); });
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

}  // namespace tavorel::gui
