// The window in a process of its own: desktop notifications on a private session bus, and
// closing the window while a job still runs.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tavorel::test {
namespace {

// Returns the text after the first "key=" up to the end of that line, or an empty string when the
// key is absent. If no line break follows, `find` gives npos and `substr` takes the rest of the
// output. Example: with "toast_ms=12\n", the key "toast_ms" gives "12".
std::string value_of(const std::string& out, const std::string& key) {
    const auto at = out.find(key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 1;
    return out.substr(start, out.find('\n', start) - start);
}

// `dbus-run-session` gives the run a private session bus, and `timeout` bounds it at 30 s. The
// fake notification service receives the probe's command line as its arguments. The probe's output
// must show the notification fields with the program's name, an exit status of 0 for the command,
// and no log lines added by the toast.
TEST(Notifications, ReachTheServiceOnTheSessionBusUnderTheProgramsName) {
    if (!have_tool("dbus-run-session") || !have_tool("timeout")) GTEST_SKIP() << "dbus-run-session not installed";
    TempDir dir;
    const CommandResult r = run_command({"timeout", "30", "dbus-run-session", "--", FAKE_NOTIFICATION_SERVICE,
                                         GUI_PROBE, "toast", dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "notify app_name"), "Tavorel");
    EXPECT_EQ(value_of(r.out, "notify summary"), "Backup concluído");
    EXPECT_EQ(value_of(r.out, "notify body"), "/mnt/b/Backup_Documentos.zip");
    EXPECT_EQ(value_of(r.out, "command_exit"), "0");
    EXPECT_EQ(value_of(r.out, "log_lines_added"), "0");
}

// Runs twice: once on a bus where nothing serves notifications, once with the bus address pointing
// at a socket path inside the temp folder that does not exist. Each time the toast must add no log
// line and return in under 1000 ms.
TEST(Notifications, MissingServiceOrBusIsNoErrorAndNoDelay) {
    if (!have_tool("dbus-run-session") || !have_tool("timeout")) GTEST_SKIP() << "dbus-run-session not installed";
    TempDir dir;
    // A bus without the service.
    CommandResult r = run_command({"timeout", "30", "dbus-run-session", "--", GUI_PROBE, "toast", dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "log_lines_added"), "0");
    EXPECT_LT(std::stoi(value_of(r.out, "toast_ms")), 1000);
    // No bus at all.
    r = run_command({"timeout", "30", GUI_PROBE, "toast", dir.path().string()},
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(value_of(r.out, "log_lines_added"), "0");
    EXPECT_LT(std::stoi(value_of(r.out, "toast_ms")), 1000);
}

// A worker that does not end keeps the process no longer than the wait after "Sim".
TEST(Closing, DuringARunningJobEndsTheProcessWithinTheWaitWithStatusZero) {
    TempDir dir;
    // `ended` is read right after the probe process has returned. The probe prints "closing "
    // followed by a nanosecond count from the same clock kind. The 8 skipped characters are that
    // prefix, so the gap is the time from closing to process exit.
    const CommandResult r = run_command({"timeout", "30", GUI_PROBE, "close-during-job", dir.path().string()});
    const auto ended = std::chrono::steady_clock::now().time_since_epoch();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto closing = r.out.find("closing ");
    ASSERT_NE(closing, std::string::npos) << r.out;
    const long long closed_ns = std::stoll(r.out.substr(closing + 8));
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(ended).count() - closed_ns) / 1e9;
    EXPECT_LT(seconds, 1.0);
    // Stderr must not contain "terminate". Neither the history file nor the settings file may be
    // written.
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "history.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

}  // namespace
}  // namespace tavorel::test
