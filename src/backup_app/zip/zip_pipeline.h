#pragma once

#include <chrono>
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

#include "backup_app/core/cancel_event.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/path_list.h"
#include "backup_app/zip/zip_writer.h"

namespace tavorel::zip {

// The open file's modification time as an entry carries it: whole seconds since 1970 UTC, rounded
// down; the present moment in the rare case that the system cannot tell it.
std::int64_t entry_modified_time(const core::File& file);

// One file of the list as the prefetcher left it.
struct PreparedEntry {
    // False when the writer must read the file itself: a file larger than one block (or grown
    // past it while read), or one the prefetcher did not reach before a cancellation.
    bool prepared = false;
    std::int64_t size = 0;                 // `_stat_size` before the file was opened, 0 when unreadable
    std::int64_t modified = 0;             // entry_modified_time of the open file
    std::optional<std::string> failure;    // why the file could not be opened or read
    std::uint64_t data_size = 0;           // bytes read
    std::uint32_t crc = 0;
    std::vector<unsigned char> deflated;   // the complete Deflate stream of the data
};

// Reads and compresses the small files of the list ahead of the archive writer, on helper
// threads (lanes) that take the files in turn, so lane k has files k, k + LANES, ... Files that
// fit one block (1 MiB) are read whole and compressed in one call; each lane's results wait in a
// queue bounded by bytes and count, so memory stays small whatever the list, and the writer takes
// them back in list order. A cancellation stops each lane before its next file, so a lane does at
// most one file's block of work after "Cancelar", and ends every wait on either side.
class SmallEntryPrefetcher {
public:
    static constexpr std::size_t LANES = 2;
    static constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;  // per lane
    static constexpr std::size_t MAX_QUEUED_ENTRIES = 256;             // per lane
    static constexpr std::size_t WAKE_BATCH = 16;
    // How often a waiting side looks at the cancel flag.
    static constexpr std::chrono::milliseconds CANCEL_POLL{50};

    // `files` must outlive the prefetcher.
    SmallEntryPrefetcher(const core::FileSelection& files, const core::CancelEvent& cancel);
    // Stops and joins the threads.
    ~SmallEntryPrefetcher();
    SmallEntryPrefetcher(const SmallEntryPrefetcher&) = delete;
    SmallEntryPrefetcher& operator=(const SmallEntryPrefetcher&) = delete;

    // The next file's entry, in list order; waits for its lane when that is behind.
    PreparedEntry next();

private:
    struct Lane {
        std::deque<PreparedEntry> ready;
        std::size_t queued_bytes = 0;
        bool finished = false;  // the lane's thread has ended, early or not
        bool writer_waiting = false;
        bool wake_writer = false;
        bool helper_waiting = false;
        std::thread worker;
    };

    static bool is_full(const Lane& lane);
    static bool has_room(const Lane& lane);
    void run(std::size_t lane);
    void stop() noexcept;
    static PreparedEntry prepare(const std::filesystem::path& file, WholeBufferDeflater& deflater,
                                 std::vector<unsigned char>& buffer);

    const core::FileSelection& files_;
    core::CancelEvent cancel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Lane lanes_[LANES];
    std::size_t next_ = 0;  // index of the file next() hands out
    bool stop_ = false;
};

}  // namespace tavorel::zip
