/*
 * Checks that one window never runs two backup jobs at once. It does so even when a second start
 * comes in while a modal box from the first start is still open. It also checks that a worker
 * thread which cannot start ends the job in the error box. The `OneJob` fixture runs each job on a
 * real background thread and counts starts and ends in shared atomics. `wait_all_workers` pumps
 * the window's queue on the test thread until those counts match and the window is idle. Tests
 * open boxes through `prompts->while_shown` to start jobs re-entrantly, then call
 * `wait_all_workers` before checking history.
 */
#include <atomic>
#include <memory>
#include <system_error>

#include <QLabel>
#include <QRegularExpression>

#include "backup_app/gui_logic/background_thread.h"
#include "job_window.h"

namespace tavorel::test {
namespace {

// A fixed reminder time passed to `_handle_reminder`.
const scheduler::LocalDateTime WHEN = scheduler::make_local(2024, 5, 31, 12, 0, 0);

// Job windows whose workers are real background threads, counted as they start and as they end.
class OneJob : public JobWindowTest {
  protected:
    void SetUp() override {
        JobWindowTest::SetUp();
        // The counters are captured as shared pointers, so the worker thread's copy increments the
        // same values the test reads. `started` goes up only after `start_background_thread`
        // returns. A start that throws is therefore never counted, and the cannot-start test
        // relies on that. `ended` goes up on the worker thread after the work returns.
        start_worker = [started = started, ended = ended](std::function<void()> work) {
            gui_logic::start_background_thread([work = std::move(work), ended] {
                work();
                ++*ended;
            });
            ++*started;
        };
    }

    // Pumps until every worker started has ended and the window is idle; true when that happened.
    bool wait_all_workers() {
        // Polls every 2 ms for at most 60 s. Each pass drains the queue, because the worker's
        // messages are handled only on this thread. The window stays busy until its end message
        // has been handled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (*ended < *started || window->_busy) {
            window->_drain_queue();
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last drain handles anything posted between the final check and loop exit.
        window->_drain_queue();
        return true;
    }

    // A daily schedule with a 50% processor limit. With `cpu` at 80 this makes `_run_now` ask a
    // question before starting, which is the box the tests hook.
    void scheduled_with_processor_limit() {
        set_vars([](gui_logic::WindowVars& v) {
            v.schedule_enabled = true;
            v.schedule_type = "daily";
            v.cpu_limit_enabled = true;
            v.cpu_limit_percent = 50;
        });
    }

    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
};

// Each case starts a job by another route while the processor question from the outer `_run_now`
// is open. Case one lowers `cpu` to 10 so the reminder starts at once. Case two runs `_run_now`
// again and answers yes. The outer call then gets its own yes and must find a job already running:
// it shows "Já existe um backup em andamento." and starts nothing.
TEST_F(OneJob, AJobStartedWhileTheProcessorQuestionIsOpenIsTheOnlyOne) {
    struct Case {
        const char* name;
        std::function<void(gui::BackupApp&)> meanwhile;  // while the question is open
    };
    const Case cases[] = {
        {"a due run",
         [this](gui::BackupApp& w) {
             cpu = 10.0;  // low enough now for the reminder to start its job
             w._handle_reminder(WHEN);
         }},
        {"Executar agora, answered yes",
         [this](gui::BackupApp& w) {
             // A second answer for the nested call, which also asks, since `cpu` is still 80 in
             // this case.
             prompts->questions.push_back(true);
             w._run_now();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->shown.clear();
        auto& w = make_job_window();
        scheduled_with_processor_limit();
        cpu = 80.0;
        prompts->questions = {true};
        bool reentered = false;
        // `reentered` makes the side action run only once. Without it, the nested call's own
        // question would re-enter again.
        prompts->while_shown = [&](const ScriptedPrompts::Shown& box) {
            if (box.kind != "question" || reentered)
                return;
            reentered = true;
            c.meanwhile(w);
        };
        const int started_before = *started;
        const std::size_t records_before = history().size();

        w._run_now();
        prompts->while_shown = nullptr;

        EXPECT_TRUE(reentered);
        EXPECT_EQ(*started - started_before, 1);
        EXPECT_EQ(new_log_lines().count("Iniciando backup..."), 1);
        EXPECT_TRUE(w._busy);
        ASSERT_FALSE(prompts->shown.empty());
        EXPECT_EQ(prompts->shown.back().kind, "information");
        EXPECT_EQ(prompts->shown.back().title, "Em andamento");
        EXPECT_EQ(prompts->shown.back().text, "Já existe um backup em andamento.");

        ASSERT_TRUE(wait_all_workers());
        // One job: one summary line (the path's line starts alike).
        EXPECT_EQ(new_log_lines().filter(QRegularExpression(QStringLiteral("Backup concluído: \\d+ arquivo"))).size(), 1);
        // One job gives exactly one history record. `unscripted` stays 0 when no box needed an
        // answer that was not scripted.
        EXPECT_EQ(history().size() - records_before, 1u);
        EXPECT_EQ(prompts->unscripted, 0);
    }
}

// `_set_busy(true)` stands in for a job whose end arrives as an error. While the error box is
// open, a due reminder starts a real job. The error path must not set the idle status over that
// new job's "Backup em andamento...", and the new job later ends with "Backup concluído.".
TEST_F(OneJob, AJobStartedWhileTheErrorBoxIsOpenKeepsItsStatus) {
    auto& w = make_job_window();
    scheduled_with_processor_limit();
    w._set_busy(true);  // a job whose end comes as an error
    prompts->while_shown = [&](const ScriptedPrompts::Shown& box) {
        if (box.title == "Erro no backup")
            w._handle_reminder(WHEN);
    };

    w._handle_error(QStringLiteral("Backup cancelado."));
    prompts->while_shown = nullptr;

    EXPECT_EQ(*started, 1);
    EXPECT_TRUE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Backup em andamento...");
    ASSERT_TRUE(wait_all_workers());
    EXPECT_EQ(w._lbl_status->text(), "Backup concluído.");
}

TEST_F(OneJob, AWorkerThatCannotStartEndsTheJobInTheErrorBox) {
    // The first start fails as std::thread does when the system has no thread left to give.
    auto counted = start_worker;
    // Shared so that the copied lambda's decrement persists. The first call sees 1, throws and
    // leaves 0, and every later call goes through to the counting starter.
    auto fails = std::make_shared<int>(1);
    start_worker = [counted, fails](std::function<void()> work) {
        if ((*fails)-- > 0)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        counted(std::move(work));
    };
    auto& w = make_job_window();
    // The box must contain the system's text for this error code, converted the way the window
    // would read it.
    const QString reason = QString::fromLocal8Bit(
        std::make_error_code(std::errc::resource_unavailable_try_again).message());

    w._run_now();

    EXPECT_FALSE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Erro no backup.");
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "Erro no backup");
    EXPECT_TRUE(prompts->shown[0].text.startsWith("Não foi possível iniciar o backup"));
    EXPECT_TRUE(prompts->shown[0].text.contains(reason));
    // Neither the failing start nor the job reached `counted`, so no record was written and
    // `started` stays 0.
    EXPECT_EQ(new_log_lines().back(), "Erro: " + prompts->shown[0].text);
    EXPECT_TRUE(history().empty());  // no job reached a worker
    EXPECT_EQ(*started, 0);

    // The window is idle again: the next run starts and ends as usual.
    w._run_now();
    EXPECT_TRUE(w._busy);
    EXPECT_EQ(*started, 1);
    ASSERT_TRUE(wait_all_workers());
    EXPECT_EQ(history().size(), 1u);
}

}  // namespace
}  // namespace tavorel::test
