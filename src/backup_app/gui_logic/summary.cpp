/*
 * Builds the settings summary the activity log shows and decides which settings buttons show red.
 * Both read only a BackupConfig. The summary writes flags as "sim" or "não" and an empty folder as
 * "(vazio)". The button states compare the record with a default-constructed one.
 */
#include "backup_app/gui_logic/summary.h"

#include "backup_app/gui_logic/window_vars.h"

namespace tavorel::gui_logic {

namespace {

const char* yes_no(bool value) { return value ? "sim" : "não"; }

std::string or_empty_mark(const std::string& text) { return text.empty() ? "(vazio)" : text; }

}  // namespace

std::vector<std::string> config_summary_lines(const config::BackupConfig& c) {
    using std::to_string;
    std::vector<std::string> lines;
    lines.push_back("Origem: " + or_empty_mark(c.source_dir));
    lines.push_back(c.local_enabled ? "Destino local: " + or_empty_mark(c.destination_dir)
                                    : std::string("Destino local: desativado"));
    if (c.ftp_enabled) {
        // An empty user shows as anonymous only in the text, and the record itself is not changed.
        const std::string user = c.ftp_user.empty() ? "anonymous" : c.ftp_user;
        // The password is not part of the line; a typical result is "FTP: host:21
        // usuário=anonymous dir=/".
        lines.push_back("FTP: " + c.ftp_host + ":" + to_string(c.ftp_port) + " usuário=" + user +
                        " dir=" + c.ftp_remote_dir + (c.ftp_tls ? " (TLS)" : ""));
    } else {
        lines.push_back("FTP: desativado");
    }
    lines.push_back(std::string("Compactar: ") + yes_no(c.compress_zip) + " • Timestamp: " + yes_no(c.include_timestamp));
    lines.push_back(std::string("Incremental: ") + yes_no(c.incremental_enabled) + " • SHA-256: " +
                    yes_no(c.sha256_enabled) + " • Criptografia: " + yes_no(c.encrypt_enabled));
    lines.push_back(c.retention_enabled ? "Retenção: manter " + to_string(c.retention_keep_last) + " • dias " +
                                              to_string(c.retention_keep_days)
                                        : std::string("Retenção: desativada"));
    lines.push_back(std::string("Espelho: ") + yes_no(c.mirror_enabled));
    lines.push_back(std::string("Somente na tomada: ") + yes_no(c.require_ac_power));
    lines.push_back(c.cpu_limit_enabled ? "Limite de CPU: " + to_string(c.cpu_limit_percent) + "%"
                                        : std::string("Limite de CPU: desativado"));
    // A schedule that is enabled but of kind "manual" reads as off here, which is the same test
    // the sched button uses.
    lines.push_back(c.schedule_enabled && c.schedule_type != "manual"
                        ? "Agendamento: ativo (" + c.schedule_type + ")"
                        : std::string("Agendamento: desativado"));
    lines.push_back(std::string("Iniciar com o sistema: ") + yes_no(c.autostart));
    return lines;
}

ConfigButtonStates config_button_states(const config::BackupConfig& c) {
    // The backup button is measured against a default-constructed record, so changing a default in
    // BackupConfig changes which settings turn it red.
    const config::BackupConfig d;
    ConfigButtonStates s;
    // A host of only blanks counts as none, so FTP switched on without a real host leaves the
    // button plain.
    s.ftp = c.ftp_enabled && !trimmed(c.ftp_host).empty();
    s.sched = c.schedule_enabled && c.schedule_type != "manual";
    // Only these fields count, so folders, FTP fields and schedule fields never affect this
    // button. A changed CPU percentage turns it red even while the limit is off.
    s.backup = c.compress_zip != d.compress_zip || c.include_timestamp != d.include_timestamp ||
               c.autostart != d.autostart || c.local_enabled != d.local_enabled ||
               c.incremental_enabled != d.incremental_enabled || c.sha256_enabled != d.sha256_enabled ||
               c.encrypt_enabled != d.encrypt_enabled || c.retention_enabled != d.retention_enabled ||
               c.retention_keep_last != d.retention_keep_last || c.retention_keep_days != d.retention_keep_days ||
               c.mirror_enabled != d.mirror_enabled || c.require_ac_power != d.require_ac_power ||
               c.cpu_limit_enabled != d.cpu_limit_enabled || c.cpu_limit_percent != d.cpu_limit_percent;
    return s;
}

}  // namespace tavorel::gui_logic
