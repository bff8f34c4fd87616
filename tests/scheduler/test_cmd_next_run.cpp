/*
 * Runs the tool's next-run subcommand as a child process and checks its exit code, standard output
 * and standard error. Every case fixes the current moment with --now, so results never depend on
 * the real clock.
 */
#include <gtest/gtest.h>

#include "support/run_command.h"

namespace {

using tavorel::test::cli_path;
using tavorel::test::run_command;

// Puts the tool path and "next-run" in front of the flags, so callers pass only the flags.
tavorel::test::CommandResult next_run(std::vector<std::string> args) {
    args.insert(args.begin(), {cli_path(), "next-run"});
    return run_command(args);
}

TEST(NextRunCommand, PrintsTheNextRunOrNone) {
    // From Saturday the 16th, days 0 and 4 give Monday the 18th at 09:00, the time used when
    // --time is absent. Monthly day 31 is cut to April 30th. The interval counts 60 minutes from
    // --last-run, so 11:00 is printed though --now is already 12:00. Manual ignores the invalid
    // 99:99 text.
    const struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"--type", "daily", "--time", "09:00", "--now", "2024-03-10T09:00:00"}, "2024-03-11T09:00:00\n"},
        {{"--type", "weekly", "--days", "0,4", "--now", "2024-03-16T12:00:00"}, "2024-03-18T09:00:00\n"},
        {{"--type", "monthly", "--monthly-day", "31", "--time", "7:5", "--now", "2024-04-15T10:00:00"},
         "2024-04-30T07:05:00\n"},
        {{"--type", "interval", "--interval", "60", "--now", "2024-03-11T12:00:00", "--last-run",
          "2024-03-11T10:00:00"},
         "2024-03-11T11:00:00\n"},
        {{"--type", "manual", "--time", "99:99", "--now", "2024-03-11T12:00:00"}, "nenhum\n"},
        {{"--type", "hourly", "--now", "2024-03-11T12:00:00"}, "nenhum\n"},
    };
    for (const auto& c : cases) {
        const auto r = next_run(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
}

// An out-of-range time gives exit code 1 and a message on standard error only, unlike the usage
// errors below, which exit with 2.
TEST(NextRunCommand, InvalidTimeTextFails) {
    const auto r = next_run({"--type", "daily", "--time", "24:00", "--now", "2024-03-11T12:00:00"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Horário inválido (use HH:MM).\n");
}

// Exit 2 covers a missing --now, an impossible date, a semicolon-separated day list and an
// oversized interval.
TEST(NextRunCommand, BadUsage) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--type", "daily"},
             {"--type", "daily", "--now", "2024-02-30T10:00:00"},
             {"--type", "weekly", "--days", "0;4", "--now", "2024-03-11T12:00:00"},
             {"--type", "interval", "--interval", "99999999999", "--now", "2024-03-11T12:00:00"},
         })
        EXPECT_EQ(next_run(args).exit_code, 2) << testing::PrintToString(args);
}

}  // namespace
