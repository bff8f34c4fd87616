// One job per profile across processes: the profile's lock file, who shares it, who is refused,
// and when the job lets it go.
#include "backup_app/job/job_lock.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <memory>

#include "backup_app/job/backup_job.h"
#include "backup_app/platform/path_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::job;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {

// The refusal a second taker gets, or nothing when it got the lock (released at once).
std::optional<JobLockError> refusal_of(const fs::path& app_dir, const std::string& profile) {
    // The returned JobLock is a temporary that is destroyed at the end of the statement, so a
    // successful take leaves nothing held for the next call. Only JobLockError is caught; any
    // other exception escapes and fails the test.
    try {
        JobLock::take(app_dir, profile);
        return std::nullopt;
    } catch (const JobLockError& e) {
        // The error is returned by value so that callers can still read held_elsewhere() and
        // what() after the handler ends.
        return e;
    }
}

TEST(JobLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    TempDir app;
    // `first` stays alive for the whole test, so every refusal checked before release() meets a
    // lock that is really held.
    std::optional<JobLock> first = JobLock::take(app.path(), "Padrão");
    EXPECT_TRUE(first->held());
    const fs::path file = job_lock_path(app.path(), "Padrão");
    // weakly_canonical is needed because the lock path comes back in canonical form, and a
    // temporary folder reached through a symlink would otherwise compare unequal.
    EXPECT_EQ(file.parent_path(), fs::weakly_canonical(app.path()));
    EXPECT_EQ(tavorel::platform::utf8_text(file.filename()), "manifest_Padrão.json.lock");
    EXPECT_TRUE(fs::is_regular_file(file));

    // Another open of the file, as another process makes it.
    const auto refused = refusal_of(app.path(), "Padrão");
    ASSERT_TRUE(refused);
    // held_elsewhere() separates "someone holds it" from "the file could not be made", which the
    // test below checks.
    EXPECT_TRUE(refused->held_elsewhere());
    EXPECT_EQ(std::string(refused->what()), "Já existe um backup deste perfil em andamento.");
    EXPECT_FALSE(refusal_of(app.path(), "Outro")) << "another profile has a lock of its own";

    // After release() the object still exists but no longer holds anything, so a new take of the
    // same profile succeeds.
    first->release();
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(refusal_of(app.path(), "Padrão"));
    {
        // This lock lives only inside the braces; the check after them shows that its destructor
        // gives the file back.
        const JobLock again = JobLock::take(app.path(), "Padrão");
        EXPECT_TRUE(refusal_of(app.path(), "Padrão"));
    }
    EXPECT_FALSE(refusal_of(app.path(), "Padrão")) << "going out of scope lets it go";
}

// The lock path follows the profile's file name. Blanks, "/" and "?" become "_", only the first 50
// characters count, and an empty name counts as "padrao". For example, fifty "x" followed by "1"
// or "2" both reduce to fifty "x", so they share one file.
TEST(JobLock, NamesThatShareAManifestShareTheLock) {
    const std::string fifty(50, 'x');
    const struct {
        std::string held, other;
        bool shared;
    } cases[] = {
        {"Meu perfil", "Meu_perfil", true},   // a blank becomes "_"
        {"a/b", "a?b", true},                 // both replaced characters
        {fifty + "1", fifty + "2", true},     // the same first 50 characters
        {"", "padrao", true},                 // an empty name is "padrao"
        {"Meu perfil", "Meu-perfil", false},  // "-" stays
        {"Padrão", "Padrao", false},          // the accented letter stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held + " / " + c.other);
        // Each case gets its own app folder, so a lock from an earlier case can never answer for
        // this one.
        TempDir app;
        const JobLock lock = JobLock::take(app.path(), c.held);
        EXPECT_EQ(job_lock_path(app.path(), c.held) == job_lock_path(app.path(), c.other),
                  c.shared);
        // A shared path must also mean a refused second take, so the file name and the real lock
        // are checked to agree.
        EXPECT_EQ(refusal_of(app.path(), c.other).has_value(), c.shared);
    }
}

TEST(JobLock, ALockFileThatCannotBeMadeIsAnErrorOfItsOwn) {
    TempDir dir;
    // The app folder does not exist, so the lock file cannot be created. The error must report
    // that as a failure, not as being held, and it must name the file.
    const auto refused = refusal_of(dir / "sem_pasta", "Padrão");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->held_elsewhere());
    EXPECT_NE(std::string(refused->what()).find("manifest_Padrão.json.lock"), std::string::npos)
        << refused->what();
}

#ifndef _WIN32
// The operating system drops the lock when its holder dies, even when no destructor runs. A
// SIGKILL'd child proves it.
TEST(JobLock, AProcessKilledWhileHoldingItLeavesItFree) {
    TempDir app;
    // The pipe makes the parent wait until the child really holds the lock. Without it, the probe
    // could run before the child's take and find the lock free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock, signals once, then sleeps until killed. JobLock's destructor
    // therefore never runs in it.
    if (child == 0) {
        ::close(ready[0]);
        const JobLock lock = JobLock::take(app.path(), "Padrão");
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(refusal_of(app.path(), "Padrão")) << "held by the other process";
    ::kill(child, SIGKILL);
    // waitpid reaps the child, so the process and its open file are gone before the lock is probed
    // again.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(refusal_of(app.path(), "Padrão"));
}
#endif

// The job gives the lock back before its end message, whichever way it ends, so a job started on
// that message is not refused.
TEST(JobLock, TheJobLetsGoBeforeItsEndMessage) {
    // One case for each way a job ends: success, a missing source folder that fails, and a cancel
    // set before the start. A cancelled job ends with an "error" message.
    const struct {
        const char* what;
        bool source_exists;
        bool cancelled;
        const char* end_kind;
    } cases[] = {
        {"done", true, false, "done"},
        {"failed", false, false, "error"},
        {"cancelled", true, true, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.source_exists)
            write_file(dir / "Docs/a.txt", "alpha");
        fs::create_directories(dir / "dest");
        fs::create_directories(dir / "app");
        tavorel::config::BackupConfig cfg;
        cfg.source_dir = (dir / "Docs").string();
        cfg.destination_dir = (dir / "dest").string();
        tavorel::core::CancelEvent cancel;
        if (c.cancelled)
            cancel.set();
        // The job gets a shared copy of the lock, and the test keeps its own so that it can check
        // held() once the job returns.
        auto lock = std::make_shared<JobLock>(JobLock::take(dir / "app", "Padrão"));
        std::string end_kind;
        bool free_at_end = false;
        run_backup_job({
            .cfg = cfg,
            .profile = "Padrão",
            .app_dir = dir / "app",
            .cancel_event = cancel,
            .post =
                [&](const std::string& kind, Payload) {
                    // Progress and log messages are ignored; only the end message is examined.
                    if (kind != "done" && kind != "error")
                        return;
                    end_kind = kind;
                    // The probe runs inside the end message itself, so it passes only if the job
                    // released the lock before posting.
                    free_at_end = !refusal_of(dir / "app", "Padrão");
                },
            .lock = lock,
        });
        EXPECT_EQ(end_kind, c.end_kind);
        EXPECT_TRUE(free_at_end);
        EXPECT_FALSE(lock->held());
    }
}

}  // namespace
