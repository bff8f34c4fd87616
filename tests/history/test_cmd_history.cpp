/*
 * Runs the command-line tool's history subcommand against temporary history files and checks its
 * output and exit codes. Records are written with append_history or as raw JSON lines, then read
 * back through the built executable.
 */
#include <gtest/gtest.h>

#include "backup_app/history/history.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using namespace tavorel;
using test::cli_path;
using test::run_command;

// Three failure records are appended, followed by a line holding a JSON array instead of an
// object.
TEST(HistoryCommand, PrintsTheNewestRecordsNewestLast) {
    test::TempDir dir;
    const auto file = dir / "history.jsonl";
    for (const char* name : {"um", "dois", "três"})
        history::append_history(
            {.path = file, .entry = history::to_record(history::FailureRecord{.profile = name, .error = "x"})});
    test::write_file(file, test::read_file(file) + "[1, 2]\n");

    // The limit takes the last three lines, including the array, which prints nothing. So only
    // dois and três come out, oldest first, with empty times because the failure records were
    // given none.
    auto r = run_command({cli_path(), "history", "--file", file.string(), "--limit", "3", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"started_at\": \"\", \"ended_at\": \"\", \"success\": false, \"profile\": \"dois\", \"error\": \"x\"}\n"
              "{\"started_at\": \"\", \"ended_at\": \"\", \"success\": false, \"profile\": \"três\", \"error\": \"x\"}\n");

    // A missing file is not an error: the exit code is 0 and there is no output.
    r = run_command({cli_path(), "history", "--file", (dir / "missing.jsonl").string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");

    // A limit of 0 is refused with exit code 2.
    EXPECT_EQ(run_command({cli_path(), "history", "--file", file.string(), "--limit", "0"}).exit_code, 2);
}

// Without --json the lines are the window's, oldest first: a new record with its figures, an old
// one with what it has.
TEST(HistoryCommand, ReadableLinesByDefault) {
    // An old hand-written record without figures is followed by a new one built from
    // SuccessRecord. Its 1.234 s shows as 1,2 s, and the old record's empty ftp_output gives no
    // FTP line.
    test::TempDir dir;
    const auto file = dir / "history.jsonl";
    test::write_file(file,
                     "{\"started_at\": \"2024-03-05T10:00:00\", \"ended_at\": \"2024-03-05T10:01:00\", \"success\": true, "
                     "\"profile\": \"Padrão\", \"local_output\": \"/b/Backup_x.zip\", \"ftp_output\": \"\", \"skipped\": 0}\n");
    history::append_history({.path = file,
                             .entry = history::to_record(history::SuccessRecord{.ended_at = "2024-03-06T10:00:00",
                                                                                .profile = "Casa",
                                                                                .local_output = "/b/Backup_y",
                                                                                .ftp_output = "/up/Backup_y",
                                                                                .skipped = 2,
                                                                                .files = 335,
                                                                                .bytes = 37958452,
                                                                                .duration_s = 1.234})});
    auto r = run_command({cli_path(), "history", "--file", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "2024-03-05T10:01:00 • OK • Padrão • ignorados 0\n"
              "  Local: /b/Backup_x.zip\n"
              "2024-03-06T10:00:00 • OK • Casa • 335 arquivo(s) • 36,2 MB • 1,2 s • ignorados 2\n"
              "  Local: /b/Backup_y\n"
              "  FTP: /up/Backup_y\n");
}

}  // namespace
