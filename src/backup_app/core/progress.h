#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup_app/core/callbacks.h"

namespace tavorel::core {

// One progress report, built fresh for every report and never changed afterwards.
struct ProgressInfo {
    double percent;
    std::int64_t transferred_bytes;
    std::int64_t total_bytes;
    std::optional<double> eta_seconds;
    std::string current_file;
    std::int64_t files_done;
    std::int64_t files_total;
};

// (wall-clock seconds, bytes transferred so far), oldest first.
using ProgressSample = std::pair<double, std::int64_t>;

inline constexpr std::size_t PROGRESS_WINDOW = 25;
inline constexpr std::size_t SKIPPED_EXAMPLES_MAX = 20;

// Seconds until `total` is reached at the speed seen across the sample window, or nothing when
// fewer than two samples exist or no bytes moved within the window.
std::optional<double> _estimate_eta(const std::deque<ProgressSample>& samples, std::int64_t total,
                                    std::int64_t done);

// Wall-clock time in floating-point seconds since the epoch.
double wall_clock_seconds();

// The counters of one run (local backup or FTP upload) with its report step and the skipped-file
// bookkeeping. Lives for one call and is dropped with it.
class ProgressTracker {
public:
    using Clock = std::function<double()>;

    ProgressTracker(ProgressFn on_progress, MessageFn on_message, std::int64_t total_bytes,
                    std::int64_t files_total, Clock clock = wall_clock_seconds);

    // Records a sample and emits one ProgressInfo.
    void report(const std::string& current_file);

    // Accounts for a file the run survives without: counts it, keeps it as an example, lowers the
    // expected total by its size (never below what moved), sends `line`, and reports.
    void skip(const std::string& file_path, std::int64_t size, const std::string& line);

    // The closing lines when something was skipped. `subject` is "Backup" or "FTP".
    void summary(const std::string& subject) const;

    // `n` more bytes moved.
    void add_bytes(std::int64_t n) { transferred_ += n; }
    // One more file dealt with, copied or skipped.
    void file_done() { ++files_done_; }
    // The totals, once the list of files is known.
    void set_totals(std::int64_t total_bytes, std::int64_t files_total) {
        total_bytes_ = total_bytes;
        files_total_ = files_total;
    }

    std::int64_t transferred() const { return transferred_; }
    std::int64_t total_bytes() const { return total_bytes_; }
    std::int64_t files_done() const { return files_done_; }
    std::int64_t files_total() const { return files_total_; }
    std::int64_t skipped() const { return skipped_; }
    const std::vector<std::string>& skipped_examples() const { return skipped_examples_; }
    const std::deque<ProgressSample>& samples() const { return samples_; }

private:
    std::int64_t transferred_ = 0;
    std::int64_t total_bytes_ = 0;
    std::int64_t files_done_ = 0;
    std::int64_t files_total_ = 0;
    std::int64_t skipped_ = 0;
    std::vector<std::string> skipped_examples_;
    std::deque<ProgressSample> samples_;
    ProgressFn on_progress_;
    MessageFn on_message_;
    Clock clock_;
};

}  // namespace tavorel::core
