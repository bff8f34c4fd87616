/*
 * Helpers for backup and archive tests: run_zip runs one backup, records every message and
 * progress report into a ZipRun and turns any thrown exception into its error text. The ZipRun
 * queries search those messages, file_names lists a folder, and expect_readers_accept has three
 * outside tools check an archive.
 */
#include "zip_test_run.h"

#include <algorithm>

namespace tavorel::test {

bool ZipRun::has_message(const std::string& line) const {
    return std::find(messages.begin(), messages.end(), line) != messages.end();
}

std::vector<std::string> ZipRun::messages_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.starts_with(prefix)) out.push_back(m);
    return out;
}

ZipRun run_zip(backup_engine::RunBackupArgs args,
               const std::function<void(const core::ProgressInfo&, core::CancelEvent&)>& hook) {
    ZipRun run;
    // The progress callback holds this copy of the caller's cancel event and passes it to the hook
    // with each report.
    core::CancelEvent cancel = args.cancel_event;
    args.on_message = [&run](const std::string& line) { run.messages.push_back(line); };
    args.on_progress = [&run, &hook, cancel](const core::ProgressInfo& p) mutable {
        run.reports.push_back(p);
        if (hook) hook(p, cancel);
    };
    try {
        run.out = backup_engine::run_backup(args);
    } catch (const std::exception& e) {
        run.error = e.what();
        // A failure whose exception has an empty message still leaves a non-empty error.
        if (run.error.empty()) run.error = "(empty message)";
    }
    return run;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // With the error code, a missing folder gives an empty list instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // Sorting makes the result independent of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

void expect_readers_accept(const std::filesystem::path& archive) {
    auto t = seven_zip_test(archive);
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
    auto u = run_command({"unzip", "-t", archive.string()});
    EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
    auto b = run_command({"bsdtar", "-tf", archive.string()});
    EXPECT_EQ(b.exit_code, 0) << b.err;
}

}  // namespace tavorel::test
