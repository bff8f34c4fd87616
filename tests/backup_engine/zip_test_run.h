#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/core/progress.h"
#include "support/archive_readers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tavorel::test {

// What one run_backup call produced: its result or failure message, every log line and report.
struct ZipRun {
    std::filesystem::path out;
    std::string error;  // empty when the run returned
    std::vector<std::string> messages;
    std::vector<core::ProgressInfo> reports;

    bool has_message(const std::string& line) const;
    std::vector<std::string> messages_starting(const std::string& prefix) const;
};

// Runs a backup in ZIP mode (unless `args` says otherwise), collecting lines and reports. `hook`
// sees each report as it is made, with the run's cancel flag.
ZipRun run_zip(backup_engine::RunBackupArgs args,
               const std::function<void(const core::ProgressInfo&, core::CancelEvent&)>& hook = {});

// 7-Zip's test, `unzip -t` and a bsdtar listing all accept the archive.
void expect_readers_accept(const std::filesystem::path& archive);

// Files directly in `dir`, by name.
std::vector<std::string> file_names(const std::filesystem::path& dir);

// A source folder "Docs" and a destination in a fresh temporary folder, for runs whose archives the
// real readers check; skips when one of them is not installed.
class ZipRunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"python3", "unzip", "bsdtar", "sha256sum"})
            if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    }
    backup_engine::RunBackupArgs args() const {
        return {.source_dir = src, .destination_dir = dst, .compress_zip = true, .include_timestamp = false};
    }
    TempDir dir;
    std::filesystem::path src = dir / "Docs";
    std::filesystem::path dst = dir / "dest";
};

}  // namespace tavorel::test
