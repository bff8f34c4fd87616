/*
 * Checks the window's layout and looks: settings-button colours for edge-case profile values, the
 * folder pickers fed by scripted prompts, and control texts and fixed sizes. It also checks how
 * controls stretch when the window grows, accessible names and values, and the tab order. Each
 * test builds a window through WindowTest::make_window, writing config.json first where a stored
 * profile matters.
 */
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "backup_app/gui/segmented_bar.h"
#include "window_fixture.h"

namespace tavorel::test {
namespace {

using Layout = WindowTest;
using gui::ButtonColors;

// Warning colours in ButtonColors field order: background, text, pressed background, pressed text.
// The defaults further down are built in the same order.
const ButtonColors RED{QColor("#cc0000"), QColor("white"), QColor("#aa0000"), QColor("white")};

TEST_F(Layout, SettingsButtonColoursForTheEdgeCases) {
    const struct {
        const char* what;
        const char* profile;  // members of the one stored profile
        bool backup, ftp, sched;
    } cases[] = {
        {"all defaults", "", false, false, false},
        {"keep_last 5 with retention off", R"("retention_keep_last": 5)", true, false, false},
        {"ftp on, blank host", R"("ftp_enabled": true, "ftp_host": "   ")", false, false, false},
        {"ftp on with host", R"("ftp_enabled": true, "ftp_host": "ftp.x")", false, true, false},
        {"schedule on, manual", R"("schedule_enabled": true, "schedule_type": "manual")", false, false, false},
        {"schedule on, daily", R"("schedule_enabled": true, "schedule_type": "daily")", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's members are spliced inside the braces of the single "Padrão" profile; an
        // empty string leaves it as {}, so every setting takes its default.
        write_config(std::string(R"({"active_profile": "Padrão", "profiles": {"Padrão": {)") + c.profile + "}}}");
        auto& w = make_window();
        // The default colours are optionals; they are asserted present before the four
        // dereferences below.
        ASSERT_TRUE(w._btn_default_bg.has_value());
        const ButtonColors defaults{*w._btn_default_bg, *w._btn_default_fg, *w._btn_default_active_bg,
                                    *w._btn_default_active_fg};
        // Makes sure the default and warning backgrounds differ, so the equality checks can tell
        // them apart.
        EXPECT_NE(defaults.bg, RED.bg);
        EXPECT_EQ(w.button_colors(w._btn_backup), c.backup ? RED : defaults);
        EXPECT_EQ(w.button_colors(w._btn_ftp), c.ftp ? RED : defaults);
        EXPECT_EQ(w.button_colors(w._btn_sched), c.sched ? RED : defaults);
    }
}

TEST_F(Layout, UntickingLocalChangesNoColourUntilTheNextRecompute) {
    auto& w = make_window();
    const ButtonColors defaults = w.button_colors(w._btn_backup);
    // Unticking updates the vars and the derived config at once, but the button colour stays as it
    // was until _update_config_buttons runs.
    w._chk_local->setChecked(false);
    EXPECT_FALSE(w._vars.dest_local);
    EXPECT_FALSE(w._get_config_from_vars().local_enabled);
    EXPECT_EQ(w.button_colors(w._btn_backup), defaults);
    w._update_config_buttons();  // what a save does at its end
    EXPECT_EQ(w.button_colors(w._btn_backup), RED);
    // The unticked state was never saved, so reloading restores the stored tick and with it the
    // default colours.
    w._load_vars_from_config();  // back to the stored profile: the remembered defaults again
    EXPECT_TRUE(w._chk_local->isChecked());
    EXPECT_EQ(w.button_colors(w._btn_backup), defaults);
}

TEST_F(Layout, FolderPickers) {
    auto& w = make_window();
    w._ent_source->setText("/antes");
    // The folders queue is consumed in order: the first source pick, then a cancel (nullopt) that
    // leaves the field unchanged, then the destination.
    prompts->folders = {QString("/home/ana/Documentos"), std::nullopt, QString("/mnt/backup")};
    w._browse_source();
    EXPECT_EQ(w._ent_source->text(), "/home/ana/Documentos");
    EXPECT_EQ(w._vars.source, "/home/ana/Documentos");
    w._browse_source();  // cancelled
    EXPECT_EQ(w._ent_source->text(), "/home/ana/Documentos");
    w._btn_browse_dest->click();
    EXPECT_EQ(w._vars.dest, "/mnt/backup");
    // The cancelled picker still counts as shown, so there are three entries, and index 1 is the
    // cancelled source picker.
    ASSERT_EQ(prompts->shown.size(), 3u);
    EXPECT_EQ(prompts->shown[0].title, "Selecione a pasta de origem");
    EXPECT_EQ(prompts->shown[2].title, "Selecione a pasta de destino");
    EXPECT_EQ(prompts->unscripted, 0);
    // Picking folders only edits the vars; nothing is written until a save.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(Layout, ControlsTextsAndSizes) {
    auto& w = make_window();
    for (auto [btn, text] : std::initializer_list<std::pair<QPushButton*, const char*>>{
             {w._btn_new_profile, "Novo"}, {w._btn_delete_profile, "Excluir"}, {w._btn_browse_source, "Procurar"},
             {w._btn_backup, "Backup"}, {w._btn_ftp, "FTP"}, {w._btn_sched, "Agendamento"}, {w._btn_save, "Salvar"},
             {w._btn_run, "Executar agora"}, {w._btn_cancel, "Cancelar"}, {w._btn_export_log, "Exportar log"},
             {w._btn_history, "Histórico"}, {w._btn_restore, "Restaurar"}})
        EXPECT_EQ(btn->text(), text);
    EXPECT_EQ(w._chk_local->text(), "Local");
    EXPECT_FALSE(w._cmb_profile->isEditable());
    // Sizes are in pixels; the same fixed sizes are checked again after the resize below.
    EXPECT_EQ(w._seg_progress->size(), QSize(300, 16));
    EXPECT_EQ(w._seg_cpu->size(), QSize(200, 14));
    EXPECT_EQ(w._seg_ram->size(), QSize(200, 14));
    EXPECT_EQ(w._progress->minimum(), 0);
    EXPECT_EQ(w._progress->maximum(), 100);
    EXPECT_TRUE(w._txt_log->isReadOnly());
}

TEST_F(Layout, WideningAndHeighteningTheWindow) {
    auto& w = make_window();
    w.show();
    // Baseline geometry; the window then grows by 300 px in width and 200 px in height.
    w.resize(700, 560);
    QApplication::processEvents();
    const int field = w._ent_source->width(), bar = w._progress->width(), log = w._txt_log->width();
    const int log_h = w._txt_log->height(), novo_x = w._btn_new_profile->mapTo(&w, QPoint()).x();
    const int status_right = w._lbl_status->mapTo(&w, QPoint(w._lbl_status->width(), 0)).x();
    const int seg_y = w._seg_progress->mapTo(&w, QPoint()).y();

    w.resize(1000, 760);
    QApplication::processEvents();
    // Each stretching control takes the whole 300 px extra width, and the "Novo" button and the
    // status label's right edge move right by the same 300 px.
    EXPECT_EQ(w._ent_source->width() - field, 300);
    EXPECT_EQ(w._progress->width() - bar, 300);
    EXPECT_EQ(w._txt_log->width() - log, 300);
    EXPECT_EQ(w._btn_new_profile->mapTo(&w, QPoint()).x() - novo_x, 300);
    EXPECT_EQ(w._lbl_status->mapTo(&w, QPoint(w._lbl_status->width(), 0)).x() - status_right, 300);
    EXPECT_EQ(w._seg_progress->size(), QSize(300, 16));
    EXPECT_EQ(w._seg_cpu->size(), QSize(200, 14));
    EXPECT_EQ(w._txt_log->height(), log_h);  // the log keeps its 5 lines
    // The extra height opens around the progress area, half above it.
    EXPECT_EQ(w._seg_progress->mapTo(&w, QPoint()).y() - seg_y, 100);
}

TEST_F(Layout, EveryControlHasAnAccessibleNameAndTabOrderFollowsTheLayout) {
    auto& w = make_window();
    w.show();
    QApplication::processEvents();
    const struct {
        QWidget* widget;
        const char* name;
    } named[] = {
        {w._btn_new_profile, "Novo"},       {w._ent_source, "Origem"},
        {w._btn_browse_source, "Procurar"}, {w._ent_dest, "Destino"},       {w._chk_local, "Local"},
        {w._btn_backup, "Backup"},        {w._btn_run, "Executar agora"},   {w._txt_log, "Log de atividades"},
        {w._seg_progress, "Progresso"},   {w._progress, "Progresso do backup"}, {w._seg_cpu, "CPU"},
        {w._seg_ram, "RAM"},              {w._lbl_status, "Pronto."},       {w._lbl_prog, "0% • ETA --:--:--"},
        {w._lbl_cpu_pct, "--%"},          {w._lbl_next, "Próximo: --"},
    };
    // For labels the accessible name is their current text, such as "Pronto." or "--%".
    for (const auto& n : named) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(n.widget);
        ASSERT_NE(a, nullptr) << n.name;
        EXPECT_EQ(a->text(QAccessible::Name), n.name);
    }

    // A drop-down list reads out its current entry; its name for the user is its label's.
    EXPECT_EQ(w._cmb_profile->accessibleName(), "Perfil");
    QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(w._cmb_profile);
    bool labelled = false;
    // relations() returns pairs of interface and relation; any label interface named "Perfil:"
    // counts.
    for (const auto& [other, relation] : combo->relations(QAccessible::Label))
        labelled = labelled || other->text(QAccessible::Name) == "Perfil:";
    EXPECT_TRUE(labelled);

    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w._seg_cpu);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    // Before the first reading the CPU bar reports no value. After show_stats with 37.4 it reports
    // 37.4 as its value and "37%" as its text.
    EXPECT_FALSE(bar->valueInterface()->currentValue().isValid());
    w.show_stats({37.4, std::nullopt});
    EXPECT_DOUBLE_EQ(bar->valueInterface()->currentValue().toDouble(), 37.4);
    EXPECT_EQ(bar->text(QAccessible::Value), "37%");

    const std::vector<QWidget*> order = {w._cmb_profile, w._btn_new_profile, w._btn_delete_profile, w._ent_source,
                                         w._btn_browse_source, w._ent_dest, w._btn_browse_dest, w._chk_local,
                                         w._btn_backup, w._btn_ftp, w._btn_sched, w._btn_save, w._btn_run,
                                         w._btn_cancel, w._btn_export_log, w._btn_history, w._btn_restore,
                                         w._txt_log};
    // Each step walks the focus chain from the previous control, skipping widgets that don't take
    // tab focus, such as labels and bars, and expects the first tab stop to be the next listed
    // control.
    for (std::size_t i = 1; i < order.size(); ++i) {
        QWidget* next = order[i - 1]->nextInFocusChain();
        while (next != order[i] && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i]) << "after " << i - 1;
    }
}

}  // namespace
}  // namespace tavorel::test
