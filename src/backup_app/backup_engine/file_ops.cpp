/*
 * Wraps POSIX file calls on paths that first go through _long, and turns each failure into a
 * FileSystemError, or into a DestinationWriteError when fail_write sees an errno meaning the
 * destination cannot take writes. File owns one descriptor: moves hand it over and the destructor
 * closes it. Copies go block by block through copy_block, checking the cancel event between
 * blocks, then carry over the source's access and modification times. Tree removal opens every
 * entry relative to its folder without following links, and the JSON reader turns any problem into
 * an empty object.
 */
#include "backup_app/backup_engine/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/platform/crypto.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

FileSystemError::FileSystemError(int error_code, const std::string& path)
    : BackupError(std::string(std::strerror(error_code)) + ": '" + path + "'"), error_code_(error_code) {}

// These codes mean the output cannot take more data (full disk, quota, read-only, I/O error, file
// too large), so one failure here stands for every later file as well.
bool is_destination_write_failure(int error_code) {
    switch (error_code) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EIO:
        case EFBIG:
            return true;
        default:
            return false;
    }
}

std::string destination_write_message(const std::string& destination, int error_code) {
    return "Não foi possível gravar no destino " + destination + ": " + std::strerror(error_code);
}

namespace {

// Keeps the system error code and the path text in the exception.
[[noreturn]] void fail(int error_code, const fs::path& path) { throw FileSystemError(error_code, path.string()); }

// A failure while putting data into an output: a full, read-only or failing destination ends the
// run instead of skipping one file after another.
[[noreturn]] void fail_write(int error_code, const fs::path& path) {
    if (is_destination_write_failure(error_code)) throw DestinationWriteError(error_code, path.string());
    throw FileSystemError(error_code, path.string());
}

// Example: tv_sec 10 and tv_nsec 500000000 give 10.5 seconds.
double to_seconds(const timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Uses stat, not lstat, so a link reports its target's size and times.
struct stat stat_long(const fs::path& path) {
    struct stat st {};
    fs::path p = _long(path);
    if (::stat(p.c_str(), &st) != 0) fail(errno, p);
    return st;
}

}  // namespace

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// Setting the source's fd_ to -1 makes sure only one of the two objects closes the descriptor.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// Retries when a signal interrupts the call; returns 0 only at end of file, and may return fewer
// bytes than asked.
std::size_t File::read(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail(errno, path_);
    }
}

// write may take only part of the buffer, so this loops. Example: 10 bytes written as 4 then 6
// move p forward 4, then 6.
void File::write(const void* buffer, std::size_t size) {
    const char* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_write(errno, path_);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// fd_ is cleared before closing, so a throw here never leaves the destructor to close the same
// descriptor again. EINTR counts as closed.
void File::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail_write(errno, path_);
}

File _open_long(const fs::path& path, OpenMode mode) {
    fs::path p = _long(path);
    // Write mode truncates an existing file; the 0666 mode is still narrowed by the process umask.
    int flags = mode == OpenMode::read_bytes ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A failed open for writing is a destination failure, so a full or read-only target ends
        // the run.
        if (mode == OpenMode::write_bytes) fail_write(errno, p);
        fail(errno, p);
    }
    return File(fd, p);
}

void _makedirs_long(const fs::path& path) {
    fs::path p = _long(path);
    std::error_code ec;
    fs::create_directories(p, ec);
    // create_directories reports through ec, which is mapped like a write failure.
    if (ec) fail_write(ec.value(), p);
}

void _unlink_long(const fs::path& path) {
    fs::path p = _long(path);
    if (::unlink(p.c_str()) != 0) fail(errno, p);
}

std::int64_t _stat_size(const fs::path& path) { return static_cast<std::int64_t>(stat_long(path).st_size); }

FileTimes _stat_times(const fs::path& path) {
    struct stat st = stat_long(path);
    return {to_seconds(st.st_atim), to_seconds(st.st_mtim)};
}

// Example: 2 seconds and 5 nanoseconds give 2000000005.
std::int64_t _stat_mtime_ns(const fs::path& path) {
    struct stat st = stat_long(path);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// _absolute gives even a bare file name a parent folder, which is created before the open.
void _write_text_long(const fs::path& path, const std::string& content) {
    fs::path abs = _absolute(path);
    if (abs.has_parent_path()) _makedirs_long(abs.parent_path());
    File f = _open_long(abs, OpenMode::write_bytes);
    f.write(content.data(), content.size());
    f.close();
}

// A missing file, a parse error, a non-object value or any exception all give an empty object, so
// callers cannot tell them apart.
nlohmann::json _read_json_long(const fs::path& path) {
    try {
        std::ifstream in(_long(path), std::ios::binary);
        if (!in) return nlohmann::json::object();
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The parser rejects invalid UTF-8 in strings; a byte-order mark is not JSON either.
        if (text.starts_with("\xEF\xBB\xBF")) return nlohmann::json::object();
        auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!value.is_object()) return nlohmann::json::object();
        return value;
    } catch (...) {
        return nlohmann::json::object();
    }
}

// Reads in BLOCK_SIZE chunks and checks the cancel event before each read, so a cancel stops a
// large file between chunks.
std::string _sha256_file(const fs::path& path, const CancelEvent& cancel_event) {
    File f = _open_long(path, OpenMode::read_bytes);
    platform::Sha256Digest digest;
    try {
        platform::Sha256 sha;
        std::vector<unsigned char> buffer(BLOCK_SIZE);
        for (;;) {
            cancel_event.throw_if_set("Cancelado.");
            std::size_t n = f.read(buffer.data(), buffer.size());
            if (n == 0) break;
            sha.update(buffer.data(), n);
        }
        digest = sha.finish();
    } catch (const platform::CryptoError&) {
        throw BackupError("Falha ao iniciar o cálculo de SHA-256.");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7".
    for (unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xf]);
    }
    return out;
}

std::size_t copy_block(File& src, File& dst) {
#ifdef __linux__
    // The kernel copies without a round trip through user space. On any failure this block goes
    // through read/write instead, which also names the file that failed.
    for (;;) {
        ssize_t n = ::copy_file_range(src.fd(), nullptr, dst.fd(), nullptr, BLOCK_SIZE, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        // These can only come from the target; an EIO could be either side, and the read/write
        // below tells which.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS) fail_write(errno, dst.path());
        if (errno != EINTR) break;
    }
#endif
    // One buffer per thread, reused across calls; it is used only for the fallback read and write.
    static thread_local std::vector<char> buffer(BLOCK_SIZE);
    std::size_t n = src.read(buffer.data(), buffer.size());
    if (n > 0) dst.write(buffer.data(), n);
    return n;
}

// Never throws; false means the source's times could not be read or applied.
bool copy_times(const File& src, const File& dst) noexcept {
    struct stat st {};
    if (::fstat(src.fd(), &st) != 0) return false;
    timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(dst.fd(), times) == 0;
}

void _copy_file_long(const fs::path& src, const fs::path& dst, const CancelEvent& cancel_event) {
    {
        File in = _open_long(src, OpenMode::read_bytes);
        File out = _open_long(dst, OpenMode::write_bytes);
        for (;;) {
            cancel_event.throw_if_set("Cancelado.");
            if (copy_block(in, out) == 0) break;
        }
        out.close();
    }
    try {
        FileTimes t = _stat_times(src);
        timespec times[2];
        for (int i = 0; i < 2; ++i) {
            // Splits seconds into whole and fractional parts: 10.25 gives tv_sec 10 and tv_nsec
            // 250000000.
            double s = i == 0 ? t.atime : t.mtime;
            times[i].tv_sec = static_cast<time_t>(s);
            times[i].tv_nsec = static_cast<long>((s - static_cast<double>(times[i].tv_sec)) * 1e9);
        }
        fs::path d = _long(dst);
        ::utimensat(AT_FDCWD, d.c_str(), times, 0);
    } catch (...) {
    }
}

namespace {

// Empties the open folder `dfd`, deepest folders first. Every entry is opened relative to its own
// folder and never through a link, so a link inside the tree (or one swapped in while the removal
// runs) is removed as a link and whatever it points to is left alone.
void empty_folder_at(int dfd) {
    // fdopendir takes over the descriptor and closedir closes it. The dup keeps dfd open for the
    // unlinkat and openat calls that follow.
    int list_fd = ::dup(dfd);
    if (list_fd < 0) return;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> files, subfolders;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Skips "." and "..".
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems report no type in readdir; fstatat without following links decides,
        // and a link is treated as a file.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        (is_dir ? subfolders : files).emplace_back(name);
    }
    ::closedir(dir);
    // Failures of single removals are ignored; the final rmdir of a folder that is not empty then
    // fails quietly as well.
    for (const auto& name : files) ::unlinkat(dfd, name.c_str(), 0);
    for (const auto& name : subfolders) {
        // O_NOFOLLOW makes a link fail with ELOOP instead of opening the folder it points to.
        int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            empty_folder_at(sub);
            ::close(sub);
            ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else if (errno == ELOOP || errno == ENOTDIR) {
            ::unlinkat(dfd, name.c_str(), 0);  // no longer a folder: remove the entry itself
        }
    }
}

}  // namespace

// Never throws and reports nothing; whatever cannot be removed stays.
void _rmtree_long(const fs::path& path) {
    fs::path root;
    try {
        root = _long(path);
    } catch (...) {
        return;
    }
    // The root is also opened without following links, so a root that is a link never has its
    // target emptied.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link where the folder was expected goes as a link; its target is never emptied.
        struct stat st {};
        if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(root.c_str());
        return;
    }
    empty_folder_at(fd);
    ::close(fd);
    ::rmdir(root.c_str());
}

// symlink_status sees a link as itself, so a link to a folder is unlinked, not emptied. True means
// an existing entry was found and its removal was attempted; a tree that was only partly removed
// still gives true.
bool _delete_tree_or_file(const fs::path& path) {
    try {
        std::error_code ec;
        auto st = fs::symlink_status(path, ec);
        if (ec) return false;
        if (fs::is_directory(st)) {
            _rmtree_long(path);
            return true;
        }
        if (fs::exists(st)) {
            _unlink_long(path);
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace tavorel::backup_engine
