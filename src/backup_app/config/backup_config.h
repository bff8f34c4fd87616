#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavorel::config {

// A schedule kind. Any text can be held; only the five kinds below have a meaning, and
// `validate` and the next-run rules ignore any other text.
using ScheduleType = std::string;

namespace schedule_types {
inline constexpr std::string_view MANUAL = "manual";
inline constexpr std::string_view INTERVAL = "interval";
inline constexpr std::string_view DAILY = "daily";
inline constexpr std::string_view WEEKLY = "weekly";
inline constexpr std::string_view MONTHLY = "monthly";
}  // namespace schedule_types

// A time of day read from `daily_time_hhmm`.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const TimeOfDay&) const = default;
};

// `daily_time_hhmm` is not "hours:minutes" with an hour 0..23 and a minute 0..59.
class InvalidTimeError : public std::runtime_error {
public:
    InvalidTimeError() : std::runtime_error("Horário inválido (use HH:MM).") {}
};

// The settings of one profile. A record built with no arguments is the default profile.
// Text is UTF-8; the field order is the order of the members in the settings file.
struct BackupConfig {
    std::string source_dir;
    std::string destination_dir;
    bool compress_zip = true;
    bool include_timestamp = true;
    bool autostart = false;
    bool local_enabled = true;
    bool ftp_enabled = false;
    std::string ftp_host;
    int ftp_port = 21;
    std::string ftp_user;
    std::string ftp_pass;  // plain text in memory; the settings file only ever holds it protected
    std::string ftp_remote_dir = "/";
    bool retention_enabled = false;
    int retention_keep_last = 10;
    int retention_keep_days = 0;
    bool mirror_enabled = false;
    bool require_ac_power = false;
    bool cpu_limit_enabled = false;
    int cpu_limit_percent = 70;
    bool sha256_enabled = true;
    bool encrypt_enabled = false;
    bool incremental_enabled = false;
    ScheduleType schedule_type = ScheduleType(schedule_types::MANUAL);
    int interval_minutes = 60;
    std::string daily_time_hhmm = "09:00";
    std::optional<std::vector<int>> weekly_days;  // 0 = Monday ... 6 = Sunday; absent = none chosen
    int monthly_day = 1;
    bool schedule_enabled = false;
    // Explicit FTP over TLS, and the SHA-256 of the server certificate trusted on purpose (64
    // lowercase hexadecimal digits; empty: the system's trusted certificates decide).
    bool ftp_tls = false;
    std::string ftp_tls_fingerprint;
    // Retention also prunes this source's backups in the FTP base folder (with `retention_enabled`).
    bool ftp_retention = false;

    bool operator==(const BackupConfig&) const = default;

    // The chosen week days within 0..6, without duplicates, ascending.
    std::vector<int> normalized_weekly_days() const;

    // The time of day of the schedule, second 0. throws InvalidTimeError
    TimeOfDay daily_time() const;

    // (true, "") when the record can be used; otherwise false and the message of the first
    // failed check. Tests the existence of `destination_dir` and `source_dir`. Never throws.
    std::pair<bool, std::string> validate() const;
};

}  // namespace tavorel::config
