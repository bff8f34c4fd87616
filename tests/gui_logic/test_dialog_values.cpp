/*
 * Unit tests of the conversions between WindowVars and the text values shown in the backup, FTP
 * and schedule dialogs, and of the whole-number parser they share. Each "values" function fills a
 * dialog from the vars, turning out-of-range numbers into defaults. Each "apply" function copies
 * the edited values back, trimming some text fields and throwing InvalidWholeNumber, which names
 * the field's label, on a bad number. The FTP test path copies fields as typed but leaves the
 * enable flag alone.
 */
#include <gtest/gtest.h>

#include "backup_app/gui_logic/dialog_values.h"

namespace tavorel::gui_logic {
namespace {

TEST(WholeNumberText, ParsesSignedDecimalsAndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"21", 21},          {" 42 ", 42},     {"-5", -5},     {"+7", 7},        {"0", 0},
        {"99999", 99999},    {"2147483647", 2147483647},       {"-2147483648", -2147483647 - 1},
        {"", std::nullopt},  {"   ", std::nullopt},            {"abc", std::nullopt},
        {"2.5", std::nullopt}, {"2,5", std::nullopt},          {"1e3", std::nullopt},
        {"-", std::nullopt}, {"2147483648", std::nullopt},     {"12 3", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(whole_number_text(-1234), "-1234");
}

TEST(BackupDialog, CopiesInAndOut) {
    WindowVars v;
    v.dest_local = false;
    v.encrypt_password = "  s3nha ";
    // Zero retention values show as "0", an absent keep_days shows as "0", but a zero CPU limit
    // shows as "70".
    v.retention_keep_last = 0;
    v.retention_keep_days = std::nullopt;
    v.cpu_limit_percent = 0;
    BackupDialogValues d = backup_dialog_values(v);
    EXPECT_FALSE(d.dest_local);
    EXPECT_EQ(d.encrypt_password, "  s3nha ");
    EXPECT_EQ(d.retention_keep_last, "0");  // retention values of 0 stay 0
    EXPECT_EQ(d.retention_keep_days, "0");
    EXPECT_EQ(d.cpu_limit_percent, "70");

    // The values follow BackupDialogValues' field order. The "0" in the fourteenth position is the
    // CPU percent, which comes back as 70, while the retention "0" stays 0.
    d = {true, false, false, true, false, true, " p ", true, true, "12000", "0", true, true, "0", true};
    const WindowVars out = apply_backup_dialog(v, d);
    WindowVars expected = v;
    expected.dest_local = true;
    expected.zip = false;
    expected.ts = false;
    expected.incremental = true;
    expected.sha256 = false;
    expected.encrypt = true;
    expected.encrypt_password = " p ";  // not trimmed
    expected.mirror_enabled = true;
    expected.retention_enabled = true;
    expected.retention_keep_last = 12000;  // beyond the arrows' range, kept as typed
    expected.retention_keep_days = 0;
    expected.require_ac = true;
    expected.cpu_limit_enabled = true;
    expected.cpu_limit_percent = 70;
    expected.autostart = true;
    EXPECT_EQ(out, expected);
}

TEST(FtpDialog, OkTrimsAndTestarCopiesAsTyped) {
    WindowVars v;
    v.dest_ftp = true;
    v.ftp_port = 0;
    FtpDialogValues d = ftp_dialog_values(v);
    // A port of 0 is shown as "21", and the directory defaults to "/".
    EXPECT_EQ(d, (FtpDialogValues{true, "", "21", "", "", "/"}));

    // The host, user and directory carry spaces to show which fields OK trims: the host and user
    // are trimmed, the password is not, and a blank directory becomes "/". The port "0" becomes
    // 21.
    d = {false, "  ftp.exemplo ", "0", " ana ", " p ", "   ", true, std::string(64, 'd'), true};
    WindowVars ok = apply_ftp_dialog(v, d);
    EXPECT_TRUE(ok.ftp_retention);
    EXPECT_TRUE(ftp_dialog_values(ok).retention);
    EXPECT_TRUE(ok.ftp_tls);
    EXPECT_EQ(ok.ftp_tls_fingerprint, std::string(64, 'd'));
    EXPECT_FALSE(ok.dest_ftp);
    EXPECT_EQ(ok.ftp_host, "ftp.exemplo");
    EXPECT_EQ(ok.ftp_port, 21);
    EXPECT_EQ(ok.ftp_user, "ana");
    EXPECT_EQ(ok.ftp_pass, " p ");
    EXPECT_EQ(ok.ftp_dir, "/");

    // The FTP test copies the host, user and directory untrimmed, but still turns port 0 into 21.
    WindowVars test = apply_ftp_test(v, d);
    EXPECT_TRUE(test.dest_ftp);  // "Ativar FTP" is not copied by "Testar"
    EXPECT_EQ(test.ftp_host, "  ftp.exemplo ");
    EXPECT_EQ(test.ftp_port, 21);
    EXPECT_EQ(test.ftp_user, " ana ");
    EXPECT_EQ(test.ftp_dir, "   ");
    EXPECT_TRUE(test.ftp_tls);  // "Testar" tests what the dialog shows, TLS included
    EXPECT_EQ(test.ftp_tls_fingerprint, std::string(64, 'd'));
    EXPECT_EQ(ftp_dialog_values(ok).tls_fingerprint, std::string(64, 'd'));

    // A pinned certificate means TLS, shown and copied back so.
    d.tls = false;
    EXPECT_TRUE(apply_ftp_dialog(v, d).ftp_tls);
    EXPECT_TRUE(apply_ftp_test(v, d).ftp_tls);
    ok.ftp_tls = false;
    EXPECT_TRUE(ftp_dialog_values(ok).tls);
    ok.ftp_tls_fingerprint.clear();
    EXPECT_FALSE(ftp_dialog_values(ok).tls);

    d.dir = " /a/b ";
    EXPECT_EQ(apply_ftp_dialog(v, d).ftp_dir, "/a/b");
}

TEST(ScheduleDialog, CopiesInAndOut) {
    WindowVars v;
    // An unknown kind is shown as "manual", an interval of 0 as "60" and a month day of 0 as "1".
    v.schedule_type = "hourly";  // none of the five
    v.interval = 0;
    v.monthly_day = 0;
    v.week_days = {true, false, false, false, true, false, false};
    ScheduleDialogValues d = schedule_dialog_values(v);
    EXPECT_EQ(d.kind, "manual");
    EXPECT_EQ(d.interval, "60");
    EXPECT_EQ(d.monthly_day, "1");
    EXPECT_EQ(d.week_days, v.week_days);

    d.enabled = true;
    d.kind = "daily";
    d.interval = "0";
    d.monthly_day = "0";
    // A blank time becomes "09:00", and the zero interval and day come back as 60 and 1.
    d.time = "  ";
    const WindowVars out = apply_schedule_dialog(v, d);
    EXPECT_TRUE(out.schedule_enabled);
    EXPECT_EQ(out.schedule_type, "daily");
    EXPECT_EQ(out.interval, 60);
    EXPECT_EQ(out.monthly_day, 1);
    EXPECT_EQ(out.time, "09:00");
    EXPECT_EQ(out.week_days, v.week_days);  // kept whatever the kind

    d.time = " 9h ";
    EXPECT_EQ(apply_schedule_dialog(v, d).time, "9h");
}

TEST(DialogValues, TextThatIsNoWholeNumberNamesItsFieldAndCopiesNothing) {
    const WindowVars v;
    // Runs the call and returns the InvalidWholeNumber message, or "(accepted)" if nothing is
    // thrown.
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const InvalidWholeNumber& e) {
            return e.what();
        }
        return "(accepted)";
    };
    BackupDialogValues b = backup_dialog_values(v);
    b.zip = false;
    b.retention_keep_days = "dez";
    EXPECT_EQ(message([&] { apply_backup_dialog(v, b); }), "Valor inválido em \"Dias:\": informe um número inteiro.");
    // Once the day field is valid, the empty CPU percent is the one named, so each field's label
    // is checked on its own.
    b.retention_keep_days = "1";
    b.cpu_limit_percent = "";
    EXPECT_EQ(message([&] { apply_backup_dialog(v, b); }),
              "Valor inválido em \"Limitar CPU (%)\": informe um número inteiro.");

    FtpDialogValues f = ftp_dialog_values(v);
    f.port = "21.5";
    EXPECT_EQ(message([&] { apply_ftp_dialog(v, f); }), "Valor inválido em \"Porta:\": informe um número inteiro.");
    EXPECT_EQ(message([&] { apply_ftp_test(v, f); }), "Valor inválido em \"Porta:\": informe um número inteiro.");

    ScheduleDialogValues s = schedule_dialog_values(v);
    s.monthly_day = "x";
    EXPECT_EQ(message([&] { apply_schedule_dialog(v, s); }),
              "Valor inválido em \"Dia do mês:\": informe um número inteiro.");
}

TEST(ScheduleDialog, PanelsAndLabels) {
    using P = SchedulePanel;
    // Two panel slots per kind; only weekly and monthly use the second one.
    EXPECT_EQ(schedule_panels("manual"), (std::array{P::none, P::none}));
    EXPECT_EQ(schedule_panels("interval"), (std::array{P::interval, P::none}));
    EXPECT_EQ(schedule_panels("daily"), (std::array{P::time, P::none}));
    EXPECT_EQ(schedule_panels("weekly"), (std::array{P::time, P::week}));
    EXPECT_EQ(schedule_panels("monthly"), (std::array{P::time, P::month}));
    EXPECT_EQ(schedule_kind_of_label("Período"), "interval");
    EXPECT_EQ(schedule_kind_of_label("Semanal"), "weekly");
    // Label lookup is case-sensitive, and a label it doesn't know gives "manual".
    EXPECT_EQ(schedule_kind_of_label("semanal"), "manual");
}

}  // namespace
}  // namespace tavorel::gui_logic
