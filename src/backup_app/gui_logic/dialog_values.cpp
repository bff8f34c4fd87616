/*
 * Converts between the window variables and the text and flags the three settings dialogs show.
 * Opening turns missing or zero numbers into their fallbacks. Applying parses every whole-number
 * field first, throwing InvalidWholeNumber with that field's label, and only then copies values
 * into a copy of the variables it returns. The schedule half also maps drop-down labels to kinds
 * and kinds to panels.
 */
#include "backup_app/gui_logic/dialog_values.h"

#include <charconv>

namespace tavorel::gui_logic {

namespace {

// The text a whole-number variable opens with: no value counts as 0, and 0 as the fallback.
std::string opened_text(const std::optional<int>& value, int zero_becomes) {
    // Example: an absent CPU limit with fallback 70 opens as "70", and a stored 45 opens as "45".
    const int v = value.value_or(0);
    return whole_number_text(v == 0 ? zero_becomes : v);
}

// The parse failure carries `field_label`, so the message names the box that was refused. A parsed
// 0 is replaced by `zero_becomes`.
int copied_number(const std::string& text, std::string_view field_label, int zero_becomes) {
    const std::optional<int> v = parse_whole_number(text);
    if (!v) throw InvalidWholeNumber(field_label);
    return *v == 0 ? zero_becomes : *v;
}

}  // namespace

InvalidWholeNumber::InvalidWholeNumber(std::string_view field_label)
    : std::runtime_error("Valor inválido em \"" + std::string(field_label) + "\": informe um número inteiro."),
      field_label_(field_label) {}

std::optional<int> parse_whole_number(std::string_view text) {
    const std::string t = trimmed(text);
    std::string_view digits = t;
    bool negative = false;
    // At most one leading sign is taken off. A second sign is left in `digits` and fails the digit
    // check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // This rejects an empty remainder, as in "" or "-", and any non-digit, as in "1.5" or "12a".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long magnitude = 0;
    for (char c : digits) {
        magnitude = magnitude * 10 + (c - '0');
        // The bound is 2147483648 rather than INT_MAX so that "-2147483648" can pass. Stopping
        // here also keeps a long digit string from overflowing `magnitude`.
        if (magnitude > 2147483648LL) return std::nullopt;
    }
    const long long value = negative ? -magnitude : magnitude;
    // Example: "+2147483648" passes the loop with magnitude 2147483648, but as a positive value it
    // exceeds INT_MAX and is refused.
    if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
    return static_cast<int>(value);
}

std::string whole_number_text(int value) {
    char buf[16];
    // std::to_chars ignores the locale, and 16 chars hold any int, including "-2147483648".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, end);
}

BackupDialogValues backup_dialog_values(const WindowVars& v) {
    return {
        .dest_local = v.dest_local,
        .zip = v.zip,
        .ts = v.ts,
        .incremental = v.incremental,
        .sha256 = v.sha256,
        .encrypt = v.encrypt,
        .encrypt_password = v.encrypt_password,
        .mirror_enabled = v.mirror_enabled,
        .retention_enabled = v.retention_enabled,
        .retention_keep_last = opened_text(v.retention_keep_last, 0),
        .retention_keep_days = opened_text(v.retention_keep_days, 0),
        .require_ac = v.require_ac,
        .cpu_limit_enabled = v.cpu_limit_enabled,
        .cpu_limit_percent = opened_text(v.cpu_limit_percent, 70),
        .autostart = v.autostart,
    };
}

WindowVars apply_backup_dialog(WindowVars v, const BackupDialogValues& d) {
    // Every field is checked before anything is copied.
    const int keep_last = copied_number(d.retention_keep_last, "Manter últimos:", 0);
    const int keep_days = copied_number(d.retention_keep_days, "Dias:", 0);
    const int cpu = copied_number(d.cpu_limit_percent, "Limitar CPU (%)", 70);
    v.dest_local = d.dest_local;
    v.zip = d.zip;
    v.ts = d.ts;
    v.incremental = d.incremental;
    v.sha256 = d.sha256;
    v.encrypt = d.encrypt;
    v.encrypt_password = d.encrypt_password;
    v.mirror_enabled = d.mirror_enabled;
    v.retention_enabled = d.retention_enabled;
    v.retention_keep_last = keep_last;
    v.retention_keep_days = keep_days;
    v.require_ac = d.require_ac;
    v.cpu_limit_enabled = d.cpu_limit_enabled;
    v.cpu_limit_percent = cpu;
    v.autostart = d.autostart;
    return v;
}

FtpDialogValues ftp_dialog_values(const WindowVars& v) {
    return {
        .dest_ftp = v.dest_ftp,
        .host = v.ftp_host,
        .port = opened_text(v.ftp_port, 21),
        .user = v.ftp_user,
        .pass = v.ftp_pass,
        .dir = v.ftp_dir,
        .tls = v.ftp_tls || !v.ftp_tls_fingerprint.empty(),
        .tls_fingerprint = v.ftp_tls_fingerprint,
        .retention = v.ftp_retention,
    };
}

WindowVars apply_ftp_dialog(WindowVars v, const FtpDialogValues& d) {
    const int port = copied_number(d.port, "Porta:", 21);
    v.dest_ftp = d.dest_ftp;
    v.ftp_host = trimmed(d.host);
    v.ftp_port = port;
    v.ftp_user = trimmed(d.user);
    v.ftp_pass = d.pass;
    v.ftp_dir = trimmed(d.dir);
    // An all-blank remote folder is stored as the root "/".
    if (v.ftp_dir.empty()) v.ftp_dir = "/";
    v.ftp_tls = d.tls || !d.tls_fingerprint.empty();
    v.ftp_tls_fingerprint = d.tls_fingerprint;
    v.ftp_retention = d.retention;
    return v;
}

WindowVars apply_ftp_test(WindowVars v, const FtpDialogValues& d) {
    const int port = copied_number(d.port, "Porta:", 21);
    // Unlike OK, the test copies host, user and folder untrimmed and leaves "Ativar FTP" and the
    // server retention untouched.
    v.ftp_host = d.host;
    v.ftp_port = port;
    v.ftp_user = d.user;
    v.ftp_pass = d.pass;
    v.ftp_dir = d.dir;
    v.ftp_tls = d.tls || !d.tls_fingerprint.empty();
    v.ftp_tls_fingerprint = d.tls_fingerprint;
    return v;
}

ScheduleDialogValues schedule_dialog_values(const WindowVars& v) {
    return {
        .enabled = v.schedule_enabled,
        .kind = schedule_label(v.schedule_type) ? v.schedule_type : std::string("manual"),
        .interval = opened_text(v.interval, 60),
        .time = v.time,
        .week_days = v.week_days,
        .monthly_day = opened_text(v.monthly_day, 1),
    };
}

WindowVars apply_schedule_dialog(WindowVars v, const ScheduleDialogValues& d) {
    const int interval = copied_number(d.interval, "A cada (min):", 60);
    const int day = copied_number(d.monthly_day, "Dia do mês:", 1);
    v.schedule_enabled = d.enabled;
    v.schedule_type = d.kind;
    v.interval = interval;
    v.time = trimmed(d.time);
    // An empty time falls back to "09:00", which matches how the other fields default from zero.
    if (v.time.empty()) v.time = "09:00";
    v.week_days = d.week_days;
    v.monthly_day = day;
    return v;
}

std::string schedule_kind_of_label(std::string_view label) {
    // Any label that schedule_by_label does not recognise yields "manual".
    return std::string(schedule_by_label(label).value_or("manual"));
}

std::array<SchedulePanel, 2> schedule_panels(std::string_view kind) {
    using P = SchedulePanel;
    if (kind == "interval") return {P::interval, P::none};
    if (kind == "daily") return {P::time, P::none};
    if (kind == "weekly") return {P::time, P::week};
    if (kind == "monthly") return {P::time, P::month};
    // This covers "manual" and any unknown kind, neither of which shows a panel.
    return {P::none, P::none};
}

}  // namespace tavorel::gui_logic
