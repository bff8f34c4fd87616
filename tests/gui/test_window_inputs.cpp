#include <functional>
#include <string>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "backup_app/gui/settings_dialogs.h"
#include "settings_fixture.h"

namespace tavorel::test {
namespace {

using Inputs = SettingsWindowTest;

// Enter in a field of each settings dialog: the dialog closes as by "OK" and keeps what was typed.
struct EnterCase {
    QString title;
    QPushButton* gui::BackupApp::*opener;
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
        window.reset();
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_recorded_window();
        auto vars = w._vars;
        vars.schedule_type = "daily";  // the time field is on show
        w._set_vars(vars);

        prompts->dialogs.push_back([&c](QDialog& d) {
            d.show();  // Qt picks a default button when the dialog appears
            QLineEdit* field = c.field(d);
            field->setFocus();
            field->clear();
            QTest::keyClicks(field, c.typed);
            QTest::keyClick(field, Qt::Key_Return);
            return d.result();
        });
        (w.*c.opener)->click();
        ASSERT_EQ(prompts->shown.size(), 1u);
        EXPECT_EQ(prompts->shown[0].title, c.title);
        EXPECT_EQ(c.kept(w._vars), c.typed.toStdString());
        EXPECT_TRUE(log_lines().contains("Configuração salva."));
        EXPECT_FALSE(log_lines().contains("Testando FTP..."));
    }
}

}  // namespace
}  // namespace tavorel::test
