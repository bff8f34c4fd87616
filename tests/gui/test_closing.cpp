// Closing the window while a job runs: asked first; "Sim" cancels the job and closes once its
// worker has ended, or when the wait is over.
#include <QLabel>
#include <QTest>

#include "job_window.h"

namespace tavorel::test {
namespace {

namespace fs = std::filesystem;

// Compared word for word with the text of the recorded question box.
const QString QUIT_QUESTION = "Um backup está em andamento. Cancelar o backup e sair?";

class CloseWhileBusy : public JobWindowTest {
  protected:
    void SetUp() override {
        JobWindowTest::SetUp();
        // Must be set before make_job_window, which copies start_worker into the window's options
        // when it builds the window.
        start_worker = workers.starter();
    }

    // A shown window with a job whose worker waits at the gate.
    gui::BackupApp& window_with_running_job() {
        auto& w = make_job_window();
        w.show();
        // The worker waits at the closed gate, so the job stays busy until the test opens it.
        w._run_now();
        EXPECT_TRUE(w._busy);
        return w;
    }

    // Its destructor opens the gate and waits for every worker. As a member of the derived fixture
    // it is destroyed before the base fixture's members.
    GatedWorkers workers;
};

TEST_F(CloseWhileBusy, WhileIdleClosesWithoutAsking) {
    auto& w = make_job_window();
    w.show();
    // An idle close is accepted at once, with no question.
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(prompts->shown.empty());
}

TEST_F(CloseWhileBusy, NoKeepsTheWindowAndTheJob) {
    auto& w = window_with_running_job();
    // Queued before close, because close asks the question immediately.
    prompts->questions = {false};
    EXPECT_FALSE(w.close());
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "question");
    EXPECT_EQ(prompts->shown[0].title, "Sair");
    EXPECT_EQ(prompts->shown[0].text, QUIT_QUESTION);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w._cancel_event.is_set());
    EXPECT_EQ(w._lbl_status->text(), "Backup em andamento...");

    // Once the refusal has been checked, the gate opens so the job ends normally and writes a
    // successful record.
    workers.open();
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0]["success"], true);
}

TEST_F(CloseWhileBusy, YesCancelsAndClosesOnceTheWorkerHasRecordedItsEnd) {
    auto& w = window_with_running_job();
    prompts->questions = {true};
    // Yes sets the cancel flag, but the window stays open and waits for the worker's end message.
    EXPECT_FALSE(w.close()) << "not before the job has ended";
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w._cancel_event.is_set());
    EXPECT_EQ(w._lbl_status->text(), "Cancelando...");
    EXPECT_EQ(new_log_lines().back(), "Cancelamento solicitado.");

    // Pressing the close button again asks nothing more and keeps waiting.
    EXPECT_FALSE(w.close());
    // Still only the first question: a second close while waiting adds no box.
    EXPECT_EQ(prompts->shown.size(), 1u);

    workers.open();
    // The drained end message closes the window, since the close was already accepted.
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(prompts->shown.size(), 1u) << "no error box on the way out";
    EXPECT_EQ(new_log_lines().back(), "Erro: Backup cancelado.");
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["success"], false);
    EXPECT_EQ(records[0]["error"], "Backup cancelado.");
    // The cancelled job removes whatever it had started writing in the destination.
    EXPECT_TRUE(fs::is_empty(data / "destino")) << "no working copy left";
}

TEST_F(CloseWhileBusy, YesClosesWhenTheWaitIsOverThoughTheWorkerGoesOn) {
    // Set before the window is built, because close_wait is copied into its options.
    close_wait = std::chrono::milliseconds(50);
    auto& w = window_with_running_job();
    prompts->questions = {true};
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    // Runs the event loop for up to 10 s, until the 50 ms wait expires and the window hides
    // anyway.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 10000));
    EXPECT_TRUE(w._busy) << "the worker had not ended";
    EXPECT_EQ(*workers.ended, 0);
    // The gate was still shut, so the worker had not ended. Opening it here lets the worker finish
    // before the fixture is torn down.
    EXPECT_TRUE(workers.finish());
}

}  // namespace
}  // namespace tavorel::test
