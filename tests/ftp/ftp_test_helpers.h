#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/progress.h"
#include "backup_app/ftp/ftp_transfer.h"

namespace tavorel::test {

// Collects what an upload reports, and hands out its callbacks.
struct UploadRecorder {
    std::vector<std::string> messages;
    std::vector<core::ProgressInfo> reports;

    core::MessageFn on_message() {
        return [this](const std::string& line) { messages.push_back(line); };
    }
    core::ProgressFn on_progress() {
        return [this](const core::ProgressInfo& p) { reports.push_back(p); };
    }
    std::vector<std::string> current_files() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.current_file);
        return out;
    }
};

// A local reader for the upload that fails as a failing disk would (EIO) once `good_bytes` of the
// file named `failing_name` have been read; every other file reads normally.
inline std::function<std::size_t(core::File&, void*, std::size_t)> failing_reader(
    const std::filesystem::path& failing_name, std::int64_t good_bytes) {
    auto given = std::make_shared<std::int64_t>(0);
    return [=](core::File& file, void* buffer, std::size_t size) -> std::size_t {
        if (file.path().filename() != failing_name) return file.read(buffer, size);
        if (*given >= good_bytes) throw core::FileSystemError(EIO, file.path().string());
        const auto left = static_cast<std::size_t>(good_bytes - *given);
        std::size_t n = file.read(buffer, std::min(size, left));
        *given += static_cast<std::int64_t>(n);
        return n;
    };
}

}  // namespace tavorel::test
