#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backup_app/gui_logic/window_vars.h"

// What the three settings dialogs show when they open and what their OK (and the FTP dialog's
// "Testar") writes back into the window variables. Whole-number fields are held as the text of
// their spin boxes, because the dialogs take any text and only refuse it when it is copied back.
namespace tavorel::gui_logic {

// A whole-number field whose text is not a whole number. what() is the text of the box:
// Valor inválido em "Porta:": informe um número inteiro.
class InvalidWholeNumber : public std::runtime_error {
public:
    explicit InvalidWholeNumber(std::string_view field_label);
    const std::string& field_label() const { return field_label_; }

private:
    std::string field_label_;
};

// The number a spin box's text stands for: an optional sign and decimal digits, blanks around
// them allowed; absent for anything else (nothing, letters, a fraction, a number beyond int).
std::optional<int> parse_whole_number(std::string_view text);

// "42"; independent of the locale.
std::string whole_number_text(int value);

struct BackupDialogValues {
    bool dest_local = true;
    bool zip = true;
    bool ts = true;
    bool incremental = false;
    bool sha256 = true;
    bool encrypt = false;
    std::string encrypt_password;
    bool mirror_enabled = false;
    bool retention_enabled = false;
    std::string retention_keep_last;
    std::string retention_keep_days;
    bool require_ac = false;
    bool cpu_limit_enabled = false;
    std::string cpu_limit_percent;
    bool autostart = false;

    bool operator==(const BackupDialogValues&) const = default;
};

BackupDialogValues backup_dialog_values(const WindowVars& vars);
// `vars` with the dialog's values copied in (a CPU limit of 0 becomes 70).
// throws InvalidWholeNumber (nothing is copied then)
WindowVars apply_backup_dialog(WindowVars vars, const BackupDialogValues& values);

struct FtpDialogValues {
    bool dest_ftp = false;
    std::string host;
    std::string port;
    std::string user;
    std::string pass;
    std::string dir;
    bool tls = false;
    // The pinned certificate fingerprint the dialog shows ("Esquecer" empties it).
    std::string tls_fingerprint;
    // "Aplicar a retenção também no servidor FTP".
    bool retention = false;

    bool operator==(const FtpDialogValues&) const = default;
};

// A pinned fingerprint means TLS: with one, "Usar TLS" shows ticked, and OK and "Testar" copy TLS
// back on, whatever the values say.
FtpDialogValues ftp_dialog_values(const WindowVars& vars);
// OK: "Ativar FTP" as ticked, host, user and remote folder trimmed ("/" for an empty folder),
// a port of 0 becomes 21, TLS, the pinned fingerprint and the server's retention as shown.
// throws InvalidWholeNumber
WindowVars apply_ftp_dialog(WindowVars vars, const FtpDialogValues& values);
// "Testar": everything but "Ativar FTP", as typed (a port of 0 still becomes 21), TLS and the
// pinned fingerprint included.
// throws InvalidWholeNumber
WindowVars apply_ftp_test(WindowVars vars, const FtpDialogValues& values);

struct ScheduleDialogValues {
    bool enabled = false;
    std::string kind = "manual";  // always one of the five kinds
    std::string interval;
    std::string time;
    std::array<bool, 7> week_days{};
    std::string monthly_day;

    bool operator==(const ScheduleDialogValues&) const = default;
};

ScheduleDialogValues schedule_dialog_values(const WindowVars& vars);
// Every value whatever the kind: an interval of 0 becomes 60, a month day of 0 becomes 1, an empty
// time "09:00". throws InvalidWholeNumber
WindowVars apply_schedule_dialog(WindowVars vars, const ScheduleDialogValues& values);

// The kind of a drop-down label, "manual" for any other text.
std::string schedule_kind_of_label(std::string_view label);

// Which panels the schedule dialog shows for a kind, in rows 1 and 2.
enum class SchedulePanel { none, interval, time, week, month };
std::array<SchedulePanel, 2> schedule_panels(std::string_view kind);

}  // namespace tavorel::gui_logic
