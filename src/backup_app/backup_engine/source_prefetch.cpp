#include "backup_app/backup_engine/source_prefetch.h"

#include <optional>

#include "backup_app/core/file_walk.h"
#include "backup_app/platform/native_file.h"

namespace tavorel::backup_engine {

namespace {
// The system's own read-ahead takes over once a file is being read sequentially.
constexpr std::size_t PREFETCH_BYTES = 4 * 1024 * 1024;
constexpr std::size_t CACHED_RUN_TO_STOP = 32;
}  // namespace

// Where the system offers no such hint the helper thread is not started at all.
SourcePrefetch::SourcePrefetch(std::filesystem::path root, core::LeftOutFolders left_out, std::size_t lookahead)
    : thread_(!platform::prefetch_supported()
                  ? std::thread()
                  : std::thread([this, root = std::move(root), left_out = std::move(left_out), lookahead] {
                        std::optional<core::FileWalk> walk;
                        run([&]() -> std::optional<std::filesystem::path> {
                            if (!walk) walk.emplace(root, left_out);
                            return walk->next();
                        },
                            lookahead);
                    })) {}

SourcePrefetch::SourcePrefetch(const core::FileSelection& files, std::size_t lookahead)
    : thread_(
          !platform::prefetch_supported() ? std::thread() : std::thread([this, &files, lookahead] {
              std::size_t i = 0;
              run(
                  [&]() -> std::optional<std::filesystem::path> {
                      if (i == files.size())
                          return std::nullopt;
                      return files.path(i++);
                  },
                  lookahead);
          })) {}

SourcePrefetch::~SourcePrefetch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SourcePrefetch::advance() {
    {
        std::lock_guard lock(mutex_);
        ++consumed_;
    }
    cv_.notify_all();
}

// The helper only gives hints, so any failure of its own (a folder it cannot list, memory) ends
// the helper and never the run or the process.
template <typename NextFile>
void SourcePrefetch::run(NextFile next_file, std::size_t lookahead) noexcept {
    try {
        hint_ahead(next_file, lookahead);
    } catch (...) {
    }
}

template <typename NextFile>
void SourcePrefetch::hint_ahead(NextFile& next_file, std::size_t lookahead) {
    std::size_t issued = 0;
    std::size_t cached_in_a_row = 0;
    while (auto file = next_file()) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stop_ || issued < consumed_ + lookahead; });
            if (stop_) return;
        }
        // A tree that is already in memory gains nothing and pays for the extra opens: after a run
        // of files whose first bytes were all cached, the helper stops.
        switch (platform::prefetch_file_start(*file, PREFETCH_BYTES)) {
            case platform::PrefetchResult::already_cached: ++cached_in_a_row; break;
            case platform::PrefetchResult::started: cached_in_a_row = 0; break;
            case platform::PrefetchResult::failed: break;
        }
        if (cached_in_a_row >= CACHED_RUN_TO_STOP) return;
        ++issued;
    }
}

}  // namespace tavorel::backup_engine
