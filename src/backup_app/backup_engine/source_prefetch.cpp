#include "backup_app/backup_engine/source_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include "backup_app/backup_engine/file_walk.h"

namespace tavorel::backup_engine {

namespace {
// The system's own read-ahead takes over once a file is being read sequentially.
constexpr off_t PREFETCH_BYTES = 4 * 1024 * 1024;
}  // namespace

SourcePrefetch::SourcePrefetch(std::filesystem::path root, std::size_t lookahead)
    : thread_([this, root = std::move(root), lookahead] {
          FileWalk walk(root);
          run([&walk] { return walk.next(); }, lookahead);
      }) {}

SourcePrefetch::SourcePrefetch(const std::vector<std::filesystem::path>& files, std::size_t lookahead)
    : thread_([this, &files, lookahead] {
          std::size_t i = 0;
          run([&]() -> std::optional<std::filesystem::path> {
              if (i == files.size()) return std::nullopt;
              return files[i++];
          },
              lookahead);
      }) {}

SourcePrefetch::~SourcePrefetch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SourcePrefetch::advance() {
    {
        std::lock_guard lock(mutex_);
        ++consumed_;
    }
    cv_.notify_all();
}

template <typename NextFile>
void SourcePrefetch::run(NextFile next_file, std::size_t lookahead) {
    std::size_t issued = 0;
    while (auto file = next_file()) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stop_ || issued < consumed_ + lookahead; });
            if (stop_) return;
        }
        int fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
#ifdef __linux__
            ::readahead(fd, 0, PREFETCH_BYTES);
#else
            ::posix_fadvise(fd, 0, PREFETCH_BYTES, POSIX_FADV_WILLNEED);
#endif
            ::close(fd);
        }
        ++issued;
    }
}

}  // namespace tavorel::backup_engine
