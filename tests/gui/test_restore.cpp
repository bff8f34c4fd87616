// "Restaurar": the dialog, the restore on the worker with the backup job's progress and
// "Cancelar", its end in the log, a notification or the "Erro" box, and no history record.
#include <filesystem>
#include <map>
#include <utility>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QCoreApplication>
#include <QTest>
#include <QTreeWidget>

#include "backup_app/gui/restore_dialog.h"
#include "job_window.h"
#include "support/ftp_servers.h"

namespace fs = std::filesystem;

namespace tavorel::test {
namespace {

// Converts the path to a QString through its narrow string form, so it compares equal to the
// window's labels and dialog fields.
QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

class Restore : public JobWindowTest {
  protected:
    // Workers run on the test's thread when started (they only post), or wait in `pending` while
    // `defer` is set.
    void SetUp() override {
        JobWindowTest::SetUp();
        // Counts every start so a refused button can be shown to start no worker; with defer set,
        // the work waits in pending until the test calls it.
        start_worker = [this](std::function<void()> work) {
            ++workers;
            if (defer)
                pending = std::move(work);
            else
                work();
        };
    }

    // One backup through "Executar agora"; its output.
    fs::path run_backup() {
        window->_btn_run->click();
        EXPECT_TRUE(wait_idle());
        // The last new log line carries the output path after the fixed prefix, which is cut off
        // by its own length.
        const QString last = new_log_lines().back();
        EXPECT_TRUE(last.startsWith("Backup concluído: ")) << last.toStdString();
        return last.mid(QStringLiteral("Backup concluído: ").size()).toStdString();
    }

    // The next restore dialog: `fill` chooses, then "Restaurar" is pressed.
    void answer_dialog(std::function<void(gui::RestoreDialog&)> fill) {
        // Queued for the next dialog the window shows. After fill, OK is clicked and the dialog's
        // result is returned, so the window receives whatever result the dialog holds after that
        // click.
        prompts->dialogs.push_back([fill = std::move(fill)](QDialog& d) {
            auto& dialog = dynamic_cast<gui::RestoreDialog&>(d);
            fill(dialog);
            dialog.btn_ok->click();
            return dialog.result();
        });
    }

    std::string history_text() const {
        // Empty when no history file exists yet, so a before/after comparison also holds when
        // nothing was recorded.
        return fs::exists(dir / "history.jsonl") ? read_file(dir / "history.jsonl") : std::string();
    }

    bool defer = false;
    int workers = 0;
    // Holds the deferred work of the last worker start made while defer is set; each start
    // overwrites it.
    std::function<void()> pending;
};

TEST_F(Restore, AFolderBackupComesBackByteForByte) {
    auto& w = make_job_window(12);
    // With zip off the backup is a folder, so the restore picks it with the folder button.
    set_vars([](auto& v) { v.zip = false; });
    const fs::path backup = run_backup();
    const std::string history_before = history_text();
    const fs::path target = data / "restaurado";
    fs::create_directories(target);
    prompts->shown.clear();
    // Scripted folder answers are used in order: the backup chooser takes the first and the
    // destination chooser the second.
    prompts->folders = {q(backup), q(target)};
    answer_dialog([](gui::RestoreDialog& d) {
        d.btn_ok->click();  // nothing chosen: a box, and the dialog stays
        EXPECT_EQ(d.result(), QDialog::Rejected);
        d.btn_folder->click();
        d.btn_destination->click();
        // This folder backup is not encrypted, so the password row stays hidden.
        EXPECT_FALSE(d.password_row_shown());
        EXPECT_TRUE(d.ent_password->isHidden());
    });

    w._handle_progress({});  // the backup's own 100% is not the restore's
    w._btn_restore->click();
    // busy and the status are already set at the click, before the pump delivers the job's end.
    EXPECT_TRUE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Restauração em andamento...");
    ASSERT_TRUE(wait_idle());

    // The restored tree must match the source tree as files_below lists them.
    EXPECT_EQ(files_below(target), files_below(data / "origem"));
    const QString summary = "Restaurado(s) 12 arquivo(s) em " + q(target) + ".";
    EXPECT_EQ(new_log_lines().back(), summary);
    EXPECT_TRUE(new_log_lines().contains("Restaurando " + q(backup) + " em " + q(target) + "..."));
    EXPECT_EQ(toasts.back(), std::make_pair(QString("Restauração concluída"), summary));
    EXPECT_EQ(w._lbl_status->text(), "Restauração concluída.");
    EXPECT_EQ(w._progress->value(), 100);
    // Four prompts in order: the dialog, the box for the empty OK, and the two folder choosers.
    ASSERT_EQ(prompts->shown.size(), 4u);
    EXPECT_EQ(prompts->shown[0].kind, "dialog");
    EXPECT_EQ(prompts->shown[0].title, "Restaurar backup");
    EXPECT_EQ(prompts->shown[1].kind, "error");
    EXPECT_EQ(prompts->shown[1].text,
              "Escolha o backup a restaurar: um arquivo .zip ou uma pasta de backup.");
    EXPECT_EQ(prompts->shown[2].kind, "folder");  // opens at the local destination
    EXPECT_EQ(prompts->shown[2].text, q(data / "destino"));
    EXPECT_EQ(prompts->shown[3].kind, "folder");
    EXPECT_EQ(prompts->unscripted, 0);
    // A restore adds nothing to history.jsonl.
    EXPECT_EQ(history_text(), history_before);
}

TEST_F(Restore, AnEncryptedIncrementalChainComesBackByteForByte) {
    auto& w = make_job_window(6);
    set_vars([](auto& v) {
        v.incremental = true;
        v.encrypt = true;
        v.encrypt_password = "segredo";
    });
    run_backup();
    // After the first, full backup, one file changes and one is added, so the second run writes an
    // incremental archive that depends on the first.
    write_file(data / "origem" / "d1" / "f1.txt", "mudou depois do completo");
    write_file(data / "origem" / "nova" / "n.txt", "arquivo novo");
    const fs::path second = run_backup();
    const std::string history_before = history_text();
    const fs::path target = data / "vazia";
    fs::create_directories(target);
    prompts->shown.clear();
    // The file chooser answers with the second, incremental archive, and the folder chooser with
    // the empty target.
    prompts->open_files = {q(second)};
    prompts->folders = {q(target)};
    answer_dialog([](gui::RestoreDialog& d) {
        d.btn_zip->click();
        EXPECT_TRUE(d.password_row_shown());
        EXPECT_FALSE(d.ent_password->isHidden());
        EXPECT_TRUE(d.ent_password->isEnabled());
        d.btn_destination->click();
        d.btn_ok->click();  // no password yet: a box, and the dialog stays
        EXPECT_EQ(d.result(), QDialog::Rejected);
        d.ent_password->setText("segredo");
    });

    w._btn_restore->click();
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(files_below(target), files_below(data / "origem"));
    const QStringList lines = new_log_lines();
    // Restoring the later archive also pulls in the earlier one, so the log reports a chain of
    // two.
    EXPECT_EQ(lines.filter("Cadeia incremental: 2 arquivos").size(), 1);
    // The six source files plus nova/n.txt make 7; the changed f1.txt still counts as one file.
    EXPECT_EQ(lines.back(), "Restaurado(s) 7 arquivo(s) em " + q(target) + ".");
    ASSERT_EQ(prompts->shown.size(), 4u);
    // Both choosers open at the local destination, where the backups were written.
    EXPECT_EQ(prompts->shown[1].kind, "open_file");
    EXPECT_EQ(prompts->shown[1].text, q(data / "destino"));
    EXPECT_EQ(prompts->shown[2].kind, "folder");
    EXPECT_EQ(prompts->shown[2].text, q(data / "destino"));
    EXPECT_EQ(prompts->shown[3].kind, "error");
    EXPECT_EQ(prompts->shown[3].text, "O backup está criptografado: digite a senha.");
    EXPECT_EQ(history_text(), history_before);
}

TEST_F(Restore, AFailedRestoreShowsTheErrorBoxAndLeavesNothingBehind) {
    auto& w = make_job_window(8);
    set_vars([](auto& v) {
        v.encrypt = true;
        v.encrypt_password = "segredo";
    });
    const fs::path archive = run_backup();
    const fs::path damaged = data / "danificado.zip";
    {
        const std::string bytes = read_file(archive);
        // A truncated copy made of the first half of the archive's bytes.
        write_file(damaged, bytes.substr(0, bytes.size() / 2));
    }
    const std::string history_before = history_text();
    struct Case {
        const char* label;
        fs::path backup;
        QString expected;  // empty: any message
    };
    const Case cases[] = {
        {"wrong password", archive, "Senha incorreta para " + q(archive.filename()) + "."},
        {"damaged archive", damaged, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        prompts->shown.clear();
        toasts.clear();
        // Each case gets its own target that is never created beforehand, so any file below it can
        // only come from the restore.
        const fs::path target = data / ("alvo_" + std::string(c.label));
        answer_dialog([&](gui::RestoreDialog& d) {
            d.ent_backup->setText(q(c.backup));
            d.ent_destination->setText(q(target));
            // The password is wrong for the real archive, so that case's message is fixed; the
            // damaged copy's message is only required to be non-empty.
            d.ent_password->setText("errada");
        });
        w._btn_restore->click();
        ASSERT_TRUE(wait_idle());

        // Only the dialog and the Erro box are shown.
        ASSERT_EQ(prompts->shown.size(), 2u);
        EXPECT_EQ(prompts->shown[1].kind, "error");
        EXPECT_EQ(prompts->shown[1].title, "Erro");
        const QString msg = prompts->shown[1].text;
        EXPECT_FALSE(msg.isEmpty());
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(msg, c.expected);
        }
        EXPECT_EQ(new_log_lines().back(), "Erro: " + msg);
        EXPECT_EQ(w._lbl_status->text(), "Erro na restauração.");
        // A failed restore sends no notification.
        EXPECT_TRUE(toasts.empty());
        EXPECT_TRUE(files_below(target).empty()) << "something was written";

        // Opened again, the dialog holds what was typed (not the password), and its choosers
        // open where the fields point.
        prompts->shown.clear();
        // The nullopt answers cancel both choosers, so pressing them only records where they
        // opened.
        prompts->open_files = {std::nullopt};
        prompts->folders = {std::nullopt};
        prompts->dialogs.push_back([&](QDialog& d) {
            auto& dialog = dynamic_cast<gui::RestoreDialog&>(d);
            EXPECT_EQ(dialog.ent_backup->text(), q(c.backup));
            EXPECT_EQ(dialog.ent_destination->text(), q(target));
            EXPECT_TRUE(dialog.ent_password->text().isEmpty());
            // Only the intact archive is required to show the password row; the damaged copy is
            // not checked.
            if (c.backup == archive) {
                EXPECT_TRUE(dialog.password_row_shown()) << "the archive is encrypted";
            }
            dialog.btn_zip->click();
            dialog.btn_destination->click();
            dialog.btn_cancel->click();
            return dialog.result();
        });
        w._btn_restore->click();
        // The prompts are the dialog, the file chooser and the folder chooser; Cancelar closes the
        // dialog with no further box.
        ASSERT_EQ(prompts->shown.size(), 3u);
        EXPECT_EQ(prompts->shown[1].kind, "open_file");
        // The file chooser opens in the folder that holds the typed backup.
        EXPECT_EQ(prompts->shown[1].text, q(c.backup.parent_path()));
        EXPECT_EQ(prompts->shown[2].kind, "folder");
        EXPECT_EQ(prompts->shown[2].text, q(target.parent_path())) << "the target does not exist yet";
    }
    EXPECT_EQ(history_text(), history_before);
}

TEST_F(Restore, CancelarEndsItAndLeavesNoFile) {
    auto& w = make_job_window(5);
    set_vars([](auto& v) { v.zip = false; });
    const fs::path backup = run_backup();
    const std::string history_before = history_text();
    const fs::path target = data / "cancelada";
    answer_dialog([&](gui::RestoreDialog& d) {
        d.ent_backup->setText(q(backup));
        d.ent_destination->setText(q(target));
    });
    prompts->shown.clear();
    // Holds the restore's work so Cancelar can be pressed before it starts.
    defer = true;
    w._btn_restore->click();
    ASSERT_TRUE(pending);
    w._btn_cancel->click();
    EXPECT_EQ(new_log_lines().back(), "Cancelamento solicitado.");
    // Running the held work after the request ends it with the cancellation error and writes
    // nothing.
    pending();
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(new_log_lines().back(), "Erro: Restauração cancelada.");
    // Only the dialog and the Erro box are shown.
    ASSERT_EQ(prompts->shown.size(), 2u);
    EXPECT_EQ(prompts->shown[1].title, "Erro");
    EXPECT_EQ(prompts->shown[1].text, "Restauração cancelada.");
    EXPECT_TRUE(files_below(target).empty());
    EXPECT_EQ(history_text(), history_before);
}

TEST_F(Restore, ClosingDuringItAsksAboutTheRestoreAndClosesOnceItHasEnded) {
    auto& w = make_job_window(5);
    set_vars([](auto& v) { v.zip = false; });
    const fs::path backup = run_backup();
    const std::string history_before = history_text();
    const fs::path target = data / "ao_sair";
    answer_dialog([&](gui::RestoreDialog& d) {
        d.ent_backup->setText(q(backup));
        d.ent_destination->setText(q(target));
    });
    // The window is shown, so the test can later wait for it to be hidden.
    w.show();
    defer = true;
    w._btn_restore->click();
    ASSERT_TRUE(pending);
    prompts->shown.clear();
    // Answers yes to the question asked on close.
    prompts->questions = {true};
    // Closing is refused while the held work has not run; the yes answer only sets the status to
    // Cancelando...
    EXPECT_FALSE(w.close()) << "not before the restore has ended";
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].text, "Uma restauração está em andamento. Cancelar a restauração e sair?");
    EXPECT_EQ(w._lbl_status->text(), "Cancelando...");
    // The window closes by itself only once the held work runs and its end is pumped.
    pending();
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 10000)) << "closes when the restore ends";
    EXPECT_EQ(prompts->shown.size(), 1u) << "no error box on the way out";
    EXPECT_TRUE(files_below(target).empty());
    EXPECT_EQ(history_text(), history_before);
}

TEST_F(Restore, OneJobAtATimeWhetherBackupOrRestore) {
    auto& w = make_job_window(4);
    set_vars([](auto& v) { v.zip = false; });
    const fs::path backup = run_backup();
    auto fill = [&](const fs::path& target) {
        return [&, target](gui::RestoreDialog& d) {
            d.ent_backup->setText(q(backup));
            d.ent_destination->setText(q(target));
        };
    };
    const QStringList busy_box = {"information", "Em andamento",
                                  "Já existe um backup ou uma restauração em andamento."};
    // Returns prompt i as kind, title and text, or a marker when fewer prompts were shown, so a
    // missing prompt fails the comparison instead of reading past the end.
    auto shown = [&](std::size_t i) {
        if (i >= prompts->shown.size())
            return QStringList{"nothing shown"};
        const auto& s = prompts->shown[i];
        return QStringList{s.kind, s.title, s.text};
    };
    defer = true;
    prompts->shown.clear();
    // Starts are counted from here, so each section can check how many workers it began.
    const int workers_before = workers;

    // A restore runs: "Executar agora" is refused and starts nothing.
    answer_dialog(fill(data / "r1"));
    w._btn_restore->click();
    ASSERT_TRUE(w._busy);
    const int lines_before = new_log_lines().size();
    w._btn_run->click();
    // The refusal of Executar agora has its own wording, different from busy_box.
    EXPECT_EQ(shown(1),
              (QStringList{"information", "Em andamento", "Já existe um backup em andamento."}));
    EXPECT_EQ(new_log_lines().size(), lines_before);
    // Only the restore's worker was started; the refused run added neither a worker nor a log
    // line.
    EXPECT_EQ(workers, workers_before + 1);
    // Takes the held work out and runs it, leaving pending empty for the next start.
    std::exchange(pending, nullptr)();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(files_below(data / "r1"), files_below(data / "origem"));

    // A backup runs: "Restaurar" is refused before its dialog opens.
    prompts->shown.clear();
    w._btn_run->click();
    ASSERT_TRUE(w._busy);
    w._btn_restore->click();
    // The busy box is the only prompt, so the restore dialog never opens.
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(shown(0), busy_box);
    std::exchange(pending, nullptr)();
    ASSERT_TRUE(wait_idle());

    // A backup started while the dialog was open: the restore it asked for is refused.
    prompts->shown.clear();
    answer_dialog([&](gui::RestoreDialog& d) {
        // Starts a backup while the dialog is open; with defer set, its work is held.
        w._run_now();
        fill(data / "r2")(d);
    });
    const int workers_mid = workers;
    w._btn_restore->click();
    // shown(0) is the dialog, and shown(1) is the busy box that refuses the restore the dialog
    // asked for.
    EXPECT_EQ(shown(1), busy_box);
    EXPECT_EQ(workers, workers_mid + 1);  // the backup's only
    std::exchange(pending, nullptr)();
    ASSERT_TRUE(wait_idle());
    // r2 never exists, and the only Restaurando line is the first restore's.
    EXPECT_FALSE(fs::exists(data / "r2"));
    EXPECT_EQ(new_log_lines().filter("Restaurando").size(), 1);
    EXPECT_EQ(prompts->unscripted, 0);
}


// The dialog lists the profile's backups in the folder and on the server, filled by a listing the
// test runs as the worker would, and restores one from the server.
TEST_F(Restore, TheListShowsLocalAndServerBackupsAndRestoresOneFromTheServer) {
    // Skips with the reason when the FTP test server cannot run.
    if (const std::string why = pyftpdlib_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    auto server = start_pyftpdlib();
    std::function<void()> listing;
    // The listing work is captured, not run, so the test decides when the dialog's list gets
    // filled.
    start_listing = [&](std::function<void()> work) { listing = std::move(work); };
    auto& w = make_job_window(7);
    const fs::path backup = run_backup();
    ASSERT_EQ(backup.extension(), ".zip");
    fs::create_directories(server->root() / "bk");
    // Places a copy of the same zip on the server, under the bk folder the profile points at.
    fs::copy_file(backup, server->root() / "bk" / backup.filename());
    set_vars([&](auto& v) {
        v.dest_ftp = true;
        v.ftp_host = "127.0.0.1";
        v.ftp_port = server->port();
        v.ftp_user = server->user();
        v.ftp_pass = server->password();
        v.ftp_dir = "/bk";
    });
    const fs::path target = data / "do servidor";
    const QString from_server = QString::fromStdString("ftp://127.0.0.1:" + std::to_string(server->port()) +
                                                       "/bk/" + backup.filename().string());
    prompts->shown.clear();
    answer_dialog([&](gui::RestoreDialog& d) {
        // Until the listing ends the list says so and the dialog answers.
        ASSERT_TRUE(listing);
        EXPECT_FALSE(d.listing_done());
        // Before the listing runs, the first row holds the placeholder text.
        EXPECT_EQ(d.lst_backups->topLevelItem(0)->text(0), "Listando os backups...");
        listing();
        // The listing's results reach the dialog through the event loop, so events are processed
        // before the checks.
        QCoreApplication::processEvents();
        ASSERT_TRUE(d.listing_done());
        // Two rows hold the same archive, one in the local destination and one on the server, told
        // apart by the place column's prefix.
        ASSERT_EQ(d.lst_backups->topLevelItemCount(), 2);
        QTreeWidgetItem* on_server = nullptr;
        QStringList places;
        for (int row = 0; row < 2; ++row) {
            QTreeWidgetItem* item = d.lst_backups->topLevelItem(row);
            EXPECT_EQ(item->text(1), "zip");
            EXPECT_EQ(item->toolTip(0).toStdString(), backup.filename().string());
            places << item->text(3);
            if (item->text(3).startsWith("FTP: ")) on_server = item;
        }
        EXPECT_TRUE(places.contains("Local: " + q(data / "destino"))) << places.join("|").toStdString();
        ASSERT_NE(on_server, nullptr) << places.join("|").toStdString();
        // Selecting the server row fills the backup field with its ftp URL; this zip is not
        // encrypted, so the password row stays hidden.
        on_server->setSelected(true);
        EXPECT_EQ(d.ent_backup->text(), from_server);
        EXPECT_FALSE(d.password_row_shown());
        d.ent_destination->setText(q(target));
    });
    w._btn_restore->click();
    ASSERT_TRUE(wait_idle());

    EXPECT_EQ(files_below(target), files_below(data / "origem"));
    EXPECT_TRUE(new_log_lines().contains("Restaurando " + from_server + " em " + q(target) + "..."))
        << new_log_lines().join("\n").toStdString();
    EXPECT_EQ(new_log_lines().back(), "Restaurado(s) 7 arquivo(s) em " + q(target) + ".");
    // No temporary download entry named .tavorel-fetch* is left in the data folder.
    for (const auto& entry : fs::directory_iterator(data.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tavorel-fetch")) << entry.path();
    EXPECT_EQ(prompts->unscripted, 0);
}

// A server that cannot be reached says so in the list; the folder's backups are listed anyway.
TEST_F(Restore, AListingThatFailsShowsItsErrorInTheList) {
    std::function<void()> listing;
    start_listing = [&](std::function<void()> work) { listing = std::move(work); };
    make_job_window(2);
    run_backup();
    set_vars([&](auto& v) {
        v.dest_ftp = true;
        v.ftp_host = "127.0.0.1";
        // A free port, so nothing listens there and the server listing fails.
        v.ftp_port = free_tcp_port();
    });
    prompts->dialogs.push_back([&](QDialog& dialog) {
        auto& d = dynamic_cast<gui::RestoreDialog&>(dialog);
        listing();
        QCoreApplication::processEvents();
        // The local backup row stays, followed by a row with the listing error.
        EXPECT_EQ(d.lst_backups->topLevelItemCount(), 2);
        EXPECT_TRUE(d.lst_backups->topLevelItem(0)->text(3).startsWith("Local: "));
        EXPECT_TRUE(d.lst_backups->topLevelItem(1)->text(0).startsWith("Não foi possível listar ftp://127.0.0.1:"))
            << d.lst_backups->topLevelItem(1)->text(0).toStdString();
        // The error row cannot be selected.
        EXPECT_FALSE(d.lst_backups->topLevelItem(1)->flags() & Qt::ItemIsSelectable);
        return int(QDialog::Rejected);
    });
    window->_btn_restore->click();
    EXPECT_EQ(prompts->unscripted, 0);
}

}  // namespace
}  // namespace tavorel::test
