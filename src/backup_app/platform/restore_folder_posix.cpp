#include "backup_app/platform/restore_folder.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Calls this file system does not offer.
bool is_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// A hard link is missing from FUSE mounts such as sshfs and from FAT (EPERM there).
bool is_link_unsupported(int error) { return error == EPERM || error == ENOSYS || error == ENOTSUP; }

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return EntryKind::link;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISREG(mode)) return EntryKind::file;
    return EntryKind::other;
}

// Renames inside one folder without ever replacing what stands under `to`.
int rename_no_replace_at(int dfd, const char* from, const char* to) {
    if (!_testing::without_no_replace_rename) {
        if (::renameat2(dfd, from, dfd, to, RENAME_NOREPLACE) == 0) return 0;
        if (!is_unsupported(errno)) return errno;
        // A hard link cannot replace anything either.
        if (::linkat(dfd, from, dfd, to, 0) == 0) {
            ::unlinkat(dfd, from, 0);
            return 0;
        }
        if (!is_link_unsupported(errno)) return errno;
    }
    // Neither call: the name is checked free, then renamed to. Someone who takes the name in that
    // instant loses it, but only to a file of this restore, inside this folder.
    struct stat st {};
    if (::fstatat(dfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(dfd, from, dfd, to) == 0 ? 0 : errno;
}

}  // namespace

RestoreFolder::~RestoreFolder() {
    if (fd_ >= 0) ::close(fd_);
}

RestoreFolder::RestoreFolder(RestoreFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

RestoreFolder& RestoreFolder::operator=(RestoreFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

bool RestoreFolder::is_open() const noexcept { return fd_ >= 0; }

namespace {

// Takes the identity of the folder just opened as `fd`; false (with `error` set) when it fails.
bool identify(int fd, std::uint64_t& device, std::uint64_t& inode, int& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return false;
    }
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

}  // namespace

RestoreFolder RestoreFolder::open(const fs::path& path, int& error) noexcept {
    RestoreFolder folder;
    error = 0;
    try {
        folder.path_ = path;
    } catch (...) {
        error = ENOMEM;
        return folder;
    }
    folder.fd_ = ::open(path.c_str(), DIR_FLAGS);
    if (folder.fd_ < 0)
        error = errno;
    else if (!identify(folder.fd_, folder.device_, folder.inode_, error))
        folder = RestoreFolder();
    return folder;
}

RestoreFolder RestoreFolder::open_child(const fs::path& name, bool create, int& error, bool& creating) const noexcept {
    RestoreFolder child;
    error = 0;
    creating = false;
    try {
        child.path_ = path_ / name;
    } catch (...) {
        error = ENOMEM;
        return child;
    }
    child.fd_ = ::openat(fd_, name.c_str(), DIR_FLAGS | O_NOFOLLOW);
    if (child.fd_ < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
            error = errno;
            creating = true;
            return child;
        }
        child.fd_ = ::openat(fd_, name.c_str(), DIR_FLAGS | O_NOFOLLOW);
    }
    // A link where a folder belongs is not entered: it fails like a file in the way.
    if (child.fd_ < 0)
        error = errno == ELOOP ? ENOTDIR : errno;
    else if (!identify(child.fd_, child.device_, child.inode_, error))
        child = RestoreFolder();
    return child;
}

bool RestoreFolder::holds(const fs::path& name, const RestoreFolder& child) const noexcept {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == child.device_ &&
           static_cast<std::uint64_t>(st.st_ino) == child.inode_;
}

int RestoreFolder::kind_of(const fs::path& name, EntryKind& kind) const noexcept {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    kind = kind_of_mode(st.st_mode);
    return 0;
}

NativeFile RestoreFolder::create_file(const fs::path& name, int& error) const noexcept {
    const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return fd < 0 ? NativeFile() : NativeFile::adopt(fd);
}

int RestoreFolder::commit(NativeFile& file, const fs::path& temp, const fs::path& name, bool replace) const noexcept {
    // Closed first: some file systems report a failed write only when the file is closed, and
    // such a file must not take the name.
    if (const int error = file.close()) return error;
    if (replace) return ::renameat(fd_, temp.c_str(), fd_, name.c_str()) == 0 ? 0 : errno;
    return rename_no_replace_at(fd_, temp.c_str(), name.c_str());
}

void RestoreFolder::discard(NativeFile& file, const fs::path& temp) const noexcept {
    if (file.is_open()) (void)file.close();
    ::unlinkat(fd_, temp.c_str(), 0);
}

}  // namespace tavorel::platform
