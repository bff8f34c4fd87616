#include "backup_app/backup_engine/mirror_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "backup_app/backup_engine/errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

FolderFd& FolderFd::operator=(FolderFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FolderFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int _create_temp_at(int dfd, const char* kind, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Short whatever the name it stands in for, so it always fits.
        name = ".tavorel-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
        int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

MirrorWriteError::MirrorWriteError(int error_code, const fs::path& mirror_root)
    : DestinationWriteError(error_code, mirror_root.string()),
      message_(destination_write_message(mirror_root.string(), error_code)) {}

namespace {

// How the data of one file went.
struct DataResult {
    bool complete = false;
    int write_error = 0;  // set when writing the copy failed; 0 when the source failed or cancelled
};

// Moves the bytes of `in` to `out` in blocks of at most BLOCK_SIZE, testing the cancel flag before
// each. The kernel copies where it can; a block it refuses goes through read and write, which also
// tell a failing source from a failing mirror.
DataResult copy_data(int in, int out, const CancelEvent& cancel_event) {
    static thread_local std::vector<char> buffer;
    bool in_kernel = true;
    for (;;) {
        if (cancel_event.is_set()) return {};
#ifdef __linux__
        if (in_kernel) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, BLOCK_SIZE, 0);
            if (n > 0) continue;
            if (n == 0) return {.complete = true};
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
                in_kernel = false;
        }
#else
        in_kernel = false;
#endif
        if (buffer.empty()) buffer.resize(BLOCK_SIZE);
        ssize_t n;
        do {
            n = ::read(in, buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return {};
        if (n == 0) return {.complete = true};
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return {.write_error = errno};
            }
            done += w;
        }
    }
}

}  // namespace

void BackgroundRemover::remove(std::shared_ptr<FolderFd> keep, int dfd, std::string name) {
    std::unique_lock lock(mutex_);
    if (threads_.empty()) {
        stopping_ = false;
        for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run(); });
    }
    // A bound on the queue keeps the folders it holds open few.
    has_room_.wait(lock, [&] { return queue_.size() < 64 * thread_count_; });
    queue_.push_back({std::move(keep), dfd, std::move(name)});
    has_work_.notify_one();
}

void BackgroundRemover::finish() {
    {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        stopping_ = true;
    }
    has_work_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void BackgroundRemover::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        Item item = std::move(queue_.front());
        queue_.pop_front();
        has_room_.notify_one();
        lock.unlock();
        ::unlinkat(item.dfd, item.name.c_str(), 0);
        item.keep.reset();
        lock.lock();
    }
}

MirrorWriter::MirrorWriter(int root_fd, fs::path mirror_root) : root_fd_(root_fd), mirror_root_(std::move(mirror_root)) {}

void MirrorWriter::fail_write(int error_code) const { throw MirrorWriteError(error_code, mirror_root_); }

int MirrorWriter::open_folder(const std::string& folder_rel) {
    if (have_folder_ && folder_rel == folder_rel_) return folder_ ? folder_->get() : root_fd_;
    have_folder_ = false;
    FolderFd folder;
    int at = root_fd_;
    fs::path reached = mirror_root_;
    std::size_t start = 0;
    while (start < folder_rel.size()) {
        std::size_t end = folder_rel.find('/', start);
        if (end == std::string::npos) end = folder_rel.size();
        const std::string part = folder_rel.substr(start, end - start);
        reached /= part;
        int next = ::openat(at, part.c_str(), DIR_FLAGS);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                if (is_destination_write_failure(errno)) fail_write(errno);
                throw FileSystemError(errno, reached.string());
            }
            next = ::openat(at, part.c_str(), DIR_FLAGS);
        }
        // A link where a folder belongs is not entered: it fails like a file in the way.
        if (next < 0) throw FileSystemError(errno == ELOOP ? ENOTDIR : errno, reached.string());
        folder = FolderFd(next);
        at = next;
        start = end + 1;
    }
    // Shared with the removals still queued in this folder.
    folder_ = folder.get() >= 0 ? std::make_shared<FolderFd>(std::move(folder)) : nullptr;
    folder_rel_ = folder_rel;
    have_folder_ = true;
    return folder_ ? folder_->get() : root_fd_;
}

bool MirrorWriter::replace(int dfd, const std::string& temp, const std::string& name) {
    if (exchange_supported_) {
        // The names are swapped and the replaced file, now under the temporary name, is removed
        // in the background (see BackgroundRemover).
        if (::renameat2(dfd, temp.c_str(), dfd, name.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat replaced {};
            if (::fstatat(dfd, temp.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(replaced.st_mode)) {
                // A folder held the name: put it back; the copy fails as a plain rename would.
                ::renameat2(dfd, temp.c_str(), dfd, name.c_str(), RENAME_EXCHANGE);
                errno = EISDIR;
                return false;
            }
            // A file, or a link, which goes as a link: nothing it leads to is touched.
            remover_.remove(folder_, dfd, temp);
            return true;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            exchange_supported_ = false;
        else if (errno != ENOENT)  // ENOENT: nothing to replace
            return false;
    }
    // Replaces a file or a link of that name, never a folder.
    return ::renameat(dfd, temp.c_str(), dfd, name.c_str()) == 0;
}

void MirrorWriter::copy(const fs::path& source, const std::string& folder_rel, const std::string& name,
                        const CancelEvent& cancel_event) {
    const int dfd = open_folder(folder_rel);
    if (cancel_event.is_set()) return;
    File in;
    try {
        in = _open_long(source, OpenMode::read_bytes);
    } catch (const BackupError&) {
        return;
    }
    std::string temp;
    const int out = _create_temp_at(dfd, "copy", temp);
    if (out < 0) {
        if (is_destination_write_failure(errno)) fail_write(errno);
        return;
    }
    // Whatever ends this copy early removes its temporary file, a failure of the mirror included.
    struct Temporary {
        int dfd;
        const std::string& name;
        int fd;
        bool placed = false;
        ~Temporary() {
            if (fd >= 0) ::close(fd);
            if (!placed) ::unlinkat(dfd, name.c_str(), 0);
        }
    } temporary{dfd, temp, out};

    const DataResult data = copy_data(in.fd(), out, cancel_event);
    if (data.write_error != 0 && is_destination_write_failure(data.write_error)) fail_write(data.write_error);
    if (!data.complete) return;
    struct stat st {};
    if (::fstat(in.fd(), &st) == 0) {
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);  // a failure to set the times is ignored
    }
    temporary.fd = -1;
    // Some file systems report a failed write only here.
    if (::close(out) != 0 && errno != EINTR) {
        if (is_destination_write_failure(errno)) fail_write(errno);
        return;
    }
    if (!replace(dfd, temp, name)) {
        if (is_destination_write_failure(errno)) fail_write(errno);
        return;
    }
    temporary.placed = true;
}

}  // namespace tavorel::backup_engine
