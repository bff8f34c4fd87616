// One window per program folder: a second start hands over to the window already open and ends
// without touching the folder's files; when the first cannot be reached, a box says so.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/gui/app_main.h"
#include "window_fixture.h"

extern char** environ;

namespace tavorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program started in the background on the offscreen platform, its output going to `log`. Killed
// when still running at the end of the test.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const fs::path& log) {
        std::vector<std::string> env_text = {"QT_QPA_PLATFORM=offscreen"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("QT_QPA_PLATFORM=", 0) != 0)
                env_text.emplace_back(*e);
        std::vector<char*> env, args;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }

    // Stops the program (SIGSTOP) and returns once it has stopped: until then its threads may
    // still answer.
    bool stop() {
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0)
            return false;
        int status = 0;
        return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }

    // The exit status once the program has ended, waiting at most `limit`; nothing while it runs.
    std::optional<int> wait_for(Clock::duration limit) {
        const auto end = Clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= end)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool wait_for_text(const fs::path& file, const std::string& text, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (fs::exists(file) && read_file(file) == text)
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A program folder of its own with the window program in it, as an installed copy has, and a
// settings file whose content and time a second start must leave alone.
struct ProgramFolder {
    TempDir dir;
    fs::path folder = dir / "Tavorel";
    fs::path exe = folder / "tavorel";
    fs::path config = folder / "config.json";
    std::string config_text =
        R"({"active_profile": "Padrão", "profiles": {"Padrão": {"source_dir": "/a"}}})";
    fs::file_time_type config_time;

    ProgramFolder() {
        fs::create_directories(folder);
        std::error_code ec;
        fs::create_hard_link(TAVOREL_WINDOW, exe, ec);
        if (ec)
            fs::copy_file(TAVOREL_WINDOW, exe);
        write_file(config, config_text);
        config_time = fs::last_write_time(config) - 10s;  // any later write shows
        fs::last_write_time(config, config_time);
    }
    void expect_files_untouched() const {
        EXPECT_EQ(read_file(config), config_text);
        EXPECT_EQ(fs::last_write_time(config), config_time);
        EXPECT_FALSE(fs::exists(folder / "history.jsonl"));
    }
    std::string logs() const {
        std::string text;
        for (const char* name : {"a.log", "b.log", "probe.log"})
            if (fs::exists(dir / name))
                text += std::string(name) + ":\n" + read_file(dir / name);
        return text;
    }
};

TEST(SingleWindow, OfTwoStartsAtOnceOneEndsAtOnceAndTheOtherStaysOpen) {
    ProgramFolder p;
    Child a({p.exe.string()}, p.dir / "a.log");
    Child b({p.exe.string()}, p.dir / "b.log");
    ASSERT_TRUE(a.started() && b.started());
    // Whichever lost the race hands over and ends; the other holds the folder.
    std::optional<int> a_end, b_end;
    const auto end = Clock::now() + 20s;
    while (!a_end && !b_end && Clock::now() < end) {
        a_end = a.wait_for(0s);
        b_end = b.wait_for(0s);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(a_end || b_end) << "neither start ended\n" << p.logs();
    EXPECT_EQ(a_end ? *a_end : *b_end, 0) << p.logs();
    Child& other = a_end ? b : a;
    EXPECT_EQ(other.wait_for(1s), std::nullopt) << "the window that holds the folder closed\n"
                                                << p.logs();
    p.expect_files_untouched();

    // A third start, long after the first: it too hands over and ends.
    Child c({p.exe.string()}, p.dir / "b.log");
    EXPECT_EQ(c.wait_for(10s), 0) << p.logs();
    EXPECT_EQ(other.wait_for(0s), std::nullopt);
    p.expect_files_untouched();
}

// The first window here is the probe, which runs the program's own start with the folder given,
// so that it can say when its minimized window came back to the front.
TEST(SingleWindow, ASecondStartBringsTheMinimizedFirstWindowToTheFront) {
    ProgramFolder p;
    const fs::path marker = p.dir / "marker";
    Child first({GUI_PROBE, "hold", p.folder.string(), marker.string()}, p.dir / "probe.log");
    ASSERT_TRUE(wait_for_text(marker, "ready\n", 20s)) << p.logs();

    Child second({p.exe.string()}, p.dir / "b.log");
    EXPECT_EQ(second.wait_for(10s), 0) << p.logs();
    EXPECT_TRUE(wait_for_text(marker, "front\n", 10s)) << p.logs();
    EXPECT_EQ(first.wait_for(10s), 0) << p.logs();
    p.expect_files_untouched();

    // Its window closed, the folder is free again: the next start opens a window of its own.
    Child next({p.exe.string()}, p.dir / "b.log");
    EXPECT_EQ(next.wait_for(1500ms), std::nullopt) << p.logs();
}

// A first window that holds the folder but does not answer (hung; here: stopped): the second
// start says so in a box and ends, still without touching the folder's files.
TEST(SingleWindow, AFirstWindowThatDoesNotAnswerIsReportedInABox) {
    ensure_qt_app();
    ProgramFolder p;
    const fs::path marker = p.dir / "marker";
    Child first({GUI_PROBE, "hold", p.folder.string(), marker.string()}, p.dir / "probe.log");
    ASSERT_TRUE(wait_for_text(marker, "ready\n", 20s)) << p.logs();
    ASSERT_TRUE(first.stop());

    auto prompts = std::make_shared<ScriptedPrompts>();
    char argv0[] = "tavorel";
    const auto t0 = Clock::now();
    const int code = gui::run_program(argv0, {.app_dir = p.folder, .prompts = prompts}, {}, 500ms);
    EXPECT_EQ(code, 1) << p.logs();
    EXPECT_LT(Clock::now() - t0, 10s);  // it gave up after its wait
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, "information");
    EXPECT_EQ(prompts->shown[0].title, "Tavorel");
    EXPECT_EQ(prompts->shown[0].text, "O Tavorel já está aberto.");
    p.expect_files_untouched();
}

}  // namespace
}  // namespace tavorel::test
