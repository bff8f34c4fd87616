#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/progress.h"

namespace tavorel::test {

// What one run_backup call produced: its result or failure message, every log line and report.
struct ZipRun {
    std::filesystem::path out;
    std::string error;  // empty when the run returned
    std::vector<std::string> messages;
    std::vector<backup_engine::ProgressInfo> reports;

    bool has_message(const std::string& line) const;
    std::vector<std::string> messages_starting(const std::string& prefix) const;
};

// Runs a backup in ZIP mode (unless `args` says otherwise), collecting lines and reports. `hook`
// sees each report as it is made, with the run's cancel flag.
ZipRun run_zip(backup_engine::RunBackupArgs args,
               const std::function<void(const backup_engine::ProgressInfo&, backup_engine::CancelEvent&)>& hook = {});

// Files directly in `dir`, by name.
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace tavorel::test
