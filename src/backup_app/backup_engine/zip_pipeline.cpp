#include "backup_app/backup_engine/zip_pipeline.h"

#include <exception>

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

SmallEntryPrefetcher::SmallEntryPrefetcher(const std::vector<fs::path>& files, const CancelEvent& cancel)
    : files_(files), cancel_(cancel), worker_([this] { run(); }) {}

SmallEntryPrefetcher::~SmallEntryPrefetcher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    worker_.join();
}

// Waking a thread costs far more than handing over a small entry, so each side wakes the other
// only in batches: the writer once a few entries are ready, the helper once the queue is half empty.
PreparedEntry SmallEntryPrefetcher::next() {
    std::unique_lock lock(mutex_);
    if (ready_.empty() && !finished_) {
        writer_waiting_ = true;
        wake_writer_ = false;
        changed_.wait(lock, [&] { return wake_writer_ || finished_; });
        writer_waiting_ = false;
    }
    if (ready_.empty()) return {};
    PreparedEntry entry = std::move(ready_.front());
    ready_.pop_front();
    queued_bytes_ -= entry.deflated.size();
    if (helper_waiting_ && queued_bytes_ <= MAX_QUEUED_BYTES / 2 && ready_.size() <= MAX_QUEUED_ENTRIES / 2)
        changed_.notify_all();
    return entry;
}

void SmallEntryPrefetcher::run() {
    try {
        WholeBufferDeflater deflater;
        // One byte more than a block tells a file that grew past it.
        std::vector<unsigned char> buffer(WholeBufferDeflater::MAX_SIZE + 1);
        for (const fs::path& file : files_) {
            {
                std::unique_lock lock(mutex_);
                if (queued_bytes_ >= MAX_QUEUED_BYTES || ready_.size() >= MAX_QUEUED_ENTRIES) {
                    helper_waiting_ = true;
                    changed_.wait(lock, [&] {
                        return stop_ || (queued_bytes_ <= MAX_QUEUED_BYTES / 2 && ready_.size() <= MAX_QUEUED_ENTRIES / 2);
                    });
                    helper_waiting_ = false;
                }
                if (stop_) break;
            }
            if (cancel_.is_set()) break;
            PreparedEntry entry = prepare(file, deflater, buffer);
            // A large file is the writer's next work: it must not wait for a batch behind it.
            const bool urgent = !entry.prepared;
            {
                std::lock_guard lock(mutex_);
                queued_bytes_ += entry.deflated.size();
                ready_.push_back(std::move(entry));
                if (writer_waiting_ && (ready_.size() >= WAKE_BATCH || urgent)) {
                    writer_waiting_ = false;
                    wake_writer_ = true;
                    changed_.notify_all();
                }
            }
        }
    } catch (...) {
        // Out of memory or a compressor that would not start: the writer reads the remaining
        // files itself, as it would without this thread.
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

PreparedEntry SmallEntryPrefetcher::prepare(const fs::path& file, WholeBufferDeflater& deflater,
                                            std::vector<unsigned char>& buffer) {
    PreparedEntry entry;
    try {
        entry.size = _stat_size(file);
    } catch (const BackupError&) {
    }
    if (entry.size > static_cast<std::int64_t>(WholeBufferDeflater::MAX_SIZE)) return entry;
    entry.date_time = zip_date_time_now();
    try {
        File in = _open_long(file, OpenMode::read_bytes);
        std::size_t got = 0;
        while (got < buffer.size()) {
            std::size_t n = in.read(buffer.data() + got, buffer.size() - got);
            if (n == 0) break;
            got += n;
        }
        if (got > WholeBufferDeflater::MAX_SIZE) return PreparedEntry{.size = entry.size};
        entry.data_size = got;
        entry.crc = zip_crc32(0, buffer.data(), got);
        deflater.deflate(buffer.data(), got, entry.deflated);
        entry.prepared = true;
    } catch (const BackupError& e) {
        entry.failure = e.what();
        entry.deflated.clear();
    }
    return entry;
}

}  // namespace tavorel::backup_engine
