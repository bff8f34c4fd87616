/*
 * Checks the settings summary, which is eleven lines in a fixed order built from a BackupConfig.
 * Also checks the three flags that mark settings buttons as changed. Each case starts from a
 * default record and changes a few fields.
 */
#include <gtest/gtest.h>

#include "backup_app/gui_logic/summary.h"

namespace tavorel::gui_logic {
namespace {

using config::BackupConfig;

// The default settings record with `change` applied.
template <class Change>
BackupConfig with(Change change) {
    BackupConfig c;
    change(c);
    return c;
}

// With the defaults, empty folders show as (vazio), most features read as off, and compression,
// timestamp and SHA-256 read as on.
TEST(Summary, DefaultProfile) {
    const std::vector<std::string> expected = {
        "Origem: (vazio)",
        "Destino local: (vazio)",
        "FTP: desativado",
        "Compactar: sim • Timestamp: sim",
        "Incremental: não • SHA-256: sim • Criptografia: não",
        "Retenção: desativada",
        "Espelho: não",
        "Somente na tomada: não",
        "Limite de CPU: desativado",
        "Agendamento: desativado",
        "Iniciar com o sistema: não",
    };
    EXPECT_EQ(config_summary_lines(BackupConfig{}), expected);
}

// Each case checks one line by index, and checks that the FTP password appears on no line. Without
// a user, FTP shows anonymous, without a remote dir it shows /, and the port shows 21 when left
// unset. TLS adds its suffix only when FTP is on, and a manual schedule reads as off even when
// enabled.
TEST(Summary, Variants) {
    const struct {
        const char* what;
        BackupConfig cfg;
        std::size_t index;
        const char* line;
    } cases[] = {
        {"local off", with([](BackupConfig& c) { c.local_enabled = false; c.destination_dir = "/d"; }), 1,
         "Destino local: desativado"},
        {"local on", with([](BackupConfig& c) { c.destination_dir = "/mnt/b"; }), 1, "Destino local: /mnt/b"},
        {"ftp anonymous", with([](BackupConfig& c) { c.ftp_enabled = true; c.ftp_host = "h"; c.ftp_port = 2121; }), 2,
         "FTP: h:2121 usuário=anonymous dir=/"},
        {"ftp user", with([](BackupConfig& c) {
             c.ftp_enabled = true; c.ftp_host = "ftp.x"; c.ftp_user = "ana"; c.ftp_pass = "segredo"; c.ftp_remote_dir = "/b";
         }), 2, "FTP: ftp.x:21 usuário=ana dir=/b"},
        {"ftp over tls", with([](BackupConfig& c) {
             c.ftp_enabled = c.ftp_tls = true; c.ftp_host = "ftp.x"; c.ftp_tls_fingerprint = std::string(64, 'f');
         }), 2, "FTP: ftp.x:21 usuário=anonymous dir=/ (TLS)"},
        {"tls without ftp", with([](BackupConfig& c) { c.ftp_tls = true; }), 2, "FTP: desativado"},
        {"retention", with([](BackupConfig& c) { c.retention_enabled = true; c.retention_keep_last = 5; c.retention_keep_days = 30; }),
         5, "Retenção: manter 5 • dias 30"},
        {"cpu", with([](BackupConfig& c) { c.cpu_limit_enabled = true; c.cpu_limit_percent = 85; }), 8, "Limite de CPU: 85%"},
        {"schedule weekly", with([](BackupConfig& c) { c.schedule_enabled = true; c.schedule_type = "weekly"; }), 9,
         "Agendamento: ativo (weekly)"},
        {"schedule manual", with([](BackupConfig& c) { c.schedule_enabled = true; c.schedule_type = "manual"; }), 9,
         "Agendamento: desativado"},
        {"schedule off", with([](BackupConfig& c) { c.schedule_type = "daily"; }), 9, "Agendamento: desativado"},
        {"flags", with([](BackupConfig& c) { c.incremental_enabled = c.encrypt_enabled = true; c.sha256_enabled = false; }), 4,
         "Incremental: sim • SHA-256: não • Criptografia: sim"},
    };
    for (const auto& c : cases) {
        const auto lines = config_summary_lines(c.cfg);
        ASSERT_EQ(lines.size(), 11u) << c.what;
        EXPECT_EQ(lines[c.index], c.line) << c.what;
        for (const auto& line : lines) EXPECT_EQ(line.find("segredo"), std::string::npos) << c.what;
    }
}

// The first flag is set by a keep-last count even with retention off, by local output off, or by a
// CPU percent changed on its own. The FTP flag needs FTP on and a host that is not all whitespace.
// The schedule flag needs scheduling on with a kind other than manual. Folders and the FTP port
// set no flag.
TEST(ConfigButtons, EdgeCases) {
    const struct {
        const char* what;
        BackupConfig cfg;
        ConfigButtonStates red;
    } cases[] = {
        {"all defaults", BackupConfig{}, {false, false, false}},
        {"keep_last 5, retention off", with([](BackupConfig& c) { c.retention_keep_last = 5; }), {true, false, false}},
        {"local off", with([](BackupConfig& c) { c.local_enabled = false; }), {true, false, false}},
        {"cpu percent only", with([](BackupConfig& c) { c.cpu_limit_percent = 90; }), {true, false, false}},
        {"ftp blank host", with([](BackupConfig& c) { c.ftp_enabled = true; c.ftp_host = "  \t"; }), {false, false, false}},
        {"ftp host", with([](BackupConfig& c) { c.ftp_enabled = true; c.ftp_host = "h"; }), {false, true, false}},
        {"ftp host but off", with([](BackupConfig& c) { c.ftp_host = "h"; }), {false, false, false}},
        {"schedule manual", with([](BackupConfig& c) { c.schedule_enabled = true; }), {false, false, false}},
        {"schedule daily", with([](BackupConfig& c) { c.schedule_enabled = true; c.schedule_type = "daily"; }), {false, false, true}},
        {"source and dest are not features", with([](BackupConfig& c) { c.source_dir = "/s"; c.ftp_port = 2121; }), {false, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(config_button_states(c.cfg), c.red) << c.what;
}

}  // namespace
}  // namespace tavorel::gui_logic
