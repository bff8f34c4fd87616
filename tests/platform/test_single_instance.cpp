// One running window per program folder: who holds a folder, and the hand-over to its holder.
#include "backup_app/platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavorel::platform::claim_instance;
using tavorel::platform::InstanceOutcome;
using tavorel::test::TempDir;

TEST(SingleInstance, ALaterClaimHandsOverToTheHolderOfTheSameFolderOnly) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    auto holder = claim_instance({.folder = dir / "a"});
    ASSERT_EQ(holder->outcome(), InstanceOutcome::first);

    // Before the window is there to show, a request is answered all the same.
    EXPECT_EQ(claim_instance({.folder = dir / "a", .wait = 3s})->outcome(),
              InstanceOutcome::handed_over);

    std::atomic<int> shown{0};
    holder->set_on_show([&] { ++shown; });
    // The same folder spelt another way; the holder has been asked before the answer comes back.
    EXPECT_EQ(claim_instance({.folder = dir / "b" / ".." / "a", .wait = 3s})->outcome(),
              InstanceOutcome::handed_over);
    EXPECT_EQ(shown, 1);
#ifndef _WIN32
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_EQ(claim_instance({.folder = dir / "link", .wait = 3s})->outcome(),
              InstanceOutcome::handed_over);
    EXPECT_EQ(shown, 2);
#endif
    EXPECT_NE(tavorel::platform::instance_channel_name(dir / "a"),
              tavorel::platform::instance_channel_name(dir / "b"));

    // Another folder is free, and asks nothing of this holder.
    const int before = shown;
    auto other = claim_instance({.folder = dir / "b", .wait = 3s});
    EXPECT_EQ(other->outcome(), InstanceOutcome::first);
    EXPECT_EQ(shown, before);

    // Once the holder lets go, the next claim holds the folder.
    holder->set_on_show(nullptr);
    holder.reset();
    auto next = claim_instance({.folder = dir / "a", .wait = 3s});
    EXPECT_EQ(next->outcome(), InstanceOutcome::first);
}

TEST(SingleInstance, ClaimsAtTheSameMomentHaveExactlyOneWinner) {
    TempDir dir;
    for (int round = 0; round < 3; ++round) {
        constexpr int N = 6;
        std::vector<std::unique_ptr<tavorel::platform::InstanceClaim>> claims(N);
        std::barrier start(N);
        std::vector<std::thread> threads;
        for (int i = 0; i < N; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                claims[i] = claim_instance({.folder = dir.path(), .wait = 5s});
            });
        for (auto& t : threads) t.join();
        int first = 0, handed_over = 0;
        for (const auto& c : claims) {
            first += c->outcome() == InstanceOutcome::first;
            handed_over += c->outcome() == InstanceOutcome::handed_over;
        }
        EXPECT_EQ(first, 1) << "round " << round;
        EXPECT_EQ(handed_over, N - 1) << "round " << round;
    }
}

#ifndef _WIN32
// A holder that has hung (here: stopped) cannot be reached; one that was killed outright leaves
// nothing behind that keeps the next start from holding the folder.
TEST(SingleInstance, AHungHolderIsUnreachableAndAKilledOneIsNoObstacle) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto claim = claim_instance({.folder = dir.path()});
        const char c = claim->outcome() == InstanceOutcome::first ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::raise(SIGSTOP);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(claim_instance({.folder = dir.path(), .wait = 500ms})->outcome(),
              InstanceOutcome::unreachable);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 10s);

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(fs::is_empty(dir.path()));  // its lock file stays, unlocked
    auto next = claim_instance({.folder = dir.path(), .wait = 2s});
    EXPECT_EQ(next->outcome(), InstanceOutcome::first);
    EXPECT_EQ(claim_instance({.folder = dir.path(), .wait = 2s})->outcome(),
              InstanceOutcome::handed_over);
}
#endif
