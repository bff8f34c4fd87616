/*
 * Test helper that records the messages and progress reports an FTP upload emits, through
 * callbacks bound to a recorder object.
 */
#pragma once

#include <string>
#include <vector>

#include "backup_app/backup_engine/ftp_transfer.h"
#include "backup_app/backup_engine/progress.h"

namespace tavorel::test {

// Collects what an upload reports, and hands out its callbacks.
struct UploadRecorder {
    std::vector<std::string> messages;
    std::vector<backup_engine::ProgressInfo> reports;

    // These callbacks capture this, so the recorder must outlive every use of them.
    backup_engine::MessageFn on_message() {
        return [this](const std::string& line) { messages.push_back(line); };
    }
    backup_engine::ProgressFn on_progress() {
        return [this](const backup_engine::ProgressInfo& p) { reports.push_back(p); };
    }
    // Returns current_file from each progress report, in the order the reports arrived.
    std::vector<std::string> current_files() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.current_file);
        return out;
    }
};

}  // namespace tavorel::test
