#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "backup_app/core/file_walk.h"
#include "backup_app/core/path_list.h"

namespace tavorel::backup_engine {

// Asks the system to start reading the next files of a walk while the current one is copied, so
// that reading from disk and writing overlap. A helper thread walks the same tree in the same
// order and stays at most `lookahead` files ahead of the copier. Only a hint: whatever fails here
// is ignored, and the copy reads every file itself.
class SourcePrefetch {
public:
    // Walks `root` as the copier's own walk does, leaving out the same folders.
    explicit SourcePrefetch(std::filesystem::path root, core::LeftOutFolders left_out = {},
                            std::size_t lookahead = 128);
    // Follows a list the copier goes through in order; the list must outlive this object.
    explicit SourcePrefetch(const core::FileSelection& files, std::size_t lookahead = 128);
    ~SourcePrefetch();
    SourcePrefetch(const SourcePrefetch&) = delete;
    SourcePrefetch& operator=(const SourcePrefetch&) = delete;

    // The copier is done with one more file.
    void advance();

private:
    template <typename NextFile>
    void run(NextFile next_file, std::size_t lookahead) noexcept;
    template <typename NextFile>
    void hint_ahead(NextFile& next_file, std::size_t lookahead);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t consumed_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tavorel::backup_engine
