/*
 * Covers what the window does as it opens: its state without a settings file and loading the
 * active profile into the controls. It also covers tolerance of wrongly typed or unreadable stored
 * values, the sizing and centring rules, and the config snapshot the scheduler reads from another
 * thread. The last case is the warning when a schedule needs an unsaved password. Results are read
 * back from the log lines, the controls, and the prompts and toasts recorded by WindowTest.
 * Several tests rely on the opening log being exactly 12 lines: "Aplicativo aberto." followed by
 * the 11 summary lines.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QRegularExpression>
#include <QTimer>

#include <QApplication>

#include <atomic>
#include <optional>
#include <thread>

#include "backup_app/gui/segmented_bar.h"
#include "backup_app/gui_logic/summary.h"
#include "window_fixture.h"

namespace tavorel::test {
namespace {

using Start = WindowTest;

TEST_F(Start, FirstStartWithoutSettingsFile) {
    auto& w = make_window();
    EXPECT_EQ(w.windowTitle(), "Tavorel");
    // The opening line, then the summary of a default profile (its texts are checked on their own).
    QStringList expected = {"Aplicativo aberto."};
    // The expected log is the opening line followed by the summary of a default BackupConfig, 1 +
    // 11 = 12 lines; later tests index lines[1] onwards and skip mid(12) on this basis.
    for (const auto& line : gui_logic::config_summary_lines(config::BackupConfig{}))
        expected << QString::fromStdString(line);
    ASSERT_EQ(expected.size(), 12);
    EXPECT_EQ(log_lines(), expected);
    // Each raw line must start with a "[HH:MM:SS] " stamp followed by a non-space character.
    const QRegularExpression stamp(R"(^\[\d\d:\d\d:\d\d\] \S)");
    for (const QString& line : stamped_log_lines()) EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();

    EXPECT_EQ(w._cmb_profile->currentText(), "Padrão");
    EXPECT_EQ(w._active_profile, "Padrão");
    EXPECT_EQ(w._lbl_status->text(), "Pronto.");
    EXPECT_EQ(w._lbl_prog->text(), "0% • ETA --:--:--");
    EXPECT_EQ(w._lbl_next->text(), "Próximo: --");
    EXPECT_EQ(w._lbl_cpu_pct->text(), "--%");
    EXPECT_EQ(w._lbl_ram_pct->text(), "--%");
    EXPECT_EQ(w._progress->value(), 0);
    // Before any reading, every segment of all three bars is grey.
    for (auto* bar : {w._seg_progress, w._seg_cpu, w._seg_ram})
        for (const QColor& c : bar->fills()) EXPECT_EQ(c, gui::SegmentedBar::GREY);
    EXPECT_TRUE(w._chk_local->isChecked());
    EXPECT_FALSE(w._busy);
    // Timers armed: the pump at 150 ms, the readouts at 1000 ms.
    EXPECT_TRUE(w._pump_timer->isActive());
    EXPECT_EQ(w._pump_timer->interval(), 150);
    EXPECT_TRUE(w._stats_timer->isActive());
    EXPECT_EQ(w._stats_timer->interval(), 1000);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));  // nothing saved on start
}

TEST_F(Start, LoadsTheActiveProfileIntoTheControls) {
    write_config(R"({"active_profile": "Trabalho", "profiles": {
        "Padrão": {"source_dir": "/a"},
        "Trabalho": {"source_dir": "/home/ana/Trabalho", "destination_dir": "/mnt/b", "local_enabled": false,
                     "ftp_enabled": true, "ftp_host": "ftp.exemplo", "ftp_user": "",
                     "schedule_enabled": true, "schedule_type": "weekly", "weekly_days": [0, 4]}}})");
    auto& w = make_window();
    EXPECT_EQ(w._cmb_profile->currentText(), "Trabalho");
    EXPECT_EQ(w._ent_source->text(), "/home/ana/Trabalho");
    EXPECT_EQ(w._ent_dest->text(), "/mnt/b");
    EXPECT_FALSE(w._chk_local->isChecked());
    const QStringList lines = log_lines();
    ASSERT_GE(lines.size(), 12);
    EXPECT_EQ(lines[1], "Origem: /home/ana/Trabalho");
    EXPECT_EQ(lines[2], "Destino local: desativado");
    // The empty ftp_user is reported as anonymous, and the missing port and dir show as 21 and
    // "/".
    EXPECT_EQ(lines[3], "FTP: ftp.exemplo:21 usuário=anonymous dir=/");
    EXPECT_EQ(lines[10], "Agendamento: ativo (weekly)");
    EXPECT_EQ(w._cmb_profile->count(), 2);
}

TEST_F(Start, StoredValuesOfTheWrongTypeDoNotKeepTheWindowFromOpening) {
    // Every value here has the wrong JSON type. Each falls back without stopping the window: the
    // string port gives 21, the number source gives "(vazio)", the "sim" retention gives disabled,
    // and the string weekly_days gives an empty list.
    write_config(R"({"active_profile": "Padrão", "profiles": {"Padrão": {
        "ftp_enabled": true, "ftp_host": "h", "ftp_port": "vinte e um", "retention_enabled": "sim",
        "retention_keep_last": [5], "compress_zip": 1, "weekly_days": "seg", "source_dir": 42}}})");
    auto& w = make_window();
    const QStringList lines = log_lines();
    // The summary still has exactly 12 lines, so the bad values add no lines to the log while the
    // window is built.
    ASSERT_EQ(lines.size(), 12);
    EXPECT_EQ(lines[1], "Origem: (vazio)");
    EXPECT_EQ(lines[3], "FTP: h:21 usuário=anonymous dir=/");
    EXPECT_EQ(lines[4], "Compactar: sim • Timestamp: sim");
    EXPECT_EQ(lines[6], "Retenção: desativada");
    EXPECT_EQ(w._get_config_from_vars().weekly_days, std::vector<int>{});
}

TEST_F(Start, WindowSizeFollowsTheSizingRule) {
    auto& w = make_window();
    const QSize screen = w.screen()->size();
    const QSize req = w.sizeHint();
    // Width is the size hint raised to at least 520, then capped at the screen width minus 80,
    // with the cap never below 360. For example, a 480 hint on a 1920 screen gives 520, and any
    // hint on a 400 screen gives 360. Height follows the same rule with 120 instead of 80.
    EXPECT_EQ(w.width(), std::min(std::max(req.width(), 520), std::max(screen.width() - 80, 360)));
    EXPECT_EQ(w.height(), std::min(std::max(req.height(), 520), std::max(screen.height() - 120, 360)));
    // The minimum size is 420 in each direction, unless the window itself is smaller.
    EXPECT_EQ(w.minimumSize(), QSize(std::min(420, w.width()), std::min(420, w.height())));
}

TEST_F(Start, CenterModalPutsADialogLargerThanTheScreenAtTheOrigin) {
    auto& w = make_window();
    QWidget big(&w, Qt::Dialog);
    big.setMinimumSize(w.screen()->size() + QSize(200, 200));
    // A dialog larger than the screen is placed at the origin rather than at a negative position.
    w._center_modal(&big);
    EXPECT_EQ(big.pos(), QPoint(0, 0));

    QWidget small(&w, Qt::Dialog);
    small.setFixedSize(200, 100);
    w._center_modal(&small);
    const QSize screen = w.screen()->size();
    // A 200×100 dialog on a 1920×1080 screen lands at ((1920-200)/2, (1080-100)/2) = (860, 490).
    EXPECT_EQ(small.pos(), QPoint((screen.width() - 200) / 2, (screen.height() - 100) / 2));
}

TEST_F(Start, SchedulerSnapshotFollowsUnsavedEditsFromAnotherThread) {
    auto& w = make_window();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, inconsistent{0};
    // The scheduler side polls the snapshot while the main thread edits the field. Any non-empty
    // source it reads must start with "/pasta", because rfind with position 0 tests for a prefix.
    std::thread scheduler_side([&] {
        while (!stop) {
            const auto cfg = w._scheduler_get_config();
            if (!cfg.source_dir.empty() && cfg.source_dir.rfind("/pasta", 0) != 0) ++inconsistent;
            ++reads;
        }
    });
    for (int i = 0; i < 500; ++i) w._ent_source->setText(QString("/pasta%1").arg(i));
    while (reads < 10) std::this_thread::yield();
    stop = true;
    scheduler_side.join();
    EXPECT_EQ(inconsistent, 0);
    // The snapshot follows the unsaved edit; no save is made.
    EXPECT_EQ(w._scheduler_get_config().source_dir, "/pasta499");
    EXPECT_EQ(w._vars.source, "/pasta499");
}

TEST_F(Start, EncryptionPasswordSurvivesLoadingAProfile) {
    auto& w = make_window();
    auto vars = w._vars;
    vars.encrypt_password = "segredo";
    w._set_vars(vars);
    // Reloading the profile leaves the password as it was set, and the summary lines never contain
    // it.
    w._load_vars_from_config();
    EXPECT_EQ(w._vars.encrypt_password, "segredo");
    for (const QString& line : log_lines()) EXPECT_FALSE(line.contains("segredo"));
}

TEST_F(Start, SettingsReadOnlyInPartAreWarnedOfAndKeptAtTheNextSave) {
    const std::string broken =
        R"({"active_profile": "Casa", "profiles": {"Casa": {"source_dir": "/c"}})";
    const struct {
        const char* what;
        std::optional<std::string> file;  // absent: no settings file
        bool warned;
    } cases[] = {
        {"no file", std::nullopt, false},
        {"complete", R"({"active_profile": "Casa", "profiles": {"Casa": {"source_dir": "/c"}}})",
         false},
        {"does not parse", broken, true},
        {"a misspelt field",
         R"({"active_profile": "Casa", "profiles": {"Casa": {"sourse_dir": "/c"}}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied between cases, so copies left by an earlier save don't count
        // towards the single kept copy.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        if (c.file)
            write_config(*c.file);
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_window();
        // The warning is deferred until the event loop runs, so it is not shown while the window
        // is still being built.
        EXPECT_TRUE(prompts->shown.empty()) << "once the event loop runs, over the window";
        QApplication::processEvents();
        if (!c.warned) {
            EXPECT_TRUE(prompts->shown.empty());
            continue;
        }
        ASSERT_EQ(prompts->shown.size(), 1u);
        EXPECT_EQ(prompts->shown[0].kind, "warning");
        EXPECT_EQ(prompts->shown[0].title, "Configurações");
        EXPECT_EQ(prompts->shown[0].text,
                  "Não foi possível ler o config.json por completo; o que não pôde ser lido voltou "
                  "ao padrão.\n"
                  "No próximo salvamento, o arquivo atual será mantido como cópia "
                  "(config.json.ilegivel-…).");

        // The save keeps the unreadable file as a single copy whose name starts with
        // "config.json.ilegivel-" and whose contents are the original bytes. It then writes a new
        // config.json.
        w._save();
        std::vector<std::string> kept;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("config.json.ilegivel-"))
                kept.push_back(e.path().string());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), *c.file);
        EXPECT_NE(read_file(dir / "config.json"), *c.file);
    }
}

TEST_F(Start, AScheduleThatNeedsThePasswordSaysSoInTheLogAndANotification) {
    const struct {
        const char* what;
        const char* profile;
        bool warned;
    } cases[] = {
        {"daily, encrypted",
         R"("schedule_enabled": true, "schedule_type": "daily", "encrypt_enabled": true)", true},
        {"interval, encrypted",
         R"("schedule_enabled": true, "schedule_type": "interval", "encrypt_enabled": true)", true},
        {"scheduling off",
         R"("schedule_enabled": false, "schedule_type": "daily", "encrypt_enabled": true)", false},
        {"manual kind",
         R"("schedule_enabled": true, "schedule_type": "manual", "encrypt_enabled": true)", false},
        {"not encrypted",
         R"("schedule_enabled": true, "schedule_type": "daily", "encrypt_enabled": false)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's members are spliced inside the braces of the single "Padrão" profile.
        write_config(std::string(R"({"active_profile": "Padrão", "profiles": {"Padrão": {)") +
                     c.profile + "}}}");
        // The toasts are cleared because the fixture, and so its recorded toasts, lasts across all
        // loop iterations.
        toasts.clear();
        auto& w = make_window();
        w._scheduler.reset();
        // Lines after the 12 opening ones. The warning appears only when scheduling is on, the
        // kind is not manual and encryption is on.
        const QStringList after_summary = log_lines().mid(12);
        if (!c.warned) {
            EXPECT_TRUE(after_summary.isEmpty());
            EXPECT_TRUE(toasts.empty());
            continue;
        }
        EXPECT_EQ(after_summary,
                  QStringList{"Agendamento: a criptografia está ativada, mas a senha não fica "
                              "salva. Informe-a em "
                              "\"Configurar Backup\" para que o backup agendado seja executado."});
        EXPECT_EQ(toasts, (std::vector<std::pair<QString, QString>>{
                              {"Backup agendado sem senha",
                               "Informe a senha da criptografia em \"Configurar Backup\"."}}));
        // The notice goes to the log and a notification; no modal prompt is shown.
        EXPECT_TRUE(prompts->shown.empty());
    }
}

}  // namespace
}  // namespace tavorel::test
