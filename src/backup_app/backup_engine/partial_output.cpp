#include "backup_app/backup_engine/partial_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/long_path.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

constexpr std::string_view PARTIAL_PREFIX = ".tavorel-tmp-";
// A working copy of a live run is locked within microseconds of its creation; one that stayed
// unlocked this long belongs to no run, even if its process number now names another process.
constexpr std::time_t STALE_AFTER_SECONDS = 60;

std::atomic<unsigned> next_sequence{1};

[[noreturn]] void fail_write(int error_code, const fs::path& path) {
    if (is_destination_write_failure(error_code)) throw DestinationWriteError(error_code, path.string());
    throw FileSystemError(error_code, path.string());
}

bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void flush_folder_entry(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Some file systems cannot sync a folder; the data itself was flushed already.
    (void)::fsync(fd);
    ::close(fd);
}

// Renames without ever replacing an existing entry. throws FileSystemError (EEXIST when taken)
void rename_no_replace(const fs::path& from, const fs::path& to, bool is_folder) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) throw FileSystemError(err, to.string());
    // File systems without the no-replace flag: a hard link cannot replace anything either.
    if (!is_folder) {
        if (::link(from.c_str(), to.c_str()) != 0) throw FileSystemError(errno, to.string());
        ::unlink(from.c_str());
        return;
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) throw FileSystemError(EEXIST, to.string());
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileSystemError(errno, to.string());
}

std::optional<long> pid_of(std::string_view name) {
    if (!name.starts_with(PARTIAL_PREFIX)) return std::nullopt;
    name.remove_prefix(PARTIAL_PREFIX.size());
    long pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-' || pid <= 0)
        return std::nullopt;
    return pid;
}

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

bool is_partial_output_name(const std::string& name) { return pid_of(name).has_value(); }

PartialOutput::PartialOutput(Kind kind, fs::path final_path) : kind_(kind), final_path_(std::move(final_path)) {
    const std::string name = std::string(PARTIAL_PREFIX) + std::to_string(::getpid()) + "-" +
                             std::to_string(next_sequence.fetch_add(1)) + "-" + final_path_.filename().string();
    temp_path_ = final_path_.parent_path() / name;
    if (kind_ == Kind::folder) {
        fs::path p = _long(temp_path_);
        if (::mkdir(p.c_str(), 0777) != 0) fail_write(errno, p);
        lock_fd_ = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd_ < 0) {
            int err = errno;
            ::rmdir(p.c_str());
            throw FileSystemError(err, p.string());
        }
        (void)lock_now(lock_fd_);
    }
}

void PartialOutput::lock_file() {
    fs::path p = _long(temp_path_);
    lock_fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd_ < 0) throw FileSystemError(errno, p.string());
    (void)lock_now(lock_fd_);
}

PartialOutput::~PartialOutput() {
    if (!committed_) {
        // Removed while still locked, so no other run takes it for a leftover of its own.
        if (kind_ == Kind::folder)
            _rmtree_long(temp_path_);
        else
            ::unlink(_long(temp_path_).c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path PartialOutput::commit() {
    fs::path temp = _long(temp_path_);
    if (lock_fd_ < 0) throw FileSystemError(EBADF, temp.string());
    // One flush per run: the archive's data, or every file of the folder tree at once.
    int rc = kind_ == Kind::folder ? ::syncfs(lock_fd_) : ::fdatasync(lock_fd_);
    if (rc != 0) fail_write(errno, final_path_.parent_path());

    for (int attempt = 0;; ++attempt) {
        try {
            rename_no_replace(temp, _long(final_path_), kind_ == Kind::folder);
            break;
        } catch (const FileSystemError& e) {
            // Another run took the name since it was chosen: the next free one is used instead.
            if (e.error_code() != EEXIST || attempt >= 100) throw;
            final_path_ = unique_path(final_path_);
        }
    }
    committed_ = true;
    flush_folder_entry(_long(final_path_.parent_path()));
    ::close(lock_fd_);
    lock_fd_ = -1;
    return final_path_;
}

void remove_stale_partial_outputs(const fs::path& destination) {
    fs::path dir_path;
    try {
        dir_path = _long(destination);
    } catch (...) {
        return;
    }
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (pid_of(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);

    const std::time_t now = std::time(nullptr);
    for (const std::string& name : names) {
        fs::path p = dir_path / name;
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        bool stale = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && lock_now(fd) &&
                     (!process_alive(*pid_of(name)) || now - st.st_mtime >= STALE_AFTER_SECONDS);
        if (stale) {
            if (S_ISDIR(st.st_mode))
                _rmtree_long(p);
            else
                ::unlink(p.c_str());
        }
        ::close(fd);
    }
}

}  // namespace tavorel::backup_engine
