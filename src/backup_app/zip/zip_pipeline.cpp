#include "backup_app/zip/zip_pipeline.h"

#include <ctime>
#include <exception>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"

namespace fs = std::filesystem;

namespace tavorel::zip {

std::int64_t entry_modified_time(const core::File& file) {
    platform::NativeTimes times;
    if (file.native().times(times) != 0) return static_cast<std::int64_t>(std::time(nullptr));
    constexpr std::int64_t NS = 1000000000;
    const std::int64_t ns = times.modify_ns;
    return ns / NS - (ns % NS < 0 ? 1 : 0);
}

SmallEntryPrefetcher::SmallEntryPrefetcher(const core::FileSelection& files, const core::CancelEvent& cancel)
    : files_(files), cancel_(cancel) {
    try {
        for (std::size_t k = 0; k < LANES; ++k) lanes_[k].worker = std::thread([this, k] { run(k); });
    } catch (...) {
        stop();
        throw;
    }
}

SmallEntryPrefetcher::~SmallEntryPrefetcher() { stop(); }

void SmallEntryPrefetcher::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    for (Lane& lane : lanes_)
        if (lane.worker.joinable()) lane.worker.join();
}

// Waking a thread costs far more than handing over a small entry, so each side wakes the other
// only in batches: the writer once a few entries are ready (or the lane's queue is full, or the
// lane is done), a lane once its queue is half empty. Every wait also ends when the run is
// cancelled: the cancel flag cannot wake a thread, so the waits look at it a few times a second.
PreparedEntry SmallEntryPrefetcher::next() {
    std::unique_lock lock(mutex_);
    Lane& lane = lanes_[next_ % LANES];
    ++next_;
    if (lane.ready.empty() && !lane.finished) {
        lane.writer_waiting = true;
        lane.wake_writer = false;
        while (!lane.wake_writer && !lane.finished && !cancel_.is_set())
            changed_.wait_for(lock, CANCEL_POLL);
        lane.writer_waiting = false;
    }
    if (lane.ready.empty()) return {};
    PreparedEntry entry = std::move(lane.ready.front());
    lane.ready.pop_front();
    lane.queued_bytes -= entry.deflated.size();
    if (lane.helper_waiting && has_room(lane)) changed_.notify_all();
    return entry;
}

bool SmallEntryPrefetcher::is_full(const Lane& lane) {
    return lane.queued_bytes >= MAX_QUEUED_BYTES || lane.ready.size() >= MAX_QUEUED_ENTRIES;
}

bool SmallEntryPrefetcher::has_room(const Lane& lane) {
    return lane.queued_bytes <= MAX_QUEUED_BYTES / 2 && lane.ready.size() <= MAX_QUEUED_ENTRIES / 2;
}

void SmallEntryPrefetcher::run(std::size_t k) {
    Lane& lane = lanes_[k];
    try {
        WholeBufferDeflater deflater;
        // One byte more than a block tells a file that grew past it.
        std::vector<unsigned char> buffer(WholeBufferDeflater::MAX_SIZE + 1);
        for (std::size_t i = k; i < files_.size(); i += LANES) {
            {
                std::unique_lock lock(mutex_);
                if (is_full(lane)) {
                    lane.helper_waiting = true;
                    while (!stop_ && !cancel_.is_set() && !has_room(lane)) changed_.wait_for(lock, CANCEL_POLL);
                    lane.helper_waiting = false;
                }
                if (stop_) break;
            }
            if (cancel_.is_set())
                break;
            PreparedEntry entry = prepare(files_.path(i), deflater, buffer);
            // A file the writer reads itself is its next work, and a full queue stops this lane
            // until the writer takes from it: neither may wait for a batch.
            const bool urgent = !entry.prepared;
            std::lock_guard lock(mutex_);
            lane.queued_bytes += entry.deflated.size();
            lane.ready.push_back(std::move(entry));
            if (lane.writer_waiting && (lane.ready.size() >= WAKE_BATCH || urgent || is_full(lane))) {
                lane.writer_waiting = false;
                lane.wake_writer = true;
                changed_.notify_all();
            }
        }
    } catch (...) {
        // Out of memory or a compressor that would not start: the writer reads the remaining
        // files itself, as it would without these threads.
    }
    std::lock_guard lock(mutex_);
    lane.finished = true;
    changed_.notify_all();
}

PreparedEntry SmallEntryPrefetcher::prepare(const fs::path& file, WholeBufferDeflater& deflater,
                                            std::vector<unsigned char>& buffer) {
    PreparedEntry entry;
    constexpr auto max_size = static_cast<std::int64_t>(WholeBufferDeflater::MAX_SIZE);
    core::File in;
    try {
        in = core::_open_long(file, core::OpenMode::read_bytes);
    } catch (const core::BackupError& e) {
        try {
            entry.size = core::_stat_size(file);
        } catch (const core::BackupError&) {
        }
        if (entry.size <= max_size) entry.failure = e.what();  // a larger one the writer reads itself
        return entry;
    }
    // The open file's own size: one look at it, not a second walk along its path.
    if (std::uint64_t size = 0; in.native().size(size) == 0) entry.size = static_cast<std::int64_t>(size);
    if (entry.size > max_size) return entry;
    entry.modified = entry_modified_time(in);
    try {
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
    } catch (const core::BackupError& e) {
        entry.failure = e.what();
        entry.deflated.clear();
    }
    return entry;
}

}  // namespace tavorel::zip
