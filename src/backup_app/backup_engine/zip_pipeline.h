#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup_app/backup_engine/cancel_event.h"
#include "backup_app/backup_engine/zip_writer.h"

namespace tavorel::backup_engine {

// One file of the list as the prefetcher left it.
struct PreparedEntry {
    // False when the writer must read the file itself: a file larger than one block (or grown
    // past it while read), or one the prefetcher did not reach before a cancellation.
    bool prepared = false;
    std::int64_t size = 0;                 // `_stat_size` before the file was opened, 0 when unreadable
    ZipDateTime date_time;                 // taken just before the file was opened
    std::optional<std::string> failure;    // why the file could not be opened or read
    std::uint64_t data_size = 0;           // bytes read
    std::uint32_t crc = 0;
    std::vector<unsigned char> deflated;   // the complete Deflate stream of the data
};

// Reads and compresses the small files of the list ahead of the archive writer, on a thread of
// its own, in list order. Files that fit one block (1 MiB) are read whole and compressed in one
// call; the results wait in a queue bounded by bytes and count, so memory stays small whatever
// the list. A cancellation stops the thread before its next file, so it does at most one file's
// block of work after "Cancelar".
class SmallEntryPrefetcher {
public:
    static constexpr std::size_t MAX_QUEUED_BYTES = 24 * 1024 * 1024;
    static constexpr std::size_t MAX_QUEUED_ENTRIES = 512;
    static constexpr std::size_t WAKE_BATCH = 32;

    SmallEntryPrefetcher(const std::vector<std::filesystem::path>& files, const CancelEvent& cancel);
    // Stops and joins the thread.
    ~SmallEntryPrefetcher();
    SmallEntryPrefetcher(const SmallEntryPrefetcher&) = delete;
    SmallEntryPrefetcher& operator=(const SmallEntryPrefetcher&) = delete;

    // The next file's entry, in list order; waits for the thread when it is behind.
    PreparedEntry next();

private:
    void run();
    PreparedEntry prepare(const std::filesystem::path& file, WholeBufferDeflater& deflater,
                          std::vector<unsigned char>& buffer);

    const std::vector<std::filesystem::path>& files_;
    CancelEvent cancel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PreparedEntry> ready_;
    std::size_t queued_bytes_ = 0;
    bool finished_ = false;  // the thread has ended, early or not
    bool stop_ = false;
    bool writer_waiting_ = false;
    bool wake_writer_ = false;
    bool helper_waiting_ = false;
    std::thread worker_;
};

}  // namespace tavorel::backup_engine
