/*
 * Drives the main window's settings dialogs and its profile selector with simulated keys and wheel
 * turns, using the SettingsWindowTest fixture. Each dialog case resets the window and installs
 * fresh ScriptedPrompts. It then queues a callback that plays the user's part once the dialog is
 * shown, clicks the opening button, and checks the window vars and the log. The profile test
 * rebuilds the window from the same stored JSON before each passing input, so no case sees state
 * left by another. It then checks that only the arrow keys switch and save the active profile.
 */
#include <functional>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include "backup_app/gui/settings_dialogs.h"
#include "settings_fixture.h"

namespace tavorel::test {
namespace {

using Inputs = SettingsWindowTest;

// Enter in a field of each settings dialog: the dialog closes as by "OK" and keeps what was typed.
struct EnterCase {
    QString title;
    // Pointer to the BackupApp member holding the button that opens this case's dialog; it is
    // applied to the window with w.*c.opener when the button is clicked.
    QPushButton* gui::BackupApp::*opener;
    // Downcasts the QDialog handed to the scripted callback; a dynamic_cast to a reference throws
    // std::bad_cast if a different dialog type is shown.
    std::function<QLineEdit*(QDialog&)> field;
    QString typed;
    std::function<std::string(const gui_logic::WindowVars&)> kept;
};

TEST_F(Inputs, EnterInAFieldOfEachDialogKeepsTheTypedValue) {
    const EnterCase cases[] = {
        {"Configurar Backup", &gui::BackupApp::_btn_backup,
         [](QDialog& d) { return dynamic_cast<gui::BackupSettingsDialog&>(d).ent_password; },
         "segredo", [](const gui_logic::WindowVars& v) { return v.encrypt_password; }},
        {"Configurar Agendamento", &gui::BackupApp::_btn_sched,
         [](QDialog& d) { return dynamic_cast<gui::ScheduleSettingsDialog&>(d).ent_time; }, "07:45",
         [](const gui_logic::WindowVars& v) { return v.time; }},
        {"Configurar FTP", &gui::BackupApp::_btn_ftp,
         [](QDialog& d) { return dynamic_cast<gui::FtpSettingsDialog&>(d).ent_host; },
         "ftp.exemplo", [](const gui_logic::WindowVars& v) { return v.ftp_host; }},
    };
    for (const EnterCase& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // The window is reset before new prompts are made, so each case starts with an empty shown
        // list; the assertion below expects exactly one dialog.
        window.reset();
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_recorded_window();
        auto vars = w._vars;
        vars.schedule_type = "daily";  // the time field is on show
        w._set_vars(vars);

        // The callback captures c by reference, so it must run during this loop iteration; the
        // checks right after the click rely on it having run.
        prompts->dialogs.push_back([&c](QDialog& d) {
            d.show();  // Qt picks a default button when the dialog appears
            QLineEdit* field = c.field(d);
            field->setFocus();
            // Clearing first makes the typed text replace whatever the dialog loaded from the
            // vars, so the kept value must equal c.typed exactly.
            field->clear();
            QTest::keyClicks(field, c.typed);
            QTest::keyClick(field, Qt::Key_Return);
            // After Enter the dialog's result is handed back as the prompt's outcome, which the
            // window treats like an OK or a cancel.
            return d.result();
        });
        (w.*c.opener)->click();
        ASSERT_EQ(prompts->shown.size(), 1u);
        EXPECT_EQ(prompts->shown[0].title, c.title);
        EXPECT_EQ(c.kept(w._vars), c.typed.toStdString());
        EXPECT_TRUE(log_lines().contains("Configuração salva."));
        // The missing FTP test line shows that Return went to the accepting button and not to the
        // FTP dialog's test button.
        EXPECT_FALSE(log_lines().contains("Testando FTP..."));
    }
}

// Passing over the profile selector changes nothing: not a wheel turned over it, not a letter typed
// while it has focus. The arrow keys still choose, as picking from the open list does.
TEST_F(Inputs, ProfileChangesOnlyByADeliberateChoice) {
    // This text is compared byte for byte with config.json after each passing input, so any write
    // caused by the wheel or the letter fails the test.
    const std::string stored_text =
        R"({"active_profile": "Alfa", "profiles": {"Alfa": {"source_dir": "/a"}, "Beta": {"source_dir": "/b"}}})";
    auto open_window = [&] {
        window.reset();
        write_config(stored_text);
        auto& w = make_recorded_window();
        // Focus is on the selector so the letter key reaches it, and the source field is edited so
        // a profile reload would show up as a changed field.
        w._cmb_profile->setFocus();
        w._ent_source->setText("/editado");
        return &w;
    };

    const std::pair<const char*, std::function<void(QComboBox*)>> passing[] = {
        {"wheel",
         [](QComboBox* selector) {
             const QPointF at(5, 5);
             // A vertical angle delta of -120 is one downward wheel notch in Qt's units of eighths
             // of a degree.
             QWheelEvent wheel(at, selector->mapToGlobal(at), QPoint(), QPoint(0, -120),
                               Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(selector, &wheel);
         }},
        {"letter", [](QComboBox* selector) { QTest::keyClick(selector, Qt::Key_B); }},
    };
    for (const auto& [name, pass] : passing) {
        SCOPED_TRACE(name);
        gui::BackupApp& w = *open_window();
        pass(w._cmb_profile);
        EXPECT_EQ(w._cmb_profile->currentText(), "Alfa");
        EXPECT_EQ(w._active_profile, "Alfa");
        EXPECT_EQ(w._ent_source->text(), "/editado");
        EXPECT_EQ(read_file(dir / "config.json"), stored_text);
    }

    gui::BackupApp& w = *open_window();
    // Down moves from "Alfa" to "Beta", which reloads the controls from Beta's stored profile. The
    // unsaved "/editado" becomes "/b", and the new active profile is written at once.
    QTest::keyClick(w._cmb_profile, Qt::Key_Down);
    EXPECT_EQ(w._cmb_profile->currentText(), "Beta");
    EXPECT_EQ(w._active_profile, "Beta");
    EXPECT_EQ(w._ent_source->text(), "/b");
    EXPECT_EQ(stored().active_profile, "Beta");
    QTest::keyClick(w._cmb_profile, Qt::Key_Up);
    EXPECT_EQ(w._active_profile, "Alfa");
    EXPECT_EQ(stored().active_profile, "Alfa");
}

}  // namespace
}  // namespace tavorel::test
