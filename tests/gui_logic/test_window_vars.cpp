/*
 * Checks the conversion between the window's editable values and a BackupConfig in both
 * directions, plus the schedule kind labels and the shared settings snapshot. config_from_vars
 * builds a record from WindowVars, trimming some text and replacing zero or unset numbers.
 * load_vars_from_config fills WindowVars from a stored record, and SettingsSnapshot hands records
 * between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup_app/gui_logic/window_vars.h"

// GCC 12 sees the optional week-day list of a copied record as maybe uninitialised (a known false
// positive of its optional<vector> inlining).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tavorel::gui_logic {
namespace {

using config::BackupConfig;

// A new WindowVars gives a new record, except that the week-day list becomes present and empty
// instead of absent.
TEST(WindowVars, DefaultsAreThoseOfANewRecord) {
    BackupConfig expected;
    expected.weekly_days.emplace();
    EXPECT_EQ(config_from_vars(WindowVars{}), expected);
}

// In WindowVars each of these numbers is optional: zero and unset both give the fallback, while a
// negative is passed through. Member pointers let one loop cover all six pairs.
TEST(WindowVars, ZeroOrNoValueTakesTheFallback) {
    const struct {
        const char* what;
        std::optional<int> WindowVars::*var;
        int BackupConfig::*field;
        int fallback;
    } cases[] = {
        {"ftp_port", &WindowVars::ftp_port, &BackupConfig::ftp_port, 21},
        {"interval", &WindowVars::interval, &BackupConfig::interval_minutes, 1},
        {"cpu_limit_percent", &WindowVars::cpu_limit_percent, &BackupConfig::cpu_limit_percent, 70},
        {"monthly_day", &WindowVars::monthly_day, &BackupConfig::monthly_day, 1},
        {"retention_keep_last", &WindowVars::retention_keep_last, &BackupConfig::retention_keep_last, 0},
        {"retention_keep_days", &WindowVars::retention_keep_days, &BackupConfig::retention_keep_days, 0},
    };
    for (const auto& c : cases) {
        for (std::optional<int> held : {std::optional<int>(0), std::optional<int>()}) {
            WindowVars v;
            v.*c.var = held;
            EXPECT_EQ(config_from_vars(v).*c.field, c.fallback) << c.what;
        }
        WindowVars v;
        v.*c.var = -5;  // taken unchanged; validation refuses it where it must
        EXPECT_EQ(config_from_vars(v).*c.field, -5) << c.what;
    }
}

// Folders, host, user, remote dir and time are trimmed, while the password and the schedule kind
// keep their spaces.
TEST(WindowVars, TrimsFoldersHostUserDirAndTimeButNotPasswordOrKind) {
    WindowVars v;
    v.source = "  /home/ana/docs \t";
    v.dest = " /mnt/backup ";
    v.ftp_host = " ftp.exemplo.com.br ";
    v.ftp_user = " ana ";
    v.ftp_pass = " segredo ";
    v.ftp_dir = " /backups ";
    v.time = " 09:30 ";
    v.schedule_type = " daily";
    const BackupConfig c = config_from_vars(v);
    EXPECT_EQ(c.source_dir, "/home/ana/docs");
    EXPECT_EQ(c.destination_dir, "/mnt/backup");
    EXPECT_EQ(c.ftp_host, "ftp.exemplo.com.br");
    EXPECT_EQ(c.ftp_user, "ana");
    EXPECT_EQ(c.ftp_pass, " segredo ");
    EXPECT_EQ(c.ftp_remote_dir, "/backups");
    EXPECT_EQ(c.daily_time_hhmm, "09:30");
    EXPECT_EQ(c.schedule_type, " daily");
}

TEST(WindowVars, WeekDayFlagsBothWays) {
    WindowVars v;
    v.week_days[0] = v.week_days[4] = true;
    EXPECT_EQ(config_from_vars(v).weekly_days, (std::vector<int>{0, 4}));

    BackupConfig stored;
    stored.weekly_days = std::vector<int>{7, 1, 1, -1};
    load_vars_from_config(v, "Padrão", stored);
    EXPECT_EQ(v.week_days, (std::array<bool, 7>{false, true, false, false, false, false, false}));
    EXPECT_EQ(config_from_vars(v).weekly_days, (std::vector<int>{1}));
}

// Loading copies text untrimmed and leaves the encryption password as it was. Converting back
// applies only the normalisations: trimming, a zero port to 21, a zero interval to 1, and
// duplicate days removed. An unknown kind and the TLS and FTP retention fields come back
// unchanged.
TEST(WindowVars, LoadThenSnapshotGivesTheStoredRecordBackExceptItsNormalisations) {
    BackupConfig stored;
    stored.source_dir = " /src ";
    stored.ftp_port = 0;
    stored.interval_minutes = 0;
    stored.schedule_type = "hourly";  // not a kind: carried unchanged
    stored.weekly_days = std::vector<int>{3, 3};
    stored.ftp_pass = " p ";
    stored.ftp_tls = true;
    stored.ftp_tls_fingerprint = std::string(64, 'e');
    stored.ftp_retention = true;
    WindowVars v;
    v.encrypt_password = "confirmada";
    load_vars_from_config(v, "Trabalho", stored);
    EXPECT_EQ(v.profile, "Trabalho");
    EXPECT_EQ(v.source, " /src ");  // no trimming on load
    EXPECT_EQ(v.encrypt_password, "confirmada");

    BackupConfig expected = stored;
    expected.source_dir = "/src";
    expected.ftp_port = 21;
    expected.interval_minutes = 1;
    expected.weekly_days = std::vector<int>{3};
    EXPECT_EQ(config_from_vars(v), expected);
}

// Only known kinds have labels, so an unknown kind, or a kind passed where a label is expected,
// gives no value.
TEST(ScheduleLabels, BothDirections) {
    EXPECT_EQ(schedule_label("interval"), "Período");
    EXPECT_EQ(schedule_by_label("Mensal"), "monthly");
    EXPECT_FALSE(schedule_label("hourly").has_value());
    EXPECT_FALSE(schedule_by_label("monthly").has_value());
}

// Run under ThreadSanitizer too: the scheduler thread reads while the GUI thread replaces.
TEST(SettingsSnapshot, ReadFromAnotherThreadWhileReplaced) {
    SettingsSnapshot snapshot;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Each record written has equal source and destination, so a copy with differing ones would
    // show a read mixing two records.
    std::thread reader([&] {
        while (!stop) {
            const BackupConfig c = snapshot.get();
            // Every record written below has matching source and destination.
            if (c.source_dir != c.destination_dir) ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        BackupConfig c;
        // Lengths cycle through 0..63 so successive records differ.
        c.source_dir = c.destination_dir = std::string(static_cast<std::size_t>(i % 64), 'x');
        snapshot.set(std::move(c));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tavorel::gui_logic
