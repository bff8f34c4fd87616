/*
 * Checks BackupConfig's default values, its weekly-day cleanup, the parsing of daily_time_hhmm
 * into a TimeOfDay, and validate(). The Validate fixture creates real source and destination
 * folders in a temporary folder, so a record from valid() passes every existence check. Each table
 * case then makes one change, and the test compares the (ok, message) pair that validate()
 * returns. Only the first failing check is reported, so cases that break two things at once also
 * fix which check runs first.
 */
#include "backup_app/config/backup_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavorel::config {
namespace {

using tavorel::test::TempDir;
using tavorel::test::write_file;

// A default-constructed record is the default profile: zip, timestamp, local destination and
// SHA-256 are on, every other switch is off, and the schedule kind is "manual".
TEST(BackupConfig, DefaultsAreTheDefaultProfile) {
    const BackupConfig c;
    EXPECT_EQ(c.source_dir, "");
    EXPECT_TRUE(c.compress_zip && c.include_timestamp && c.local_enabled && c.sha256_enabled);
    EXPECT_FALSE(c.autostart || c.ftp_enabled || c.retention_enabled || c.mirror_enabled || c.require_ac_power ||
                 c.cpu_limit_enabled || c.encrypt_enabled || c.incremental_enabled || c.schedule_enabled);
    EXPECT_EQ(c.ftp_port, 21);
    EXPECT_EQ(c.ftp_remote_dir, "/");
    EXPECT_EQ(c.retention_keep_last, 10);
    EXPECT_EQ(c.retention_keep_days, 0);
    EXPECT_EQ(c.cpu_limit_percent, 70);
    EXPECT_EQ(c.schedule_type, "manual");
    EXPECT_EQ(c.interval_minutes, 60);
    EXPECT_EQ(c.daily_time_hhmm, "09:00");
    // weekly_days is optional, and the default holds no list at all. The next test shows that this
    // gives the same result as an empty list.
    EXPECT_FALSE(c.weekly_days.has_value());
    EXPECT_EQ(c.monthly_day, 1);
}

// normalized_weekly_days keeps only days 0 to 6, removes repeats and sorts them. For {6, 0, 0, 9,
// -1, 3}, the 9 and the -1 are dropped, the two 0s become one, and the sorted result is {0, 3, 6}.
TEST(BackupConfig, NormalizedWeeklyDays) {
    BackupConfig c;
    EXPECT_TRUE(c.normalized_weekly_days().empty());
    c.weekly_days = std::vector<int>{};
    EXPECT_TRUE(c.normalized_weekly_days().empty());
    c.weekly_days = std::vector<int>{6, 0, 0, 9, -1, 3};
    EXPECT_EQ(c.normalized_weekly_days(), (std::vector<int>{0, 3, 6}));
    // 7 and 8 are both out of range, so nothing is left, which is the same as having no list.
    c.weekly_days = std::vector<int>{7, 8};
    EXPECT_TRUE(c.normalized_weekly_days().empty());
}

TEST(BackupConfig, DailyTime) {
    // Accepted forms: blanks (spaces, tabs, newlines) around either field, one sign, leading zeros
    // and single digits. "+7:-0" passes because "-0" is 0, so a sign alone is allowed and only the
    // range decides; "-1:00" fails on the range. Rejected forms: a blank inside a number, two
    // signs, a blank after a sign, decimals, a missing field, a third field, empty text, and an
    // hour too large to fit an integer.
    const std::pair<const char*, std::optional<TimeOfDay>> cases[] = {
        {"09:00", TimeOfDay{9, 0, 0}},   {" 7 : 30 ", TimeOfDay{7, 30, 0}}, {"9:5", TimeOfDay{9, 5, 0}},
        {"+7:-0", TimeOfDay{7, 0, 0}},   {"00:59", TimeOfDay{0, 59, 0}},    {"23:59", TimeOfDay{23, 59, 0}},
        {"\t12\t:\n00", TimeOfDay{12, 0, 0}}, {"0000000012:000000030", TimeOfDay{12, 30, 0}},
        {"24:00", std::nullopt},         {"12:60", std::nullopt},           {"-1:00", std::nullopt},
        {"12", std::nullopt},            {"12:30:00", std::nullopt},        {":", std::nullopt},
        {"12:", std::nullopt},           {"ab:cd", std::nullopt},           {"1 2:00", std::nullopt},
        {"+-1:00", std::nullopt},        {"- 1:00", std::nullopt},          {"12.0:00", std::nullopt},
        {"", std::nullopt},              {"99999999999999999999:00", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        BackupConfig c;
        c.daily_time_hhmm = text;
        if (expected) {
            // The text is streamed after the check so that a failure shows which case broke.
            EXPECT_EQ(c.daily_time(), *expected) << '"' << text << '"';
        } else {
            // Bad text makes daily_time() throw InvalidTimeError instead of returning an empty
            // value. The (void) cast discards the result so the call is made only for its throw.
            EXPECT_THROW((void)c.daily_time(), InvalidTimeError) << '"' << text << '"';
        }
    }
}

class Validate : public ::testing::Test {
protected:
    // A record that passes every check: existing source and destination.
    BackupConfig valid() const {
        BackupConfig c;
        // Both paths point inside tmp. SetUp creates them before any test body calls valid().
        c.source_dir = (tmp / "origem").string();
        c.destination_dir = (tmp / "destino").string();
        return c;
    }
    void SetUp() override {
        std::filesystem::create_directories(tmp / "origem");
        std::filesystem::create_directories(tmp / "destino");
        // arquivo.txt is a plain file. Cases that point the source or destination at a file use
        // it.
        write_file(tmp / "arquivo.txt", "x");
    }
    TempDir tmp;
};

TEST_F(Validate, MessagesInOrder) {
    struct Case {
        const char* label;
        std::function<void(BackupConfig&)> change;
        const char* message;  // empty: valid
    };
    // This path is never created, so it is always missing.
    const auto missing = (tmp / "nao-existe").string();
    const auto file = (tmp / "arquivo.txt").string();
    // The cases pin this order of checks: source set; at least one destination kind; local
    // destination set, then existing; FTP host, port, then remote folder; source existing. The
    // retention, CPU and schedule checks each stand on their own. The existence checks accept any
    // existing path, so a plain file passes as source or destination.
    const std::vector<Case> cases = {
        {"valid", [](BackupConfig&) {}, ""},
        {"no source", [](BackupConfig& c) { c.source_dir.clear(); }, "Selecione a pasta de origem."},
        {"no source beats no destination",
         [](BackupConfig& c) {
             c.source_dir.clear();
             c.local_enabled = false;
         },
         "Selecione a pasta de origem."},
        {"no destination kind", [](BackupConfig& c) { c.local_enabled = false; },
         "Selecione pelo menos um destino (Local ou FTP)."},
        {"empty destination", [](BackupConfig& c) { c.destination_dir.clear(); }, "Selecione a pasta de destino local."},
        {"missing destination reported before missing source",
         [&](BackupConfig& c) {
             // Both paths are missing, and the destination message wins, so the local destination
             // is checked before the source's existence.
             c.destination_dir = missing;
             c.source_dir = missing;
         },
         "A pasta de destino local não existe."},
        {"destination naming a file", [&](BackupConfig& c) { c.destination_dir = file; }, ""},
#ifdef _WIN32
        // Windows itself drops a trailing space from a path name: the folder is found.
        {"destination not trimmed", [&](BackupConfig& c) { c.destination_dir += " "; }, ""},
#else
        {"destination not trimmed", [&](BackupConfig& c) { c.destination_dir += " "; },
         "A pasta de destino local não existe."},
#endif
        {"ftp only, empty destination",
         [](BackupConfig& c) {
             // With the local destination off, an empty destination_dir is not checked at all.
             c.local_enabled = false;
             c.destination_dir.clear();
             c.ftp_enabled = true;
             c.ftp_host = "ftp.exemplo";
         },
         ""},
        {"blank host",
         [](BackupConfig& c) {
             c.ftp_enabled = true;
             // A host made only of blanks counts as empty, so the host is trimmed before the
             // check. destination_dir gets no such trimming.
             c.ftp_host = " \t ";
         },
         "Informe o host/IP do FTP."},
        {"port 0",
         [](BackupConfig& c) {
             c.ftp_enabled = true;
             c.ftp_host = "h";
             // The valid port range is 1 to 65535. The port is checked only while FTP is on.
             c.ftp_port = 0;
         },
         "Porta do FTP inválida."},
        {"port 65536",
         [](BackupConfig& c) {
             c.ftp_enabled = true;
             c.ftp_host = "h";
             c.ftp_port = 65536;
         },
         "Porta do FTP inválida."},
        {"port 0 with ftp off", [](BackupConfig& c) { c.ftp_port = 0; }, ""},
        {"blank remote dir",
         [](BackupConfig& c) {
             c.ftp_enabled = true;
             c.ftp_host = "h";
             c.ftp_remote_dir = "   ";
         },
         "Informe o diretório remoto do FTP."},
        {"ftp checks before source existence",
         [&](BackupConfig& c) {
             c.ftp_enabled = true;
             // ftp_host is still the empty default, so the host check fires before the missing
             // source is ever looked at.
             c.source_dir = missing;
         },
         "Informe o host/IP do FTP."},
        {"missing source", [&](BackupConfig& c) { c.source_dir = missing; }, "A pasta de origem não existe."},
        {"source naming a file", [&](BackupConfig& c) { c.source_dir = file; }, ""},
        {"keep last -1",
         [](BackupConfig& c) {
             // Retention values are checked only while retention is on. Negatives are rejected and
             // 0 is allowed; the default keep_days of 0 passes.
             c.retention_enabled = true;
             c.retention_keep_last = -1;
         },
         "Retenção: manter últimos deve ser >= 0."},
        {"keep days -1",
         [](BackupConfig& c) {
             c.retention_enabled = true;
             c.retention_keep_days = -1;
         },
         "Retenção: dias deve ser >= 0."},
        {"retention values ignored when off", [](BackupConfig& c) { c.retention_keep_last = c.retention_keep_days = -5; },
         ""},
        {"cpu 0 when off", [](BackupConfig& c) { c.cpu_limit_percent = 0; }, ""},
        {"cpu 0 when on",
         [](BackupConfig& c) {
             // While the limit is on, cpu_limit_percent must be 1 to 100, and both ends are
             // allowed.
             c.cpu_limit_enabled = true;
             c.cpu_limit_percent = 0;
         },
         "Limite de CPU deve ser 1 a 100."},
        {"cpu 101 when on",
         [](BackupConfig& c) {
             c.cpu_limit_enabled = true;
             c.cpu_limit_percent = 101;
         },
         "Limite de CPU deve ser 1 a 100."},
        {"cpu 100 when on",
         [](BackupConfig& c) {
             c.cpu_limit_enabled = true;
             c.cpu_limit_percent = 100;
         },
         ""},
        {"interval 0",
         [](BackupConfig& c) {
             // The interval must be at least 1 minute.
             c.schedule_type = "interval";
             c.interval_minutes = 0;
         },
         "O intervalo deve ser de pelo menos 1 minuto."},
        {"daily 24:00 with the schedule off",
         [](BackupConfig& c) {
             // schedule_enabled stays false here, yet the time is still checked. The schedule
             // checks follow schedule_type whether or not the schedule is enabled.
             c.schedule_type = "daily";
             c.daily_time_hhmm = "24:00";
         },
         "Horário inválido (use HH:MM)."},
        {"monthly 12:60",
         [](BackupConfig& c) {
             c.schedule_type = "monthly";
             c.daily_time_hhmm = "12:60";
         },
         "Horário inválido (use HH:MM)."},
        {"interval ignores the time",
         [](BackupConfig& c) {
             // The "interval" kind never reads daily_time_hhmm.
             c.schedule_type = "interval";
             c.daily_time_hhmm = "x";
         },
         ""},
        {"weekly [7, 8]",
         [](BackupConfig& c) {
             // The check uses the normalized days, so a list with only out-of-range days counts as
             // no days.
             c.schedule_type = "weekly";
             c.weekly_days = std::vector<int>{7, 8};
         },
         "Selecione pelo menos 1 dia da semana."},
        {"weekly without a list",
         [](BackupConfig& c) { c.schedule_type = "weekly"; },
         "Selecione pelo menos 1 dia da semana."},
        {"weekly bad time reported before days",
         [](BackupConfig& c) {
             // For "weekly", a bad time is reported before missing days.
             c.schedule_type = "weekly";
             c.daily_time_hhmm = "12";
         },
         "Horário inválido (use HH:MM)."},
        {"weekly [0]",
         [](BackupConfig& c) {
             c.schedule_type = "weekly";
             c.weekly_days = std::vector<int>{0};
         },
         ""},
        {"monthly day 0",
         [](BackupConfig& c) {
             // The monthly day must be 1 to 31.
             c.schedule_type = "monthly";
             c.monthly_day = 0;
         },
         "Dia do mês deve ser de 1 a 31."},
        {"monthly day 32",
         [](BackupConfig& c) {
             c.schedule_type = "monthly";
             c.monthly_day = 32;
         },
         "Dia do mês deve ser de 1 a 31."},
        {"monthly day 31",
         [](BackupConfig& c) {
             c.schedule_type = "monthly";
             c.monthly_day = 31;
         },
         ""},
        {"unknown kind passes every schedule check",
         [](BackupConfig& c) {
             // A schedule_type outside the known kinds skips every schedule check, even with
             // values that would fail under "interval" or "monthly".
             c.schedule_type = "hourly";
             c.interval_minutes = 0;
             c.daily_time_hhmm = "x";
             c.monthly_day = 0;
         },
         ""},
    };
    for (const auto& tc : cases) {
        // Each case starts from a new valid record, so no change carries over between cases.
        BackupConfig c = valid();
        tc.change(c);
        const auto [ok, message] = c.validate();
        EXPECT_EQ(message, tc.message) << tc.label;
        // ok must be true exactly when the message is empty.
        EXPECT_EQ(ok, std::string(tc.message).empty()) << tc.label;
    }
}

// The default record has an empty source_dir, so the first check fails.
TEST_F(Validate, DefaultRecordAsksForTheSource) {
    EXPECT_EQ(BackupConfig().validate(), (std::pair<bool, std::string>{false, "Selecione a pasta de origem."}));
}

}  // namespace
}  // namespace tavorel::config
