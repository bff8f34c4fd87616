#include <gtest/gtest.h>

#include "backup_app/history/history.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tavorel;
using test::cli_path;
using test::run_command;

TEST(HistoryCommand, PrintsTheNewestRecordsNewestLast) {
    test::TempDir dir;
    const auto file = dir / "history.jsonl";
    for (const char* name : {"um", "dois", "três"})
        history::append_history(
            {.path = file, .entry = history::to_record(history::FailureRecord{.profile = name, .error = "x"})});
    test::write_file(file, test::read_file(file) + "[1, 2]\n");

    auto r = run_command({cli_path(), "history", "--file", file.string(), "--limit", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"started_at\": \"\", \"ended_at\": \"\", \"success\": false, \"profile\": \"dois\", \"error\": \"x\"}\n"
              "{\"started_at\": \"\", \"ended_at\": \"\", \"success\": false, \"profile\": \"três\", \"error\": \"x\"}\n");

    r = run_command({cli_path(), "history", "--file", (dir / "missing.jsonl").string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");

    EXPECT_EQ(run_command({cli_path(), "history", "--file", file.string(), "--limit", "0"}).exit_code, 2);
}

}  // namespace
