/*
 * Implements the checks of one profile record. Week days are filtered and sorted, and the schedule
 * time is parsed from "hours:minutes" text. validate runs its checks in a fixed order and returns
 * the message of the first one that fails. The file-system checks build paths from UTF-8 text and
 * treat any error as a missing folder, so validate reports a problem instead of throwing.
 */
#include "backup_app/config/backup_config.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "backup_app/config/destination_check.h"
#include "backup_app/platform/tls_fingerprint.h"

namespace tavorel::config {

namespace {

// Blanks are the six ASCII whitespace characters. No byte of a multi-byte UTF-8 sequence matches
// them, so trimming leaves non-ASCII text intact.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal whole number with optional blanks around it and one optional sign.
std::optional<long long> parse_whole(std::string_view part) {
    // Blanks are trimmed before the sign is read, so " +5 " gives 5 but "+ 5" fails: the sign must
    // touch the digits, and a lone sign or empty text gives no value.
    std::string_view s = trimmed(part);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Anything this large is out of range anyway; stop growing before it overflows.
        if (value < 1'000'000) value = value * 10 + (c - '0');
    }
    // For example, " 07 " gives 7 and "-3" gives -3. "99999999" stops growing at 9999999, which is
    // still above any hour or minute, so the range checks reject it.
    return negative ? -value : value;
}

std::filesystem::path utf8_path(const std::string& utf8) {
    // The bytes are reinterpreted as char8_t so the path is built from UTF-8 text rather than from
    // the system's narrow encoding.
    return std::u8string(utf8.begin(), utf8.end());
}

bool path_exists(const std::string& utf8) {
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the check itself fails, so an
    // unreadable path counts as missing.
    return std::filesystem::exists(utf8_path(utf8), ec);
}

}  // namespace

// For example, {6, 1, 9, 1, -1} gives {1, 6}, and an absent list gives the empty list.
std::vector<int> BackupConfig::normalized_weekly_days() const {
    std::vector<int> days;
    if (!weekly_days) return days;
    for (int d : *weekly_days)
        if (d >= 0 && d <= 6) days.push_back(d);
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

TimeOfDay BackupConfig::daily_time() const {
    const std::string_view text = daily_time_hhmm;
    const auto colon = text.find(':');
    // Exactly one colon is required, so "9" and "1:2:3" are both rejected before any number is
    // read.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        throw InvalidTimeError();
    const auto hour = parse_whole(text.substr(0, colon));
    const auto minute = parse_whole(text.substr(colon + 1));
    // For example, "9:05" gives hour 9 and minute 5. "24:00" and "9:60" fail the range checks, and
    // "9:" fails because its minute part is empty.
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) throw InvalidTimeError();
    return TimeOfDay{.hour = static_cast<int>(*hour), .minute = static_cast<int>(*minute), .second = 0};
}

std::pair<bool, std::string> BackupConfig::validate() const {
    // Each check returns at once, so the order below decides which message the user sees when
    // several problems exist together.
    auto fail = [](const char* message) { return std::pair<bool, std::string>{false, message}; };

    if (source_dir.empty()) return fail("Selecione a pasta de origem.");
    if (!local_enabled && !ftp_enabled) return fail("Selecione pelo menos um destino (Local ou FTP).");
    if (local_enabled && destination_dir.empty()) return fail("Selecione a pasta de destino local.");
    if (local_enabled && !destination_exists(utf8_path(destination_dir)))
        return fail("A pasta de destino local não existe.");
    if (ftp_enabled && trimmed(ftp_host).empty()) return fail("Informe o host/IP do FTP.");
    if (ftp_enabled && (ftp_port < 1 || ftp_port > 65535)) return fail("Porta do FTP inválida.");
    if (ftp_enabled && trimmed(ftp_remote_dir).empty()) return fail("Informe o diretório remoto do FTP.");
    // An empty fingerprint skips this check and is accepted; a non-empty one must pass the
    // normalizer.
    if (ftp_enabled && ftp_tls && !ftp_tls_fingerprint.empty() &&
        !platform::normalize_sha256_fingerprint(ftp_tls_fingerprint))
        return fail("A impressão digital do certificado do FTP deve ter 64 dígitos hexadecimais.");
    // The existence of the source folder is tested only after all destination and FTP checks have
    // passed, although its emptiness was tested first.
    if (!path_exists(source_dir)) return fail("A pasta de origem não existe.");
    if (retention_enabled && retention_keep_last < 0) return fail("Retenção: manter últimos deve ser >= 0.");
    if (retention_enabled && retention_keep_days < 0) return fail("Retenção: dias deve ser >= 0.");
    if (cpu_limit_enabled && (cpu_limit_percent < 1 || cpu_limit_percent > 100))
        return fail("Limite de CPU deve ser 1 a 100.");
    if (schedule_type == schedule_types::INTERVAL && interval_minutes < 1)
        return fail("O intervalo deve ser de pelo menos 1 minuto.");
    if (schedule_type == schedule_types::DAILY || schedule_type == schedule_types::WEEKLY ||
        schedule_type == schedule_types::MONTHLY) {
        // The time is parsed only for the three kinds that run at a clock time; manual and
        // interval schedules may hold any text here.
        try {
            (void)daily_time();
        } catch (const InvalidTimeError&) {
            return fail("Horário inválido (use HH:MM).");
        }
    }
    // A weekly schedule needs at least one day within 0..6, and entries outside that range do not
    // count.
    if (schedule_type == schedule_types::WEEKLY && normalized_weekly_days().empty())
        return fail("Selecione pelo menos 1 dia da semana.");
    if (schedule_type == schedule_types::MONTHLY && (monthly_day < 1 || monthly_day > 31))
        return fail("Dia do mês deve ser de 1 a 31.");
    return {true, std::string()};
}

}  // namespace tavorel::config
