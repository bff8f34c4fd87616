// One job per profile across processes, as the window sees it: a job of the profile running
// elsewhere (another window, `tavorel-cli run`) holds the profile's lock file.
#include <QLabel>
#include <QPushButton>

#include "backup_app/job/job_lock.h"
#include "job_window.h"

namespace tavorel::test {
namespace {

namespace fs = std::filesystem;

const scheduler::LocalDateTime WHEN = scheduler::make_local(2024, 5, 31, 12, 0, 0);

class ProfileLock : public JobWindowTest {
  protected:
    void SetUp() override {
        JobWindowTest::SetUp();
        start_worker = workers.starter();
    }

    // Whether another holder could take the lock of `profile` in the program folder now.
    bool lock_free(const std::string& profile = "Padrão") {
        try {
            job::JobLock::take(dir.path(), profile);
            return true;
        } catch (const job::JobLockError&) {
            return false;
        }
    }

    GatedWorkers workers;
};

TEST_F(ProfileLock, AJobRunningElsewhereRefusesTheButtonWithABoxAndADueRunWithALine) {
    auto& w = make_job_window();
    set_vars([](auto& v) {
        v.schedule_enabled = true;
        v.schedule_type = "daily";
    });
    // A second open of the lock file, as another process holds it; "Padrão" shares it.
    const job::JobLock elsewhere = job::JobLock::take(dir.path(), "Padrão");
    const QStringList log_before = log_lines();

    w._btn_run->click();
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "information");
    EXPECT_EQ(prompts->shown[0].title, "Em andamento");
    EXPECT_EQ(prompts->shown[0].text, "Já existe um backup deste perfil em andamento.");
    EXPECT_EQ(log_lines(), log_before);

    w._handle_reminder(WHEN);
    EXPECT_EQ(prompts->shown.size(), 1u) << "a due run shows no box";
    EXPECT_EQ(log_lines().mid(log_before.size()),
              (QStringList{
                  "Lembrete: backup agendado (31/05 12:00:00).",
                  "Backup agendado não iniciado: já existe um backup deste perfil em andamento."}));

    w._drain_queue();
    EXPECT_FALSE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Pronto.");
    EXPECT_EQ(*workers.started, 0);
    EXPECT_FALSE(fs::exists(dir / "history.jsonl"));
    EXPECT_TRUE(fs::is_empty(data / "destino"));
}

TEST_F(ProfileLock, TheWindowHoldsItForTheWholeJobAndLetsGoAtItsEnd) {
    const struct {
        const char* what;
        bool cancelled;
    } cases[] = {{"done", false}, {"cancelled", true}, {"the next run", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatedWorkers gated;
        start_worker = gated.starter();
        prompts->shown.clear();
        auto& w = make_job_window();
        w._run_now();
        ASSERT_TRUE(w._busy);
        EXPECT_FALSE(lock_free()) << "taken before the worker runs";
        EXPECT_TRUE(lock_free("Outro"));
        if (c.cancelled)
            w._cancel_backup();

        gated.open();
        ASSERT_TRUE(wait_idle());
        EXPECT_TRUE(lock_free());
        ASSERT_FALSE(history().empty());
        EXPECT_EQ(history().back()["success"], !c.cancelled);
        EXPECT_EQ(prompts->shown.size(), c.cancelled ? 1u : 0u);
    }
    EXPECT_EQ(history().size(), 3u);
}

}  // namespace
}  // namespace tavorel::test
