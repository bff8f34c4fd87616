#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace tavorel::test {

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
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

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

void set_file_times(const fs::path& path, double atime, double mtime) {
    auto to_ts = [](double t) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(std::floor(t));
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

Unreadable::~Unreadable() { ::chmod(path_.c_str(), is_dir_ ? 0755 : 0644); }

}  // namespace tavorel::test
