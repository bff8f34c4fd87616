#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup_app/config/backup_config.h"

namespace tavorel::gui_logic {

// The window settings state: one typed value per window variable, named after the variable
// without its `_var_` prefix, holding the defaults of a new BackupConfig. A whole-number variable
// may hold no value (a field left empty).
struct WindowVars {
    std::string profile;
    std::string source;
    std::string dest;
    bool zip = true;
    bool ts = true;
    bool autostart = false;
    bool retention_enabled = false;
    std::optional<int> retention_keep_last = 10;
    std::optional<int> retention_keep_days = 0;
    bool mirror_enabled = false;
    bool require_ac = false;
    bool cpu_limit_enabled = false;
    std::optional<int> cpu_limit_percent = 70;
    bool sha256 = true;
    bool encrypt = false;
    std::string encrypt_password;  // never part of a snapshot or of the settings file
    bool incremental = false;
    bool dest_local = true;
    bool dest_ftp = false;
    std::string ftp_host;
    std::optional<int> ftp_port = 21;
    std::string ftp_user;
    std::string ftp_pass;
    std::string ftp_dir = "/";
    bool ftp_tls = false;
    std::string ftp_tls_fingerprint;  // 64 lowercase hexadecimal digits, or empty
    bool ftp_retention = false;
    bool schedule_enabled = false;
    std::string schedule_type = "manual";
    std::optional<int> interval = 60;
    std::string time = "09:00";
    std::optional<int> monthly_day = 1;
    std::array<bool, 7> week_days{};  // Monday first

    bool operator==(const WindowVars&) const = default;
};

// A fresh BackupConfig from the variables (`_get_config_from_vars`): folder, host, user, remote
// folder and time trimmed; a whole number of 0 or no value replaced by its fallback.
config::BackupConfig config_from_vars(const WindowVars& vars);

// Copies a profile into the variables (`_load_vars_from_config`, without the button colours):
// `profile` takes the name, the encryption password is left as it is, the week-day flags follow
// the record's normalised days.
void load_vars_from_config(WindowVars& vars, const std::string& active_profile, const config::BackupConfig& cfg);

// Schedule kinds and the labels the schedule dialog shows, in dialog order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SCHEDULE_LABELS{{
    {"manual", "Manual"},
    {"interval", "Período"},
    {"daily", "Diário"},
    {"weekly", "Semanal"},
    {"monthly", "Mensal"},
}};

// The label of a kind; absent for a text that is none of the five kinds.
std::optional<std::string_view> schedule_label(std::string_view kind);
// The kind of a label; absent for a text that is none of the five labels.
std::optional<std::string_view> schedule_by_label(std::string_view label);

// A copy of the window's settings snapshot that another thread may read at any time. The GUI
// thread replaces it whenever a variable changes; the scheduler's `get_config` reads it.
class SettingsSnapshot {
public:
    void set(config::BackupConfig cfg) {
        std::lock_guard lock(mutex_);
        cfg_ = std::move(cfg);
    }
    config::BackupConfig get() const {
        std::lock_guard lock(mutex_);
        return cfg_;
    }

private:
    mutable std::mutex mutex_;
    config::BackupConfig cfg_;
};

// Text with the white space at both ends removed (blank, tab, line breaks, form feed, vertical tab).
std::string trimmed(std::string_view text);

}  // namespace tavorel::gui_logic
