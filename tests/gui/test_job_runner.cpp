/*
 * Tests how a backup job is started, refused, cancelled and ended. Each test builds a
 * JobWindowTest window over a source with a few small files, starts the job with the button or
 * _run_now, and pumps the window's queue with wait_idle. It then checks the log lines after the
 * opening twelve, the status label, the boxes ScriptedPrompts recorded, the toasts and the history
 * records. The worker threads are the window's own here, so each job really copies into the
 * destination folder or tries the FTP upload.
 */
#include <QLabel>
#include <QPushButton>

#include "job_window.h"

namespace tavorel::test {
namespace {

using JobRunner = JobWindowTest;

TEST_F(JobRunner, LocalJobThroughTheButtonEndsWithItsLineNotificationStatusAndRecord) {
    auto& w = make_job_window();
    // The click starts the job on the calling thread: before any queue is drained, the window is
    // already busy and has logged its two opening lines.
    w._btn_run->click();
    EXPECT_TRUE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Backup em andamento...");
    EXPECT_EQ(new_log_lines(), (QStringList{"Iniciando backup...", "Destino: local"}));

    // Later lines, such as the local step and the result, only arrive while the queue is being
    // pumped.
    ASSERT_TRUE(wait_idle());
    const QStringList lines = new_log_lines();
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[2], "Executando backup local...");
    ASSERT_TRUE(lines.back().startsWith("Backup concluído: "));
    // out is the zip path that follows the fixed prefix, and it must name a file that exists.
    const QString out = lines.back().mid(QStringLiteral("Backup concluído: ").size());
    EXPECT_TRUE(out.startsWith(QString::fromStdString((data / "destino" / "Backup_origem").string())));
    EXPECT_TRUE(out.endsWith(".zip"));
    EXPECT_TRUE(std::filesystem::is_regular_file(out.toStdString()));
    EXPECT_EQ(w._lbl_status->text(), "Backup concluído.");
    // The only toast carries the same path that the log line shows.
    EXPECT_EQ(toasts, (std::vector<std::pair<QString, QString>>{{"Backup concluído", out}}));
    EXPECT_TRUE(prompts->shown.empty());

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["success"], true);
    // The default profile name, since the test chose none.
    EXPECT_EQ(records[0]["profile"], "Padrão");
    EXPECT_EQ(records[0]["local_output"], out.toStdString());
    EXPECT_EQ(records[0]["skipped"], 0);
}

TEST_F(JobRunner, ARefusalShowsItsBoxAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        ScriptedPrompts::Shown box;
    };
    const std::vector<Case> cases = {
        {"busy", [this] { window->_busy = true; },
         {"information", "Em andamento", "Já existe um backup em andamento."}},
        {"encryption without zip",
         [this] {
             set_vars([](auto& v) {
                 v.encrypt = true;
                 v.zip = false;
             });
         },
         {"error", "Configuração inválida", "Criptografia só funciona com Compactar (.zip)."}},
        {"encryption without password", [this] { set_vars([](auto& v) { v.encrypt = true; }); },
         {"error", "Configuração inválida", "Criptografia ativada, mas a senha está vazia."}},
        {"no destination", [this] { set_vars([](auto& v) { v.dest_local = false; }); },
         {"error", "Configuração inválida", "Selecione pelo menos um destino (Local ou FTP)."}},
        {"on battery",
         [this] {
             set_vars([](auto& v) { v.require_ac = true; });
             battery = true;
         },
         {"warning", "Condição", "Somente na tomada: notebook está na bateria."}},
    };
    // Each case calls make_job_window, which replaces the window, so state such as _busy does not
    // carry over. prompts, battery and the history file belong to the fixture and must be reset by
    // hand.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->shown.clear();
        auto& w = make_job_window();
        c.setup();
        // The start of a job clears this flag, as the cancel test shows, so it still being set
        // afterwards proves no job began.
        w._cancel_event.set();  // a refusal leaves the flag as the last job left it
        // True only in the busy case, where the refusal must leave it that way.
        const bool busy_before = w._busy;
        const QStringList log_before = log_lines();

        w._btn_run->click();

        ASSERT_EQ(prompts->shown.size(), 1u);
        EXPECT_EQ(prompts->shown[0].kind, c.box.kind);
        EXPECT_EQ(prompts->shown[0].title, c.box.title);
        EXPECT_EQ(prompts->shown[0].text, c.box.text);
        // A refusal writes nothing to the log, not even the opening lines.
        EXPECT_EQ(log_lines(), log_before);
        EXPECT_EQ(w._busy, busy_before);
        EXPECT_TRUE(w._cancel_event.is_set());
        EXPECT_EQ(w._lbl_status->text(), "Pronto.");
        // The flag forced by the busy case is put back before draining, and the empty history then
        // shows that no job ran.
        w._busy = false;
        w._drain_queue();
        EXPECT_TRUE(history().empty());
        // battery is a fixture field and would otherwise refuse the next case too.
        battery = false;
    }
}

TEST_F(JobRunner, TheProcessorQuestionRunsOnYesOnly) {
    struct Case {
        double cpu;
        std::optional<bool> answer;  // absent: no question expected
        bool runs;
    };
    // With a limit of 50: at 80 the question comes and its answer decides whether the job runs. At
    // exactly 50 the reading is not above the limit, so nothing is asked and the job runs.
    const Case cases[] = {{80.0, false, false}, {80.0, true, true}, {50.0, std::nullopt, true}, {50.5, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        prompts->shown.clear();
        auto& w = make_job_window();
        set_vars([](auto& v) {
            v.cpu_limit_enabled = true;
            v.cpu_limit_percent = 50;
        });
        cpu = c.cpu;
        // A question is queued only where one is expected, and the unscripted count checked at the
        // end catches any extra one.
        if (c.answer) prompts->questions.push_back(*c.answer);
        // The history file survives between cases, so only the records added by this case are
        // counted.
        const std::size_t records_before = history().size();

        w._run_now();

        if (c.answer) {
            ASSERT_EQ(prompts->shown.size(), 1u);
            EXPECT_EQ(prompts->shown[0].kind, "question");
            EXPECT_EQ(prompts->shown[0].title, "Condição");
            // 50.5 rounds to the even 50 and is still above the limit.
            EXPECT_EQ(prompts->shown[0].text, QString("CPU está em %1% (limite 50%).\nDeseja executar mesmo assim?")
                                                  .arg(c.cpu == 80.0 ? 80 : 50));
        } else {
            EXPECT_TRUE(prompts->shown.empty());
        }
        EXPECT_EQ(w._busy, c.runs);
        // Returns at once when the job was declined and nothing is busy.
        ASSERT_TRUE(wait_idle());
        EXPECT_EQ(history().size() - records_before, c.runs ? 1u : 0u);
        if (!c.runs) {
            EXPECT_TRUE(new_log_lines().empty());
        }
        EXPECT_EQ(prompts->unscripted, 0);
    }
}

TEST_F(JobRunner, CancelEndsTheJobThroughTheErrorPath) {
    // 400 files instead of three give the worker more to do while the two cancel clicks arrive.
    auto& w = make_job_window(400);
    // With no job running, a cancel click neither sets the flag nor logs anything.
    w._btn_cancel->click();  // idle: nothing at all
    EXPECT_FALSE(w._cancel_event.is_set());
    EXPECT_TRUE(new_log_lines().empty());

    w._cancel_event.set();  // left over from an earlier job: cleared by the start
    w._btn_run->click();
    EXPECT_FALSE(w._cancel_event.is_set());
    // Each click logs its own line while the flag stays set, which gives the count of two below.
    w._btn_cancel->click();
    w._btn_cancel->click();
    EXPECT_TRUE(w._cancel_event.is_set());
    EXPECT_EQ(new_log_lines().count("Cancelamento solicitado."), 2);

    ASSERT_TRUE(wait_idle());
    // A cancel ends like any failure: an error line, the error box, the error status, no toast and
    // a failure record.
    EXPECT_EQ(new_log_lines().back(), "Erro: Backup cancelado.");
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "Erro no backup");
    EXPECT_EQ(prompts->shown[0].text, "Backup cancelado.");
    EXPECT_EQ(w._lbl_status->text(), "Erro no backup.");
    EXPECT_TRUE(toasts.empty());
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["success"], false);
    EXPECT_EQ(records[0]["error"], "Backup cancelado.");
}

// Only the FTP destination is on, and it points at a port on this machine where nothing listens,
// so the upload fails.
TEST_F(JobRunner, AFailingUploadShowsTheErrorBoxWithTheSameMessage) {
    auto& w = make_job_window();
    set_vars([](auto& v) {
        v.dest_local = false;
        v.zip = false;
        v.dest_ftp = true;
        v.ftp_host = "127.0.0.1";
        v.ftp_port = 1;  // nothing listens there
    });
    w._run_now();
    // Before any message is drained, only the two opening lines are there, with FTP as the
    // destination.
    EXPECT_EQ(new_log_lines(), (QStringList{"Iniciando backup...", "Destino: FTP"}));
    ASSERT_TRUE(wait_idle());

    const QString last = new_log_lines().back();
    ASSERT_TRUE(last.startsWith("Erro: "));
    // 6 is the length of "Erro: ". The error text varies with the system, so the test reads it
    // from the log and expects the box and the record to carry the same text.
    const QString msg = last.mid(6);
    EXPECT_FALSE(msg.isEmpty());
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "Erro no backup");
    EXPECT_EQ(prompts->shown[0].text, msg);
    EXPECT_EQ(w._lbl_status->text(), "Erro no backup.");
    EXPECT_FALSE(w._busy);
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["error"], msg.toStdString());
}

TEST_F(JobRunner, AWorkerOutlivesItsWindowTouchingOnlyTheQueue) {
    auto& w = make_job_window(200);
    w._run_now();
    // A copy of the shared queue pointer, which keeps the queue alive after the window is gone.
    const gui_logic::MessageQueuePtr queue = w._queue;
    // The window is destroyed while the 200-file job is still running.
    window.reset();

    std::string end_kind;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the queue directly, with no window left to drain it, until an end message arrives or
    // 60 s pass.
    while (end_kind.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const gui_logic::Message& m : queue->take_all())
            if (m.kind == "done" || m.kind == "error") end_kind = m.kind;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(end_kind, "done");
}

}  // namespace
}  // namespace tavorel::test
