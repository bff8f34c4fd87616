/*
 * Tests for the backup window's three settings dialogs (backup, FTP, schedule) and its FTP
 * "Testar" action. Each test queues a dialog answer with on_dialog and only then clicks the window
 * button, because the click opens the dialog and uses the next queued answer. The fixture's
 * ScriptedPrompts records every dialog and box in `shown`, in order. Results are checked in the
 * window's `_vars` and `_cfg`, in the stored profile, in the log lines and in whether config.json
 * exists. The FTP test runs on a worker, so its result box appears only after pump_until_box
 * drains the window's queue.
 */
#include <chrono>
#include <system_error>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "backup_app/gui/settings_dialogs.h"
#include "backup_app/gui_logic/background_thread.h"
#include "settings_fixture.h"
#include "support/env_guard.h"
#include "support/ftp_servers.h"
#ifndef _WIN32
#include "support/test_certificates.h"
#endif

namespace tavorel::test {
namespace {

namespace fs = std::filesystem;
using gui::BackupSettingsDialog;
using gui::FtpSettingsDialog;
using gui::ScheduleSettingsDialog;
using Dialogs = SettingsWindowTest;

// Queues one dialog answer: `act` runs with the open dialog, which then reports its result code.
template <typename D>
void on_dialog(ScriptedPrompts& p, std::function<void(D&)> act) {
    // The callback captures `act` by value, so it stays valid after on_dialog returns. It is run
    // later, once the dialog is open.
    p.dialogs.push_back([act](QDialog& d) {
        // A dynamic_cast on a reference throws std::bad_cast on a type mismatch. An answer queued
        // for one dialog type therefore fails loudly if a different dialog is opened.
        act(dynamic_cast<D&>(d));
        return d.result();
    });
}

// Values go into the dialog, are edited, and come back out on OK. Out-of-range stored values are
// shown as defaults, and typed values are handled per field.
TEST_F(Dialogs, BackupCopiesInAndOutAndSaves) {
    auto& w = make_recorded_window();
    auto vars = w._vars;
    vars.dest_local = false;
    // The leading and trailing spaces show that the password is copied without trimming, in both
    // directions.
    vars.encrypt_password = " segredo ";
    vars.retention_keep_last = 0;
    // Zero is below the CPU box's range of 1..100, so the dialog opens showing 70 (checked inside
    // the callback). Zero is within keep_last's range of 0..9999, so it is shown as is.
    vars.cpu_limit_percent = 0;
    w._set_vars(vars);
    EXPECT_FALSE(w._chk_local->isChecked());

    on_dialog<BackupSettingsDialog>(*prompts, [](BackupSettingsDialog& d) {
        EXPECT_FALSE(d.chk_local->isChecked());  // the main window's "Local" box
        EXPECT_TRUE(d.chk_zip->isChecked());
        EXPECT_EQ(d.ent_password->text(), " segredo ");
        EXPECT_EQ(d.ent_password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.spn_keep_last->value_text(), "0");
        EXPECT_EQ(d.spn_cpu->value_text(), "70");
        EXPECT_EQ(std::pair(d.spn_keep_last->minimum(), d.spn_keep_last->maximum()), std::pair(0, 9999));
        EXPECT_EQ(std::pair(d.spn_keep_days->minimum(), d.spn_keep_days->maximum()), std::pair(0, 3650));
        EXPECT_EQ(std::pair(d.spn_cpu->minimum(), d.spn_cpu->maximum()), std::pair(1, 100));
        d.chk_local->setChecked(true);
        d.chk_zip->setChecked(false);
        d.chk_autostart->setChecked(true);
        d.ent_password->setText(" nova ");
        d.spn_keep_days->set_value_text("5000");  // beyond the arrows' range: kept
        // This value is below the range, so OK falls back to 70, as checked after the dialog
        // closes.
        d.spn_cpu->set_value_text("0");
        d.spn_keep_last->stepBy(-1);  // the arrows stop at the range
        EXPECT_EQ(d.spn_keep_last->value_text(), "0");
        d.btn_ok->click();
    });
    // The click opens the dialog, which runs the queued callback. The callback presses OK, so the
    // values are copied back and the profile is saved.
    w._btn_backup->click();
    // This is an ASSERT so that the test stops before shown[0] is read when no dialog was
    // recorded.
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].title, "Configurar Backup");
    // The main window's own Local box follows the dialog's box after OK.
    EXPECT_TRUE(w._chk_local->isChecked());
    EXPECT_FALSE(w._vars.zip);
    EXPECT_EQ(w._vars.encrypt_password, " nova ");
    // 5000 is beyond the arrows' maximum of 3650, yet it is stored unchanged.
    EXPECT_EQ(w._vars.retention_keep_days, 5000);
    EXPECT_EQ(w._vars.cpu_limit_percent, 70);
    // OK applies autostart exactly once, with the ticked value.
    EXPECT_EQ(autostart_calls, std::vector<bool>{true});
    // The stored profile equals the window's `_cfg`, so OK updates the in-memory config and the
    // file together.
    EXPECT_EQ(stored().profiles.at("Padrão"), w._cfg);
    EXPECT_FALSE(w._cfg.compress_zip);
    EXPECT_TRUE(log_lines().contains("Configuração salva."));
}

// Each of the three dialogs is edited and then cancelled. Neither the window state nor the config
// file may change.
TEST_F(Dialogs, CancelChangesNothing) {
    auto& w = make_recorded_window();
    const auto vars = w._vars;
    on_dialog<BackupSettingsDialog>(*prompts, [](BackupSettingsDialog& d) {
        d.chk_zip->setChecked(false);
        d.btn_cancel->click();
    });
    on_dialog<FtpSettingsDialog>(*prompts, [](FtpSettingsDialog& d) {
        d.ent_host->setText("h");
        d.btn_cancel->click();
    });
    on_dialog<ScheduleSettingsDialog>(*prompts, [](ScheduleSettingsDialog& d) {
        d.chk_enabled->setChecked(true);
        d.btn_cancel->click();
    });
    // The queued answers are used in click order: backup, FTP, schedule. Reordering these clicks
    // would hand an answer to the wrong dialog type.
    w._btn_backup->click();
    w._btn_ftp->click();
    w._btn_sched->click();
    // Three entries means one for each dialog, with no extra box.
    EXPECT_EQ(prompts->shown.size(), 3u);
    EXPECT_EQ(w._vars, vars);
    // config.json in the fixture's folder is where profiles are stored, so its absence shows that
    // nothing was saved.
    EXPECT_FALSE(fs::exists(dir / "config.json"));
}

// On OK, host and user are trimmed, the password keeps its spaces, port 0 falls back to 21, and a
// blank folder becomes "/".
TEST_F(Dialogs, FtpOkTrimsAndFallsBack) {
    auto& w = make_recorded_window();
    auto vars = w._vars;
    // Port 0 is outside 1..65535, so the dialog opens showing 21.
    vars.ftp_port = 0;
    w._set_vars(vars);
    on_dialog<FtpSettingsDialog>(*prompts, [](FtpSettingsDialog& d) {
        EXPECT_EQ(d.spn_port->value_text(), "21");
        EXPECT_EQ(d.ent_dir->text(), "/");
        EXPECT_EQ(d.ent_pass->echoMode(), QLineEdit::Password);
        EXPECT_EQ(std::pair(d.spn_port->minimum(), d.spn_port->maximum()), std::pair(1, 65535));
        d.chk_ftp->setChecked(true);
        d.ent_host->setText("  ftp.exemplo  ");
        d.spn_port->set_value_text("0");
        d.ent_user->setText(" ana ");
        d.ent_pass->setText(" p ");
        d.ent_dir->setText("  ");
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    EXPECT_EQ(prompts->shown.size(), 1u);
    // at() throws if the profile "Padrão" was not stored.
    const config::BackupConfig saved = stored().profiles.at("Padrão");
    EXPECT_TRUE(saved.ftp_enabled);
    EXPECT_EQ(saved.ftp_host, "ftp.exemplo");
    EXPECT_EQ(saved.ftp_port, 21);
    EXPECT_EQ(saved.ftp_user, "ana");
    EXPECT_EQ(saved.ftp_pass, " p ");
    EXPECT_EQ(saved.ftp_remote_dir, "/");
}

// Every schedule field is copied back, including those the chosen kind does not use. Zero or blank
// values fall back to defaults: interval 60, month day 1, time 09:00.
TEST_F(Dialogs, ScheduleCopiesEveryValueWhateverTheKind) {
    auto& w = make_recorded_window();
    auto vars = w._vars;
    // "hourly" is not a kind the dialog offers, so the dialog opens on "Manual".
    vars.schedule_type = "hourly";
    vars.interval = 0;
    vars.monthly_day = 0;
    // Seven entries, one per day box. Indexes 0 and 2 are ticked.
    vars.week_days = {true, false, true, false, false, false, false};
    w._set_vars(vars);
    on_dialog<ScheduleSettingsDialog>(*prompts, [](ScheduleSettingsDialog& d) {
        EXPECT_EQ(d.cmb_kind->currentText(), "Manual");
        EXPECT_EQ(d.kind(), "manual");
        EXPECT_EQ(d.spn_interval->value_text(), "60");
        EXPECT_EQ(d.spn_month_day->value_text(), "1");
        EXPECT_TRUE(d.chk_days[2]->isChecked());
        EXPECT_GE(d.minimumWidth(), 560);
        EXPECT_GE(d.minimumHeight(), 320);
        // Ticking a day under "Semanal" and then switching to "Diário" shows that switching kinds
        // keeps the day boxes' state.
        d.cmb_kind->setCurrentText("Semanal");
        d.chk_days[6]->setChecked(true);
        d.cmb_kind->setCurrentText("Diário");
        d.ent_time->setText("  ");
        d.spn_interval->set_value_text("0");
        d.spn_month_day->set_value_text("0");
        d.btn_ok->click();
    });
    w._btn_sched->click();
    const config::BackupConfig saved = stored().profiles.at("Padrão");
    EXPECT_EQ(saved.schedule_type, "daily");
    EXPECT_EQ(saved.daily_time_hhmm, "09:00");
    EXPECT_EQ(saved.interval_minutes, 60);
    EXPECT_EQ(saved.monthly_day, 1);
    // The days are stored as the indexes of the ticked boxes: 0 and 2 from the old state, plus 6
    // ticked here, even though the kind is daily.
    EXPECT_EQ(saved.weekly_days, (std::vector<int>{0, 2, 6}));

    // An unknown kind that is only opened and confirmed becomes "manual".
    vars = w._vars;
    vars.schedule_type = "hourly";
    w._set_vars(vars);
    on_dialog<ScheduleSettingsDialog>(*prompts, [](ScheduleSettingsDialog& d) { d.btn_ok->click(); });
    w._btn_sched->click();
    EXPECT_EQ(stored().profiles.at("Padrão").schedule_type, "manual");
}

// The dialog is built directly, without ScriptedPrompts, so its grid can be inspected for every
// kind.
TEST_F(Dialogs, SchedulePanelsFollowTheKind) {
    auto& w = make_recorded_window();
    ScheduleSettingsDialog d(&w, gui_logic::schedule_dialog_values(w._vars));
    // Each case gives the panel expected in grid row 1 and the one expected in row 2. A null entry
    // means the row is empty.
    const struct {
        QString label;
        QWidget* row1;
        QWidget* row2;
    } cases[] = {
        {"Período", d.pnl_interval, nullptr}, {"Diário", d.pnl_time, nullptr},  {"Semanal", d.pnl_time, d.pnl_week},
        {"Mensal", d.pnl_time, d.pnl_month},  {"Manual", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        d.cmb_kind->setCurrentText(c.label);
        // For "Semanal", for example, pnl_time must be in row 1 and pnl_week in row 2.
        // pnl_interval and pnl_month must be hidden and also removed from the grid.
        for (QWidget* p : {d.pnl_interval, d.pnl_time, d.pnl_week, d.pnl_month}) {
            const int index = d.grid->indexOf(p);
            const bool shown = p == c.row1 || p == c.row2;
            EXPECT_EQ(!p->isHidden(), shown);
            EXPECT_EQ(index >= 0, shown);
            // A panel that is not in the grid has no position to read, so it is skipped.
            if (index < 0) continue;
            int row, col, rows, cols;
            d.grid->getItemPosition(index, &row, &col, &rows, &cols);
            EXPECT_EQ(row, p == c.row1 ? 1 : 2);
            // Each shown panel spans three columns.
            EXPECT_EQ(cols, 3);
        }
    }
}

// An invalid time is rejected on save. The dialog still closes, and the window keeps the typed
// values but does not store them.
TEST_F(Dialogs, RefusedSaveStillClosesAndKeepsTheTypedValues) {
    const TempDir src, dst;
    auto& w = make_recorded_window();
    auto vars = w._vars;
    vars.source = src.path().string();
    vars.dest = dst.path().string();
    w._set_vars(vars);
    on_dialog<ScheduleSettingsDialog>(*prompts, [](ScheduleSettingsDialog& d) {
        d.chk_enabled->setChecked(true);
        d.cmb_kind->setCurrentText("Diário");
        d.ent_time->setText("9h");
        d.btn_ok->click();
    });
    w._btn_sched->click();
    // The count is 2, the dialog plus one error box, so the dialog was not reopened after the
    // refusal.
    ASSERT_EQ(prompts->shown.size(), 2u);
    EXPECT_EQ(prompts->shown[1].title, "Configuração inválida");
    EXPECT_EQ(prompts->shown[1].text, "Horário inválido (use HH:MM).");
    EXPECT_EQ(prompts->unscripted, 0);
    // The window state holds "9h" and the ticked box, but `_cfg` and the file are unchanged.
    EXPECT_EQ(w._vars.time, "9h");
    EXPECT_TRUE(w._vars.schedule_enabled);
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    EXPECT_FALSE(w._cfg.schedule_enabled);
}

// "Salvar" and every dialog's OK store the profile: the warning comes with the first of them that
// stores the destination inside the source, and the record is stored all the same.
TEST_F(Dialogs, DestinationInsideTheSourceWarnsOnceAndIsSaved) {
    // Docs/Backups lies inside Docs. Docs2 is a sibling whose path string merely begins with
    // "Docs".
    const TempDir tmp;
    fs::create_directories(tmp / "Docs/Backups");
    fs::create_directories(tmp / "Docs2");
    auto& w = make_recorded_window();
    auto vars = w._vars;
    vars.source = (tmp / "Docs").string();
    vars.dest = (tmp / "Docs2").string();  // its name only starts like the source's
    w._set_vars(vars);
    // No box appears here, so the inside-the-source check compares whole path parts, not string
    // prefixes.
    w._btn_save->click();
    EXPECT_TRUE(prompts->shown.empty());

    vars.dest = (tmp / "Docs/Backups").string();
    w._set_vars(vars);
    w._btn_save->click();
    ASSERT_EQ(prompts->shown.size(), 1u);
    // This is a warning, not an error: the destination is still stored, as checked below.
    EXPECT_EQ(prompts->shown[0].kind, "warning");
    EXPECT_EQ(prompts->shown[0].text,
              "A pasta de destino está dentro da pasta de origem: os backups não protegem contra a perda desse disco.");
    EXPECT_EQ(stored().profiles.at("Padrão").destination_dir, (tmp / "Docs/Backups").string());

    // The FTP dialog's OK and the second "Salvar" store the same destination again.
    on_dialog<FtpSettingsDialog>(*prompts, [](FtpSettingsDialog& d) { d.btn_ok->click(); });
    w._btn_ftp->click();
    w._btn_save->click();
    EXPECT_EQ(prompts->shown.size(), 2u);  // the FTP dialog itself, no second warning
    EXPECT_EQ(prompts->unscripted, 0);
}

// For each field that takes a whole number, a value that is not one shows an error box. The dialog
// stays open and nothing changes: no state, no log line, no file.
TEST_F(Dialogs, TextThatIsNoWholeNumberKeepsTheDialogOpen) {
    const struct {
        const char* what;
        std::function<void(gui::BackupApp&)> open;
        std::function<void(QDialog&)> type_and_press;
        QString title, text;
    } cases[] = {
        {"backup OK", [](gui::BackupApp& w) { w._open_backup_settings(); },
         [](QDialog& d) {
             // An empty value counts as not a whole number.
             auto& b = dynamic_cast<BackupSettingsDialog&>(d);
             b.chk_zip->setChecked(false);
             b.spn_keep_last->set_value_text("");
             b.btn_ok->click();
         },
         "Configurar Backup", "Valor inválido em \"Manter últimos:\": informe um número inteiro."},
        {"ftp OK", [](gui::BackupApp& w) { w._open_ftp_settings(); },
         [](QDialog& d) {
             auto& f = dynamic_cast<FtpSettingsDialog&>(d);
             f.ent_host->setText("h");
             f.spn_port->set_value_text("vinte");
             f.btn_ok->click();
         },
         "Configurar FTP", "Valor inválido em \"Porta:\": informe um número inteiro."},
        {"ftp Testar", [](gui::BackupApp& w) { w._open_ftp_settings(); },
         [](QDialog& d) {
             auto& f = dynamic_cast<FtpSettingsDialog&>(d);
             f.ent_host->setText("h");
             f.spn_port->set_value_text("21.5");
             f.btn_test->click();
         },
         "Configurar FTP", "Valor inválido em \"Porta:\": informe um número inteiro."},
        {"schedule OK", [](gui::BackupApp& w) { w._open_schedule_settings(); },
         [](QDialog& d) {
             auto& s = dynamic_cast<ScheduleSettingsDialog&>(d);
             s.cmb_kind->setCurrentText("Período");
             s.spn_interval->set_value_text("1,5");
             s.btn_ok->click();
         },
         "Configurar Agendamento", "Valor inválido em \"A cada (min):\": informe um número inteiro."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a fresh ScriptedPrompts, so the expected count of 2 holds for
        // every case.
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_recorded_window();
        const auto vars = w._vars;
        const int log_before = w.log_line_count();
        int result = -1;
        bool visible_after = false;
        // The locals are captured by reference. This is valid because the callback runs inside
        // c.open(w), while they are still alive.
        prompts->dialogs.push_back([&](QDialog& d) {
            // The dialog is shown first so that isVisible() can tell whether pressing the button
            // closed it. A dialog that was never shown reports not visible either way.
            d.show();
            c.type_and_press(d);
            // The result and visibility are read before reject(): a button that had accepted would
            // already show Accepted here.
            result = d.result();
            visible_after = d.isVisible();
            // The still-open dialog must be closed here so that c.open returns.
            d.reject();
            return d.result();
        });
        c.open(w);
        // The count is 2: the dialog, then the error box.
        ASSERT_EQ(prompts->shown.size(), 2u);
        EXPECT_EQ(prompts->shown[1].kind, "error");
        EXPECT_EQ(prompts->shown[1].title, c.title);
        EXPECT_EQ(prompts->shown[1].text, c.text);
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_TRUE(visible_after);
        EXPECT_EQ(w._vars, vars);
        EXPECT_EQ(w.log_line_count(), log_before);
        EXPECT_FALSE(fs::exists(dir / "config.json"));
    }
}

// Runs the pump until one more box than `boxes_before` was shown (or 40 s passed).
void pump_until_box(gui::BackupApp& w, ScriptedPrompts& p, std::size_t boxes_before) {
    // The window's queue is drained in a loop, since worker results arrive there. Between rounds
    // there is a 20 ms sleep. With boxes_before = 1, the loop returns once shown.size() reaches 2.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (p.shown.size() <= boxes_before && std::chrono::steady_clock::now() < deadline) {
        w._drain_queue();
        // The sleep is skipped once the box has arrived, so the function returns at once.
        if (p.shown.size() <= boxes_before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(Dialogs, TestarAgainstARealServer) {
    // The test is skipped, with the reason, when the FTP test server cannot be run.
    if (const std::string why = pyftpdlib_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto server = start_pyftpdlib();
    auto& w = make_recorded_window();
    const int log_before = w.log_line_count();
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        // The spaces around the host are kept in the window state (checked below) and still reach
        // the server.
        d.ent_host->setText(" 127.0.0.1 ");
        d.spn_port->set_value_text(QString::number(server->port()));
        d.ent_user->setText(QString::fromStdString(server->user()));
        d.ent_pass->setText(QString::fromStdString(server->password()));
        d.ent_dir->setText("/teste/sub");
        d.show();
        d.btn_test->click();
        // The test runs in the background, so the dialog is still open while the connection is
        // tried.
        EXPECT_TRUE(d.isVisible());  // stays open
        d.btn_cancel->click();
    });
    w._btn_ftp->click();
    EXPECT_EQ(w._vars.ftp_host, " 127.0.0.1 ");  // copied as typed, kept after Cancelar
    EXPECT_EQ(w._vars.ftp_dir, "/teste/sub");
    // The FTP box was never ticked, so FTP stays off as a destination.
    EXPECT_FALSE(w._vars.dest_ftp);
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    // The result arrives only as the queue is drained, after the dialog has closed.
    pump_until_box(w, *prompts, 1);
    // The server's log is added to the failure message.
    ASSERT_EQ(prompts->shown.size(), 2u) << server->log();
    EXPECT_EQ(prompts->shown[1].kind, "information");
    EXPECT_EQ(prompts->shown[1].text, "Conexão FTP OK.");
    EXPECT_EQ(log_lines().mid(log_before), (QStringList{"Testando FTP...", "FTP OK (dir atual: /teste/sub)"}));
    // The test created the nested remote folder on the server.
    EXPECT_TRUE(fs::is_directory(server->root() / "teste" / "sub"));
}

TEST_F(Dialogs, TestarAgainstAClosedPortAndWithoutAHost) {
    auto& w = make_recorded_window();
    const int log_before = w.log_line_count();
    // With an empty host, the test stops before any log line or worker: one error box appears at
    // once.
    w._test_ftp();  // no host
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "FTP");
    EXPECT_EQ(prompts->shown[0].text, "Informe o Host/IP do FTP.");
    EXPECT_EQ(w.log_line_count(), log_before);

    auto vars = w._vars;
    vars.ftp_host = "127.0.0.1";
    // A free local port, which the connection is expected to fail on.
    vars.ftp_port = free_tcp_port();
    w._set_vars(vars);
    w._test_ftp();
    pump_until_box(w, *prompts, 1);
    ASSERT_EQ(prompts->shown.size(), 2u);
    EXPECT_EQ(prompts->shown[1].kind, "error");
    ASSERT_TRUE(prompts->shown[1].text.startsWith("Falha ao conectar no FTP.\n"));
    // The reason is the rest of the box text after the fixed first line. The same reason must end
    // the log line.
    const QString reason = prompts->shown[1].text.mid(QString("Falha ao conectar no FTP.\n").size());
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(log_lines().mid(log_before), (QStringList{"Testando FTP...", "FTP falhou: " + reason}));
}

TEST_F(Dialogs, FtpTlsBoxFingerprintLineAndForget) {
    // A 64-character value of repeated 'c' used as the pinned fingerprint.
    const std::string pinned(64, 'c');
    auto& w = make_recorded_window();
    auto vars = w._vars;
    vars.ftp_tls = true;
    vars.ftp_tls_fingerprint = pinned;
    w._set_vars(vars);
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        // The dialog must be shown for isVisible() on its fingerprint row to mean anything.
        d.show();
        EXPECT_TRUE(d.chk_tls->isChecked());
        EXPECT_EQ(d.chk_tls->text(), "Usar TLS (FTPS explícito)");
        EXPECT_TRUE(d.row_fingerprint->isVisible());
        EXPECT_TRUE(d.lbl_fingerprint->text().endsWith(QString::fromStdString(pinned)));
        EXPECT_EQ(d.btn_forget->text(), "Esquecer");
        // "Esquecer" hides the row at once. The fingerprint is cleared only in the dialog's copy.
        d.btn_forget->click();
        EXPECT_FALSE(d.row_fingerprint->isVisible());
        EXPECT_EQ(w._vars.ftp_tls_fingerprint, pinned);  // only OK copies it back
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    EXPECT_TRUE(w._vars.ftp_tls);
    EXPECT_EQ(w._vars.ftp_tls_fingerprint, "");
    // find() returns a pointer that is null when the active profile is missing. The ASSERT guards
    // the reads that follow.
    const config::BackupConfig* saved = stored().profiles.find(stored().active_profile);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->ftp_tls);
    EXPECT_EQ(saved->ftp_tls_fingerprint, "");

    // Without a fingerprint there is no line; unticking TLS is copied back by OK.
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        d.show();
        EXPECT_FALSE(d.row_fingerprint->isVisible());
        d.chk_tls->setChecked(false);
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    EXPECT_FALSE(w._vars.ftp_tls);
}

// The server's retention is off until the user ticks its box; OK saves it with the profile.
TEST_F(Dialogs, FtpRetentionBoxIsSaved) {
    auto& w = make_recorded_window();
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        d.show();
        EXPECT_EQ(d.chk_retention->text(), "Aplicar a retenção também no servidor FTP");
        EXPECT_FALSE(d.chk_retention->isChecked());
        // click() toggles the box as a user would.
        d.chk_retention->click();
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    EXPECT_TRUE(w._vars.ftp_retention);
    const config::BackupConfig* saved = stored().profiles.find(stored().active_profile);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->ftp_retention);
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        // The reopened dialog reads the saved value. Cancelling it leaves that value as is.
        EXPECT_TRUE(d.chk_retention->isChecked());
        d.btn_cancel->click();
    });
    w._btn_ftp->click();
}

// A pinned certificate means TLS: unticking "Usar TLS" asks first; no keeps TLS and the pin, yes
// unticks it and forgets the pin. A state with a pin but without TLS opens with TLS ticked.
TEST_F(Dialogs, UntickingTlsWithAPinnedCertificateAsks) {
    const std::string pinned(64, 'e');
    auto& w = make_recorded_window();
    auto vars = w._vars;
    vars.ftp_tls = true;
    vars.ftp_tls_fingerprint = pinned;
    w._set_vars(vars);

    // Question answers are used in order: no to the first question, yes to the second.
    prompts->questions = {false, true};
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        d.show();
        d.chk_tls->click();
        // The count is 2: the FTP dialog plus the question about the pinned certificate.
        ASSERT_EQ(prompts->shown.size(), 2u);
        EXPECT_EQ(prompts->shown[1].kind, "question");
        EXPECT_TRUE(prompts->shown[1].text.contains(QString::fromStdString(pinned)));
        EXPECT_TRUE(prompts->shown[1].text.endsWith("Desmarcar TLS e esquecer o certificado?"));
        // After "no", the box is still ticked and the pin is still shown.
        EXPECT_TRUE(d.chk_tls->isChecked());
        EXPECT_TRUE(d.row_fingerprint->isVisible());

        d.chk_tls->click();
        // After "yes", the box is unticked and the row hidden. The count of 3 includes this second
        // question.
        EXPECT_EQ(prompts->shown.size(), 3u);
        EXPECT_FALSE(d.chk_tls->isChecked());
        EXPECT_FALSE(d.row_fingerprint->isVisible());
        // Ticked again, nothing is pinned any more and unticking asks nothing.
        d.chk_tls->click();
        d.chk_tls->click();
        // Still 3 boxes: with the pin forgotten, no question is asked.
        EXPECT_EQ(prompts->shown.size(), 3u);
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    EXPECT_EQ(prompts->unscripted, 0);
    EXPECT_FALSE(w._vars.ftp_tls);
    EXPECT_EQ(w._vars.ftp_tls_fingerprint, "");
    const config::BackupConfig* saved = stored().profiles.find(stored().active_profile);
    ASSERT_NE(saved, nullptr);
    EXPECT_FALSE(saved->ftp_tls);
    EXPECT_EQ(saved->ftp_tls_fingerprint, "");

    vars = w._vars;
    vars.ftp_tls = false;
    // A pin stored without TLS. The dialog opens with TLS ticked, and OK copies TLS on with the
    // pin kept.
    vars.ftp_tls_fingerprint = pinned;
    w._set_vars(vars);
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        EXPECT_TRUE(d.chk_tls->isChecked());
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    EXPECT_TRUE(w._vars.ftp_tls);
    EXPECT_EQ(w._vars.ftp_tls_fingerprint, pinned);
}

// A thread that cannot be started for the test is reported at once, in a box, and the window
// stays usable: nothing waits for a result that will never come.
TEST_F(Dialogs, TestarWhoseWorkerCannotStartSaysSo) {
    // The window is built directly so that its start_worker can be replaced by one that always
    // throws.
    window = std::make_unique<gui::BackupApp>(gui::BackupAppOptions{
        .app_dir = dir.path(),
        .prompts = prompts,
        .notify = [this](const QString& t, const QString& m) { toasts.emplace_back(t, m); },
        .start_worker = [](std::function<void()>) {
            // This is the error code std::thread throws when it cannot create a thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        },
    });
    auto& w = *window;
    auto vars = w._vars;
    vars.ftp_host = "127.0.0.1";
    vars.ftp_port = free_tcp_port();
    w._set_vars(vars);
    const int log_before = w.log_line_count();
    w._test_ftp();
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "FTP");
    // The text is streamed so that a failure shows the actual text.
    EXPECT_TRUE(prompts->shown[0].text.startsWith("Não foi possível iniciar o teste do FTP.\n"))
        << prompts->shown[0].text.toStdString();
    const QStringList lines = log_lines().mid(log_before);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "Testando FTP...");
    // The log also gets a failure line right after "Testando FTP...".
    EXPECT_TRUE(lines[1].startsWith("FTP falhou: não foi possível iniciar o teste"));
    // Nothing arrives later.
    w._drain_queue();
    // Still one box after draining, so no late result followed the failed start.
    EXPECT_EQ(prompts->shown.size(), 1u);
}

#ifndef _WIN32
// "Testar" against a server whose certificate does not verify: the box shows the certificate
// and, answered yes, puts its fingerprint into the open dialog and the window state; OK saves it.
// A certificate other than the pinned one asks twice, and no to the second keeps the pinned one.
TEST_F(Dialogs, TestarAsksToTrustACertificateAndTwiceForAChangedOne) {
    // The test is skipped, with the reason, when the TLS FTP server cannot be run.
    if (const std::string why = proftpd_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const TestCertificates certs = make_test_certificates(dir / "certs");
    // SSL_CERT_FILE points at the test CA for the guard's lifetime. The server's self-signed
    // certificate is still not verified by it.
    EnvGuard trust("SSL_CERT_FILE", certs.ca_file.string());
    const auto server = start_proftpd_tls(
        {.cert_file = certs.self_signed.cert_file, .key_file = certs.self_signed.key_file, .required = true});
    auto& w = make_recorded_window();
    const QString fp = QString::fromStdString(certs.self_signed.sha256);

    // One "yes", for trusting the unverified certificate.
    prompts->questions = {true};
    on_dialog<FtpSettingsDialog>(*prompts, [&](FtpSettingsDialog& d) {
        d.ent_host->setText("127.0.0.1");
        d.spn_port->set_value_text(QString::number(server->port()));
        d.ent_user->setText(QString::fromStdString(server->user()));
        d.ent_pass->setText(QString::fromStdString(server->password()));
        d.chk_tls->setChecked(true);
        d.show();
        d.btn_test->click();
        // The question comes from the worker's result while the dialog is still open. Pumping here
        // lets "yes" fill the fingerprint into this dialog before OK.
        pump_until_box(w, *prompts, 1);
        EXPECT_TRUE(d.row_fingerprint->isVisible());
        EXPECT_TRUE(d.lbl_fingerprint->text().endsWith(fp));
        d.btn_ok->click();
    });
    w._btn_ftp->click();
    ASSERT_EQ(prompts->shown.size(), 2u) << server->log();
    const auto& asked = prompts->shown[1];
    EXPECT_EQ(asked.kind, "question");
    EXPECT_TRUE(asked.text.startsWith("O certificado do servidor FTP não é confiável")) << asked.text.toStdString();
    // The box lists subject, issuer, validity and the certificate's SHA-256, each checked
    // separately.
    for (const QString& part : {QString("Assunto: "), QString("Emissor: "), QString("Válido de "), "SHA-256: " + fp})
        EXPECT_TRUE(asked.text.contains(part)) << part.toStdString();
    EXPECT_EQ(w._vars.ftp_tls_fingerprint, certs.self_signed.sha256);
    EXPECT_EQ(stored().profiles.find(stored().active_profile)->ftp_tls_fingerprint, certs.self_signed.sha256);

    // Now pinned, the test passes without a question.
    w._test_ftp();
    pump_until_box(w, *prompts, 2);
    ASSERT_EQ(prompts->shown.size(), 3u);
    EXPECT_EQ(prompts->shown[2].text, "Conexão FTP OK.");

    // Another certificate than the pinned one: yes to the first box, no to the second.
    auto vars = w._vars;
    // The pin is changed to another certificate's fingerprint. The server still presents the
    // self-signed one, so the two no longer match.
    vars.ftp_tls_fingerprint = certs.localhost.sha256;
    w._set_vars(vars);
    prompts->questions = {true, false};
    w._test_ftp();
    // This waits for the fifth box, which is the second question of the pair.
    pump_until_box(w, *prompts, 4);
    ASSERT_EQ(prompts->shown.size(), 5u);
    EXPECT_TRUE(prompts->shown[3].text.contains("o certificado do servidor FTP mudou"));
    EXPECT_TRUE(prompts->shown[3].text.contains("atacante no meio do caminho"));
    // The warning names the pinned fingerprint, here the localhost certificate's.
    EXPECT_TRUE(prompts->shown[3].text.contains(QString::fromStdString(certs.localhost.sha256)));
    EXPECT_TRUE(prompts->shown[4].text.startsWith("Tem certeza?"));
    // "No" to "Tem certeza?" keeps the old pin.
    EXPECT_EQ(w._vars.ftp_tls_fingerprint, certs.localhost.sha256);

    prompts->questions = {true, true};
    w._test_ftp();
    // "Yes" to both questions replaces the pin with the presented certificate's fingerprint.
    pump_until_box(w, *prompts, 6);
    ASSERT_EQ(prompts->shown.size(), 7u);
    EXPECT_EQ(w._vars.ftp_tls_fingerprint, certs.self_signed.sha256);
}
#endif

}  // namespace
}  // namespace tavorel::test
