/*
 * Builds progress reports from a tracker's counters. Each report appends a sample of clock time
 * and bytes moved, keeps only the last PROGRESS_WINDOW samples, and estimates the ETA from the
 * speed between the oldest and newest of them. It then hands a freshly built ProgressInfo to the
 * callback. skip lowers the expected total before reporting, and summary lists the skipped count
 * and the kept examples.
 */
#include "backup_app/core/progress.h"

#include <algorithm>
#include <chrono>

namespace tavorel::core {

std::optional<double> _estimate_eta(const std::deque<ProgressSample>& samples, std::int64_t total,
                                    std::int64_t done) {
    if (samples.size() < 2) return std::nullopt;
    const auto& [t0, b0] = samples.front();
    const auto& [t1, b1] = samples.back();
    // The floor stops two samples with the same timestamp from dividing by zero, and a falling
    // byte count counts as no movement, which gives no ETA. For example, samples (10 s, 0) and (12
    // s, 4 MB) give 2 MB/s, so 6 MB left gives an ETA of 3 s.
    double dt = std::max(t1 - t0, 0.000001);
    double db = static_cast<double>(std::max<std::int64_t>(b1 - b0, 0));
    double speed = db / dt;
    if (speed <= 0) return std::nullopt;
    double remaining = static_cast<double>(std::max<std::int64_t>(total - done, 0));
    return remaining / speed;
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ProgressTracker::ProgressTracker(ProgressFn on_progress, MessageFn on_message, std::int64_t total,
                                 std::int64_t files, Clock clock)
    : total_bytes_(total),
      files_total_(files),
      on_progress_(std::move(on_progress)),
      on_message_(std::move(on_message)),
      clock_(std::move(clock)) {}

void ProgressTracker::report(const std::string& current_file) {
    samples_.emplace_back(clock_(), transferred_);
    while (samples_.size() > PROGRESS_WINDOW) samples_.pop_front();
    std::optional<double> eta = _estimate_eta(samples_, total_bytes_, transferred_);
    // With a total of zero or less, the percent stays at 0 instead of dividing by it.
    double percent = total_bytes_ > 0
                         ? static_cast<double>(transferred_) / static_cast<double>(total_bytes_) * 100.0
                         : 0.0;
    if (on_progress_)
        on_progress_(ProgressInfo{percent, transferred_, total_bytes_, eta, current_file, files_done_, files_total_});
}

void ProgressTracker::skip(const std::string& file_path, std::int64_t size, const std::string& line) {
    ++skipped_;
    if (skipped_examples_.size() < SKIPPED_EXAMPLES_MAX) skipped_examples_.push_back(file_path);
    // For example, with a total of 100 and 60 moved, skipping a 50-byte file gives max(50, 60) =
    // 60, so the percent reads 100 and not 120.
    total_bytes_ = std::max(total_bytes_ - size, transferred_);
    emit(on_message_, line);
    report(file_path);
}

void ProgressTracker::summary(const std::string& subject) const {
    if (skipped_ <= 0) return;
    emit(on_message_, subject + " concluído com " + std::to_string(skipped_) + " arquivo(s) ignorado(s).");
    if (skipped_examples_.empty()) return;
    emit(on_message_, "Exemplos (até 20):");
    for (const auto& path : skipped_examples_) emit(on_message_, path);
}

}  // namespace tavorel::core
