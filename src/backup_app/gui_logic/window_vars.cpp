/*
 * Converts between the window's typed variables and a BackupConfig, and maps schedule kinds to
 * their dialog labels and back. Text fields are trimmed on the way into the record. Numeric fields
 * fall back when they are empty or zero. On the way back the encryption password is left
 * untouched.
 */
#include "backup_app/gui_logic/window_vars.h"

namespace tavorel::gui_logic {

namespace {

// A zero counts as empty, so both an empty port field and a port of 0 give 21.
int or_fallback(const std::optional<int>& value, int fallback) {
    return value && *value != 0 ? *value : fallback;
}

}  // namespace

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty string. Once a non-blank character exists, `last` is
    // at or after `first`, so the length is at least 1.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

config::BackupConfig config_from_vars(const WindowVars& v) {
    std::vector<int> days;
    // The flag at index i becomes day number i, so Monday is 0 and Sunday is 6, and the days come
    // out ascending with no duplicates.
    for (int i = 0; i < 7; ++i)
        if (v.week_days[static_cast<std::size_t>(i)]) days.push_back(i);

    config::BackupConfig c;
    c.source_dir = trimmed(v.source);
    c.destination_dir = trimmed(v.dest);
    c.compress_zip = v.zip;
    c.include_timestamp = v.ts;
    c.autostart = v.autostart;
    c.local_enabled = v.dest_local;
    c.ftp_enabled = v.dest_ftp;
    c.ftp_host = trimmed(v.ftp_host);
    c.ftp_port = or_fallback(v.ftp_port, 21);
    c.ftp_user = trimmed(v.ftp_user);
    // The password and the fingerprint are copied as they stand, without trimming, unlike the
    // folder, host, user and time fields.
    c.ftp_pass = v.ftp_pass;
    c.ftp_remote_dir = trimmed(v.ftp_dir);
    c.ftp_tls = v.ftp_tls;
    c.ftp_tls_fingerprint = v.ftp_tls_fingerprint;
    c.ftp_retention = v.ftp_retention;
    c.retention_enabled = v.retention_enabled;
    // Retention counts fall back to 0, so an empty keep-last field stores 0 rather than the
    // variable default of 10.
    c.retention_keep_last = or_fallback(v.retention_keep_last, 0);
    c.retention_keep_days = or_fallback(v.retention_keep_days, 0);
    c.mirror_enabled = v.mirror_enabled;
    c.require_ac_power = v.require_ac;
    c.cpu_limit_enabled = v.cpu_limit_enabled;
    c.cpu_limit_percent = or_fallback(v.cpu_limit_percent, 70);
    c.sha256_enabled = v.sha256;
    c.encrypt_enabled = v.encrypt;
    c.incremental_enabled = v.incremental;
    // The kind is copied as is and is not checked against SCHEDULE_LABELS.
    c.schedule_type = v.schedule_type;
    // An empty or zero interval becomes 1 minute, not the variable default of 60.
    c.interval_minutes = or_fallback(v.interval, 1);
    c.daily_time_hhmm = trimmed(v.time);
    c.weekly_days = std::move(days);
    c.monthly_day = or_fallback(v.monthly_day, 1);
    c.schedule_enabled = v.schedule_enabled;
    return c;
}

void load_vars_from_config(WindowVars& v, const std::string& active_profile, const config::BackupConfig& c) {
    v.profile = active_profile;
    v.source = c.source_dir;
    v.dest = c.destination_dir;
    v.zip = c.compress_zip;
    v.ts = c.include_timestamp;
    v.autostart = c.autostart;
    v.retention_enabled = c.retention_enabled;
    // Numbers come back as present values, so a fallback applied on the way out, such as port 21,
    // appears in the field after a reload.
    v.retention_keep_last = c.retention_keep_last;
    v.retention_keep_days = c.retention_keep_days;
    v.mirror_enabled = c.mirror_enabled;
    v.require_ac = c.require_ac_power;
    v.cpu_limit_enabled = c.cpu_limit_enabled;
    v.cpu_limit_percent = c.cpu_limit_percent;
    v.sha256 = c.sha256_enabled;
    v.encrypt = c.encrypt_enabled;
    v.incremental = c.incremental_enabled;
    v.dest_local = c.local_enabled;
    v.dest_ftp = c.ftp_enabled;
    v.ftp_host = c.ftp_host;
    v.ftp_port = c.ftp_port;
    v.ftp_user = c.ftp_user;
    v.ftp_pass = c.ftp_pass;
    v.ftp_dir = c.ftp_remote_dir;
    v.ftp_tls = c.ftp_tls;
    v.ftp_tls_fingerprint = c.ftp_tls_fingerprint;
    v.ftp_retention = c.ftp_retention;
    v.schedule_enabled = c.schedule_enabled;
    v.schedule_type = c.schedule_type;
    v.interval = c.interval_minutes;
    v.time = c.daily_time_hhmm;
    v.monthly_day = c.monthly_day;
    // Cleared first so that days missing from the record turn off. The index is not
    // bounds-checked, so the normalised days must lie in 0..6.
    v.week_days.fill(false);
    for (int day : c.normalized_weekly_days()) v.week_days[static_cast<std::size_t>(day)] = true;
}

std::optional<std::string_view> schedule_label(std::string_view kind) {
    // Linear scan of the five entries; the first exact, case-sensitive match wins.
    for (const auto& [k, label] : SCHEDULE_LABELS)
        if (k == kind) return label;
    return std::nullopt;
}

// The returned view points into the constexpr table, so it stays valid for the life of the
// program.
std::optional<std::string_view> schedule_by_label(std::string_view label) {
    for (const auto& [k, l] : SCHEDULE_LABELS)
        if (l == label) return k;
    return std::nullopt;
}

}  // namespace tavorel::gui_logic
