/*
 * Checks the window's profile selector and settings saving: sort order, selecting, creating and
 * deleting profiles, saving, start-with-system, and a settings file that cannot be written. Each
 * test seeds `config.json` with `write_config`, builds a window from the settings fixture, drives
 * it through buttons or direct calls, and compares memory against `stored()`, which reads the file
 * back. Boxes and answers go through `prompts`. Start-with-system requests are recorded in
 * `autostart_calls`, except in the one test that uses `make_window` and a real startup folder.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "settings_fixture.h"

namespace tavorel::test {
namespace {

namespace fs = std::filesystem;
using Profiles = SettingsWindowTest;

// Returns the selector's texts in display order.
QStringList selector_items(const gui::BackupApp& w) {
    QStringList items;
    for (int i = 0; i < w._cmb_profile->count(); ++i) items << w._cmb_profile->itemText(i);
    return items;
}

// `setCurrentIndex` alone does not emit Qt's `activated`, which is emitted for user choices only,
// so the signal is emitted by hand to take the user's path. A failing `ASSERT_GE` returns only
// from this helper.
void choose(gui::BackupApp& w, const QString& name) {
    const int index = w._cmb_profile->findText(name);
    ASSERT_GE(index, 0) << name.toStdString();
    w._cmb_profile->setCurrentIndex(index);
    Q_EMIT w._cmb_profile->activated(index);
}

// Keys are compared in lower case by code point. "alfa" and "ALFA" tie and keep their stored
// order. "alfa2" follows "alfa". "Zulu" sorts as "zulu", after "zeta". 'á' (U+00E1) comes after
// every ASCII letter, so "Ávila" is last.
TEST_F(Profiles, SortedByLowerCaseCodePointsTiesInStoredOrder) {
    write_config(R"({"active_profile": "zeta", "profiles": {
        "beta": {}, "Ávila": {}, "zeta": {}, "alfa": {}, "ALFA": {}, "Alfa2": {}, "Zulu": {}}})");
    auto& w = make_recorded_window();
    EXPECT_EQ(selector_items(w), (QStringList{"alfa", "ALFA", "Alfa2", "beta", "zeta", "Zulu", "Ávila"}));
    EXPECT_EQ(w._cmb_profile->currentText(), "zeta");

    // No profile at all: "Padrão" with the defaults; an unknown active name: the first sorted name.
    const std::string file_before = read_file(dir / "config.json");
    // An empty profile set rebuilds "Padrão" with default values in memory, and the file stays
    // untouched.
    w._app_cfg.profiles = {};
    w._refresh_profiles();
    EXPECT_EQ(selector_items(w), QStringList{"Padrão"});
    EXPECT_EQ(w._active_profile, "Padrão");
    EXPECT_EQ(w._app_cfg.active_profile, "Padrão");
    EXPECT_EQ(w._app_cfg.profiles.at("Padrão"), config::default_app_config().profiles.at("Padrão"));
    EXPECT_EQ(read_file(dir / "config.json"), file_before);  // nothing written
}

TEST_F(Profiles, SelectingReloadsStoredValuesWritesAndLogs) {
    write_config(R"({"active_profile": "A", "profiles": {"A": {"source_dir": "/a"}, "B": {"source_dir": "/b"}}})");
    auto& w = make_recorded_window();
    w._ent_source->setText("/editado");
    const int before = w.log_line_count();

    // Choosing the already active profile still reloads its stored values, dropping "/editado". It
    // writes the selection and logs 12 lines, starting with the profile name and its source.
    choose(w, "A");  // the active one again: unsaved edits dropped
    EXPECT_EQ(w._vars.source, "/a");
    EXPECT_EQ(w._ent_source->text(), "/a");
    EXPECT_EQ(stored().active_profile, "A");
    QStringList added = log_lines().mid(before);
    ASSERT_EQ(added.size(), 12);
    EXPECT_EQ(added[0], "Perfil selecionado: A");
    EXPECT_EQ(added[1], "Origem: /a");

    // Switching must update the active name in the window and in the config, `_cfg`, `_vars`, the
    // entry field and the file. Selecting never touches start-with-system.
    choose(w, "B");
    EXPECT_EQ(w._active_profile, "B");
    EXPECT_EQ(w._app_cfg.active_profile, "B");
    EXPECT_EQ(w._cfg.source_dir, "/b");
    EXPECT_EQ(w._vars.profile, "B");
    EXPECT_EQ(w._ent_source->text(), "/b");
    EXPECT_EQ(stored().active_profile, "B");
    EXPECT_EQ(log_lines().mid(before + 12, 2), (QStringList{"Perfil selecionado: B", "Origem: /b"}));
    EXPECT_TRUE(autostart_calls.empty());
}

// Names are trimmed, and duplicates are compared case-sensitively, so "padrão" is new while
// "Padrão" gets the duplicate box. Blank, empty or cancelled answers (nullopt) do nothing and show
// no second box.
TEST_F(Profiles, NewProfileNames) {
    const struct {
        std::optional<QString> answer;
        std::string created;  // empty: nothing happens
        bool duplicate_box = false;
    } cases[] = {
        {"  Viagem  ", "Viagem"},
        {"padrão", "padrão"},  // differs from "Padrão" only in case
        {"Padrão", "", true},
        {"   ", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or("(cancelado)").toStdString());
        // Each case starts without a settings file and with fresh prompts, so the window begins
        // with only the default "Padrão".
        fs::remove(dir / "config.json");
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_recorded_window();
        w._ent_source->setText("/não salvo");
        const config::AppConfig app_before = w._app_cfg;
        const int log_before = w.log_line_count();
        prompts->texts.push_back(c.answer);
        w._btn_new_profile->click();

        ASSERT_FALSE(prompts->shown.empty());
        EXPECT_EQ(prompts->shown[0].title, "Novo perfil");
        EXPECT_EQ(prompts->shown[0].text, "Nome do perfil:");
        if (c.created.empty()) {
            EXPECT_EQ(w._app_cfg, app_before);
            EXPECT_EQ(w._active_profile, "Padrão");
            EXPECT_EQ(w.log_line_count(), log_before);
            EXPECT_FALSE(fs::exists(dir / "config.json"));
            if (c.duplicate_box) {
                ASSERT_EQ(prompts->shown.size(), 2u);
                EXPECT_EQ(prompts->shown[1].kind, "error");
                EXPECT_EQ(prompts->shown[1].title, "Perfil");
                EXPECT_EQ(prompts->shown[1].text, "Já existe um perfil com esse nome.");
            } else {
                EXPECT_EQ(prompts->shown.size(), 1u);
            }
            continue;
        }
        EXPECT_EQ(w._active_profile, c.created);
        EXPECT_EQ(w._cmb_profile->currentText(), QString::fromStdString(c.created));
        EXPECT_EQ(w._app_cfg.profiles.names(), (std::vector<std::string>{"Padrão", c.created}));
        // The new profile takes the window's current, unsaved values, and "Padrão" keeps its
        // stored empty source. `names()` lists it after "Padrão".
        EXPECT_EQ(w._app_cfg.profiles.at(c.created).source_dir, "/não salvo");  // the window's values
        EXPECT_EQ(w._app_cfg.profiles.at("Padrão").source_dir, "");           // the old one unchanged
        EXPECT_EQ(w._vars.source, "/não salvo");
        EXPECT_EQ(stored(), w._app_cfg);
        EXPECT_EQ(log_lines().mid(log_before), QStringList{QString::fromStdString("Perfil criado: " + c.created)});
    }
}

TEST_F(Profiles, DeletingPadraoIsRefused) {
    auto& w = make_recorded_window();
    w._btn_delete_profile->click();
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "information");
    EXPECT_EQ(prompts->shown[0].title, "Perfil");
    EXPECT_EQ(prompts->shown[0].text, "O perfil Padrão não pode ser excluído.");
    EXPECT_EQ(w._active_profile, "Padrão");
    EXPECT_FALSE(fs::exists(dir / "config.json"));
}

// A "no" changes nothing. After a "yes", the next active profile is "Zeta", the first left in
// stored order, even though the sorted selector shows "Padrão" first. The unsaved "/editado" is
// replaced by Zeta's stored "/z".
TEST_F(Profiles, DeletingMakesTheFirstInStoredOrderActive) {
    write_config(R"({"active_profile": "Meio", "profiles": {
        "Zeta": {"source_dir": "/z"}, "Meio": {"source_dir": "/m"}, "Padrão": {"source_dir": "/p"}}})");
    auto& w = make_recorded_window();
    prompts->questions = {false};
    w._btn_delete_profile->click();
    EXPECT_EQ(prompts->shown.back().title, "Excluir perfil");
    EXPECT_EQ(prompts->shown.back().text, "Excluir o perfil 'Meio'?");
    EXPECT_EQ(w._active_profile, "Meio");
    EXPECT_EQ(stored().profiles.size(), 3u);

    w._ent_source->setText("/editado");
    const int log_before = w.log_line_count();
    prompts->questions = {true};
    w._btn_delete_profile->click();
    EXPECT_EQ(w._active_profile, "Zeta");  // the selector lists "Padrão" first
    EXPECT_EQ(selector_items(w), (QStringList{"Padrão", "Zeta"}));
    EXPECT_EQ(w._cmb_profile->currentText(), "Zeta");
    EXPECT_EQ(w._vars.source, "/z");
    EXPECT_EQ(w._cfg.source_dir, "/z");
    EXPECT_EQ(stored(), w._app_cfg);
    EXPECT_EQ(stored().active_profile, "Zeta");
    EXPECT_EQ(log_lines().mid(log_before), QStringList{"Perfil excluído: Meio"});
}

// Removing the only profile leaves exactly the default config, in memory and in the file.
TEST_F(Profiles, DeletingTheLastProfileLeavesAFreshPadrao) {
    write_config(R"({"active_profile": "Solo", "profiles": {"Solo": {"source_dir": "/s", "zip": false}}})");
    auto& w = make_recorded_window();
    prompts->questions = {true};
    w._btn_delete_profile->click();
    EXPECT_EQ(w._active_profile, "Padrão");
    EXPECT_EQ(selector_items(w), QStringList{"Padrão"});
    EXPECT_EQ(w._app_cfg, config::default_app_config());
    EXPECT_EQ(stored(), config::default_app_config());
    EXPECT_EQ(w._vars.source, "");
    EXPECT_EQ(log_lines().back(), "Perfil excluído: Solo");
}

// With scheduling on and no source folder, saving is refused with a box. Nothing is written or
// logged, `_cfg` keeps `compress_zip` true, and the edited vars stay on screen. With scheduling
// off the same vars save: compression off is stored, start-with-system is requested with false,
// and 13 lines are logged. The start-with-system line comes first, then "Configuração salva.",
// then a summary whose sixth line gives the compression.
TEST_F(Profiles, SaveRefusedWhileSchedulingIsOnAndStoredOtherwise) {
    auto& w = make_recorded_window();
    auto vars = w._vars;
    vars.schedule_enabled = true;
    vars.zip = false;
    w._set_vars(vars);
    const int log_before = w.log_line_count();
    w._btn_save->click();
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "Configuração inválida");
    EXPECT_EQ(prompts->shown[0].text, "Selecione a pasta de origem.");
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    EXPECT_EQ(w.log_line_count(), log_before);
    EXPECT_TRUE(w._cfg.compress_zip);
    EXPECT_EQ(w._vars, vars);
    EXPECT_TRUE(autostart_calls.empty());

    vars.schedule_enabled = false;
    w._set_vars(vars);
    w._btn_save->click();
    EXPECT_EQ(prompts->shown.size(), 1u);
    EXPECT_FALSE(w._cfg.compress_zip);
    EXPECT_EQ(stored().profiles.at("Padrão"), w._cfg);
    EXPECT_EQ(stored().active_profile, "Padrão");
    EXPECT_EQ(autostart_calls, std::vector<bool>{false});
    const QStringList added = log_lines().mid(log_before);
    ASSERT_EQ(added.size(), 13);
    EXPECT_EQ(added[0], "Iniciar com o sistema: desativado.");
    EXPECT_EQ(added[1], "Configuração salva.");
    EXPECT_EQ(added[5], "Compactar: não • Timestamp: sim");
}

// The answer's first flag picks the registry line and the second picks the startup folder line.
// The optional text follows ": " on the failed folder line. When disabled there is a single
// "desativado." line. These lines always come just before "Configuração salva.".
TEST_F(Profiles, StartWithSystemLogLines) {
    const struct {
        bool autostart;
        platform::AutostartResult answer;
        QStringList lines;
    } cases[] = {
        {true,
         {true, true},
         {"Iniciar com o sistema: registro OK.", "Iniciar com o sistema: pasta Inicializar OK."}},
        {true,
         {false, false},
         {"Iniciar com o sistema: registro não aplicado.",
          "Iniciar com o sistema: pasta Inicializar não aplicada."}},
        {true,
         {true, false, "o caminho do programa tem uma quebra de linha."},
         {"Iniciar com o sistema: registro OK.",
          "Iniciar com o sistema: pasta Inicializar não aplicada: o caminho do programa tem uma "
          "quebra de linha."}},
        {false, {true, true}, {"Iniciar com o sistema: desativado."}},
    };
    for (const auto& c : cases) {
        autostart_calls.clear();
        autostart_answer = c.answer;
        auto& w = make_recorded_window();
        auto vars = w._vars;
        vars.autostart = c.autostart;
        w._set_vars(vars);
        const int log_before = w.log_line_count();
        w._save();
        EXPECT_EQ(autostart_calls, std::vector<bool>{c.autostart});
        EXPECT_EQ(log_lines().mid(log_before, c.lines.size() + 1), c.lines + QStringList{"Configuração salva."});
    }
}

// Uses a real window and points `XDG_CONFIG_HOME` at a temp folder. Here the registry part reports
// "não aplicado" while the folder part writes `autostart/tavorel.desktop`, and disabling removes
// that file. The old variable is restored, or unset if it was absent.
TEST_F(Profiles, SaveRegistersAndRemovesTheStartupEntry) {
    const TempDir xdg;
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", xdg.path().c_str());
    auto& w = make_window();
    auto vars = w._vars;
    vars.autostart = true;
    w._set_vars(vars);
    w._save();
    EXPECT_TRUE(fs::exists(xdg / "autostart" / "tavorel.desktop"));
    EXPECT_TRUE(log_lines().contains("Iniciar com o sistema: registro não aplicado."));
    EXPECT_TRUE(log_lines().contains("Iniciar com o sistema: pasta Inicializar OK."));
    vars.autostart = false;
    w._set_vars(vars);
    w._save();
    EXPECT_FALSE(fs::exists(xdg / "autostart" / "tavorel.desktop"));
    EXPECT_EQ(log_lines().filter("desativado.").size(), 1);
    if (old.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", old);
}

TEST_F(Profiles, SettingsFileThatCannotBeWrittenChangesNothing) {
    TAVOREL_REQUIRE_PERMISSIONS();
    const struct {
        const char* what;
        std::function<void(gui::BackupApp&, ScriptedPrompts&)> act;
    } ops[] = {
        {"selection", [](gui::BackupApp& w, ScriptedPrompts&) { choose(w, "Outro"); }},
        {"creation",
         [](gui::BackupApp& w, ScriptedPrompts& p) {
             p.texts.push_back("Novo");
             w._new_profile();
         }},
        {"deletion",
         [](gui::BackupApp& w, ScriptedPrompts& p) {
             p.questions.push_back(true);
             w._delete_profile();
         }},
        {"save", [](gui::BackupApp& w, ScriptedPrompts&) { w._save(); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.what);
        // Each operation starts from the same two profiles with "Ativo" active and a typed,
        // unsaved source.
        write_config(R"({"active_profile": "Ativo", "profiles": {"Ativo": {"source_dir": "/a"}, "Outro": {}}})");
        const std::string file_before = read_file(dir / "config.json");
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_recorded_window();
        w._ent_source->setText("/digitado");
        const config::AppConfig app_before = w._app_cfg;
        const config::BackupConfig cfg_before = w._cfg;
        const gui_logic::WindowVars vars_before = w._vars;
        const QString log_before = w._txt_log->toPlainText();
        {
            // The inner block limits `ro` to the operation, so the checks and the next case's
            // `write_config` run without it.
            const ReadOnlyFolder ro(dir.path());
            op.act(w, *prompts);
        }
        ASSERT_FALSE(prompts->shown.empty());
        EXPECT_EQ(prompts->shown.back().kind, "error");
        EXPECT_EQ(prompts->shown.back().title, "Erro");
        // The box names the settings path and a line break, followed by the system's reason.
        // In-memory config, active profile, `_cfg`, `_vars`, selector, log and file bytes must all
        // equal their values from before.
        EXPECT_TRUE(prompts->shown.back().text.startsWith(
            QString::fromStdString("Não foi possível salvar as configurações em " + (dir / "config.json").string() +
                                   ".\n")))
            << prompts->shown.back().text.toStdString();
        EXPECT_GT(prompts->shown.back().text.size(), 60);  // the system's reason follows
        EXPECT_EQ(w._app_cfg, app_before);
        EXPECT_EQ(w._active_profile, "Ativo");
        EXPECT_EQ(w._cfg, cfg_before);
        EXPECT_EQ(w._vars, vars_before);
        EXPECT_EQ(w._cmb_profile->currentText(), "Ativo");
        EXPECT_EQ(w._cmb_profile->count(), 2);
        EXPECT_EQ(w._txt_log->toPlainText(), log_before);
        EXPECT_TRUE(autostart_calls.empty());
        EXPECT_EQ(read_file(dir / "config.json"), file_before);
    }
}

}  // namespace
}  // namespace tavorel::test
