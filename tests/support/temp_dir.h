#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tavorel::test {

// A fresh folder under the system's temporary folder, removed with everything below it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // In the system's own separators, so that "a/b" compares equal to what the program reports on
    // Windows too.
    std::filesystem::path operator/(const std::filesystem::path& rel) const {
        return (path_ / rel).make_preferred();
    }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// Writes `size` bytes of a repeating, position-dependent pattern.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size);
std::string read_file(const std::filesystem::path& path);
// Every regular file below `root` by "/"-separated relative path, with its bytes; nothing for a
// missing root.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// Sets access and modification times (seconds since the epoch, with fractions).
void set_file_times(const std::filesystem::path& path, double atime, double mtime);

// True when permission bits are enforced for this process (not root with DAC override).
// Tests of unreadable files skip with a clear reason when this is false; the project's test
// command runs the suite with those capabilities dropped, so in CI they really run.
// On Windows always true: Unreadable locks instead of changing permissions.
bool permissions_enforced();

// Makes a file or folder unreadable for the lifetime of the object. POSIX: mode 000, then
// 0755/0644 again. Windows: the path is held open without any sharing, so every other open,
// listing included, fails with a sharing violation (the counterpart of a file another program
// keeps locked); it can then not be renamed or removed either, unlike a mode-000 file.
class Unreadable {
public:
    explicit Unreadable(std::filesystem::path path);
    ~Unreadable();
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;

private:
    std::filesystem::path path_;
    bool is_dir_;
    void* lock_ = nullptr;  // Windows: the exclusive handle
};

}  // namespace tavorel::test

#define TAVOREL_REQUIRE_PERMISSIONS()                                                        \
    do {                                                                                     \
        if (!::tavorel::test::permissions_enforced())                                        \
            GTEST_SKIP() << "chmod 000 does not bite for this process (root with DAC "       \
                            "override); run through scripts/test.sh, which drops it";        \
    } while (0)
