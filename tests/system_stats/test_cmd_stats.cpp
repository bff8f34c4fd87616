/*
 * Runs the CLI's stats command and expects exit code 0 and exactly three lines: CPU and memory
 * with one decimal or "indisponível", then the battery flag.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/run_command.h"

namespace {

using tavorel::test::cli_path;
using tavorel::test::run_command;

TEST(StatsCommand, PrintsOneReading) {
    const auto r = run_command({cli_path(), "stats"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::regex shape(
        "CPU: ([0-9]+\\.[0-9]%|indisponível)\nMemória: ([0-9]+\\.[0-9]%|indisponível)\nNa bateria: (sim|não)\n");
    EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

}  // namespace
