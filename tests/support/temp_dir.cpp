/*
 * Builds the scratch-folder and file helpers for tests on both platforms. TempDir makes a uniquely
 * named folder under the system temporary folder, and its destructor first undoes what a failed
 * test may leave behind (read-only attributes on Windows, mode-000 folders on POSIX), then removes
 * the tree. The file helpers create parent folders, write exact bytes or a deterministic pattern,
 * and read files back whole, so that tests can compare trees through files_below. Tests call
 * permissions_enforced before Unreadable, because a mode-000 path blocks nothing for a process
 * that bypasses permission bits.
 */
#include "support/temp_dir.h"

#include "support/run_command.h"

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace tavorel::test {

#ifdef _WIN32
// create_directory returns false when the random name is already taken, so a clash just tries
// another name; after 100 failed attempts the constructor throws.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("tavorel-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // Under wine a link planted from the Linux side looks like a plain folder, and removing the
    // tree through it would empty what it points to: the Linux side removes the tree when it can.
    if (std::getenv("TAVOREL_HOST_COMMANDS") && run_command({"rm", "-rf", "--", path_.string()}).exit_code == 0 &&
        !fs::exists(path_))
        return;
    // This is reached when no host command is set, or when rm failed or left the folder in place.
    // The walk stops at its first error rather than throwing.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        DWORD attrs = ::GetFileAttributesW(it->path().c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
            ::SetFileAttributesW(it->path().c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    fs::remove_all(path_, ec);
}
#else
// mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable buffer
// that ends in NUL. It creates the folder itself, so no retry loop is needed.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavorel-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Restore permissions a failed test may have left, so the folder can be removed.
    std::error_code ec;
    // Only folders get 0755 again, because removing a file needs permission on its folder, not on
    // the file. Symlinks are skipped so that a link to a folder outside the tree keeps its mode.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
}
#endif

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Each byte depends on its absolute position, so a shifted or repeated block shows up when files
// are compared. For example, byte 7 is (217 + 1) & 0xff = 218. The last 64 KiB block writes only
// the bytes still owed, and a size of 0 leaves an empty file.
void write_pattern_file(const fs::path& path, std::uint64_t size) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 16, '\0');
    std::uint64_t pos = 0;
    while (pos < size) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - pos));
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(((pos + i) * 31 + (pos + i) / 7) & 0xff);
        out.write(block.data(), static_cast<std::streamsize>(n));
        pos += n;
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[e.path().lexically_relative(root).generic_string()] = read_file(e.path());
    return files;
}

#ifdef _WIN32
void set_file_times(const fs::path& path, double atime, double mtime) {
    // FILETIME counts 100 ns ticks since 1601-01-01.
    auto to_ft = [](double t) {
        // Seconds are scaled to 100 ns ticks and rounded, and the constant moves the count from
        // the Unix epoch onto the FILETIME scale. The 64-bit result is split into its two 32-bit
        // halves.
        auto ticks = static_cast<std::uint64_t>(std::llround(t * 1e7)) + 116444736000000000ULL;
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(ticks);
        ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return ft;
    };
    // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened, and FILE_FLAG_OPEN_REPARSE_POINT sets the
    // times of a link itself, matching AT_SYMLINK_NOFOLLOW on POSIX.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
    FILETIME a = to_ft(atime), m = to_ft(mtime);
    BOOL ok = ::SetFileTime(h, nullptr, &a, &m);
    ::CloseHandle(h);
    if (!ok) throw std::runtime_error("SetFileTime failed on " + path.string());
}

bool permissions_enforced() { return true; }

// is_dir_ reads path_, which works because path_ is declared first. A share mode of 0 makes the
// handle exclusive until the destructor closes it.
Unreadable::Unreadable(fs::path path) : path_(std::move(path)), is_dir_(fs::is_directory(path_)) {
    HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot lock " + path_.string());
    lock_ = h;
}

Unreadable::~Unreadable() { ::CloseHandle(static_cast<HANDLE>(lock_)); }
#else
void set_file_times(const fs::path& path, double atime, double mtime) {
    auto to_ts = [](double t) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(std::floor(t));
        // Rounding the fraction can reach a whole second: t = 1.9999999999 gives 1 s and
        // 1000000000 ns, which are carried to 2 s and 0 ns. Because floor is used, -1.5 gives -2 s
        // and 500000000 ns.
        ts.tv_nsec = static_cast<long>(std::llround((t - std::floor(t)) * 1e9));
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec += 1;
            ts.tv_nsec -= 1000000000L;
        }
        return ts;
    };
    timespec times[2] = {to_ts(atime), to_ts(mtime)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed on " + path.string());
}

bool permissions_enforced() {
    // The probe has its own TempDir, so it is removed afterwards. If open succeeds despite mode 0,
    // permission bits do not apply to this process.
    TempDir dir;
    fs::path probe = dir / "probe";
    write_file(probe, "x");
    ::chmod(probe.c_str(), 0);
    int fd = ::open(probe.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return true;
}

Unreadable::Unreadable(fs::path path) : path_(std::move(path)), is_dir_(fs::is_directory(path_)) {
    if (::chmod(path_.c_str(), 0) != 0) throw std::runtime_error("chmod failed on " + path_.string());
}

// Sets a fixed mode, 0755 or 0644, not whatever mode the path had before.
Unreadable::~Unreadable() { ::chmod(path_.c_str(), is_dir_ ? 0755 : 0644); }

#endif

}  // namespace tavorel::test
