#include "backup_app/backup_engine/mirror_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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

MirrorWriter::MirrorWriter(int root_fd, fs::path mirror_root) : root_fd_(root_fd), mirror_root_(std::move(mirror_root)) {}

MirrorWriter::~MirrorWriter() { finish(); }

void MirrorWriter::finish() {
    if (!spare_.is_open()) return;
    spare_ = File();
    ::unlinkat(spare_dir_.get(), spare_name_.c_str(), 0);
    spare_dir_.reset();
}

int MirrorWriter::open_folder(const std::string& folder_rel) {
    if (have_folder_ && folder_rel == folder_rel_) return folder_.get() >= 0 ? folder_.get() : root_fd_;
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
            if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) throw FileSystemError(errno, reached.string());
            next = ::openat(at, part.c_str(), DIR_FLAGS);
        }
        // A link where a folder belongs is not entered: it fails like a file in the way.
        if (next < 0) throw FileSystemError(errno == ELOOP ? ENOTDIR : errno, reached.string());
        folder = FolderFd(next);
        at = next;
        start = end + 1;
    }
    folder_ = std::move(folder);
    folder_rel_ = folder_rel;
    have_folder_ = true;
    return folder_.get() >= 0 ? folder_.get() : root_fd_;
}

bool MirrorWriter::take_spare(int dfd, std::string& temp, File& out) {
    if (!spare_.is_open()) return false;
    if (spare_rel_ != folder_rel_) {
        // Into the folder of this copy, so that it can replace the target there.
        if (::renameat2(spare_dir_.get(), spare_name_.c_str(), dfd, spare_name_.c_str(), RENAME_NOREPLACE) != 0) {
            finish();
            return false;
        }
        spare_dir_ = FolderFd(::dup(dfd));
        spare_rel_ = folder_rel_;
        if (spare_dir_.get() < 0) {
            spare_ = File();
            ::unlinkat(dfd, spare_name_.c_str(), 0);
            return false;
        }
    }
    if (::lseek(spare_.fd(), 0, SEEK_SET) != 0) {
        finish();
        return false;
    }
    temp = std::move(spare_name_);
    out = std::move(spare_);
    spare_dir_.reset();
    return true;
}

void MirrorWriter::keep_spare(int dfd, std::string temp, File file) {
    finish();
    FolderFd dir(::dup(dfd));
    if (dir.get() < 0) {
        file = File();
        ::unlinkat(dfd, temp.c_str(), 0);
        return;
    }
    spare_dir_ = std::move(dir);
    spare_name_ = std::move(temp);
    spare_rel_ = folder_rel_;
    spare_ = std::move(file);
}

bool MirrorWriter::replace(int dfd, const std::string& temp, const std::string& name) {
    if (exchange_supported_) {
        if (::renameat2(dfd, temp.c_str(), dfd, name.c_str(), RENAME_EXCHANGE) == 0) {
            // The previous mirror file now carries the temporary name.
            struct stat before {};
            if (::fstatat(dfd, temp.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(before.st_mode)) {
                // A folder held the name: put it back, the copy fails as a plain rename would.
                ::renameat2(dfd, temp.c_str(), dfd, name.c_str(), RENAME_EXCHANGE);
                return false;
            }
            if (S_ISREG(before.st_mode) && before.st_nlink == 1) {
                int fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                struct stat opened {};
                if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == before.st_ino &&
                    opened.st_dev == before.st_dev && opened.st_nlink == 1) {
                    keep_spare(dfd, temp, File(fd, mirror_root_ / folder_rel_ / temp));
                    return true;
                }
                if (fd >= 0) ::close(fd);
            }
            // A link, a file with other names or anything else goes as it is; nothing it leads to
            // is touched.
            ::unlinkat(dfd, temp.c_str(), 0);
            return true;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            exchange_supported_ = false;
        else if (errno != ENOENT)
            return false;
    }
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
    File out;
    if (!take_spare(dfd, temp, out)) {
        int fd = _create_temp_at(dfd, "copy", temp);
        if (fd < 0) return;
        out = File(fd, mirror_root_ / folder_rel / temp);
    }
    bool done = false;
    try {
        std::int64_t written = 0;
        for (;;) {
            if (cancel_event.is_set()) break;
            std::size_t n = copy_block(in, out);
            if (n == 0) {
                done = true;
                break;
            }
            written += static_cast<std::int64_t>(n);
        }
        // A reused file may have been longer than this one.
        if (done && ::ftruncate(out.fd(), written) != 0) done = false;
        if (done) {
            copy_times(in, out);  // a failure to set the times is ignored
            out.close();
            done = replace(dfd, temp, name);
        }
    } catch (const BackupError&) {
        done = false;
    }
    if (!done) {
        out = File();
        ::unlinkat(dfd, temp.c_str(), 0);
    }
}

}  // namespace tavorel::backup_engine
