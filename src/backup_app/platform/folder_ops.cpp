#include "backup_app/platform/folder_ops.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_app/platform/unique_fd.h"
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace _testing {
bool without_no_replace_rename = false;
std::function<void(const fs::path& to)> before_checked_rename;
int folder_flush_error = 0;
}  // namespace _testing

namespace {
constexpr std::size_t DEFAULT_NAME_LIMIT = 255;
}  // namespace

#ifdef _WIN32

namespace {

constexpr std::int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000LL;

int last_error() { return static_cast<int>(::GetLastError()); }

std::int64_t to_unix_ns(const FILETIME& ft) {
    const std::uint64_t v = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<std::int64_t>(v) - EPOCH_DIFFERENCE_100NS) * 100;
}

bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

EntryKind kind_of(DWORD attributes, DWORD reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(reparse_tag)) return EntryKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::file;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the part of `text` that names a drive or share and cannot be created.
std::size_t root_length(const std::wstring& text) {
    std::size_t at = 0;
    std::size_t components = 0;  // drive: one ("C:"), share: two (server, share)
    if (text.starts_with(L"\\\\?\\UNC\\")) {
        at = 8;
        components = 2;
    } else if (text.starts_with(L"\\\\?\\")) {
        at = 4;
        components = 1;
    } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        at = 2;
        components = 2;
    } else if (text.size() >= 2 && text[1] == L':') {
        return std::min<std::size_t>(text.size(), 3);
    } else {
        return 0;
    }
    for (; components > 0 && at < text.size(); --components) {
        while (at < text.size() && !is_separator(text[at])) ++at;
        if (at < text.size()) ++at;
    }
    return at;
}

// The folder that holds `text`, by text alone (nothing here goes through std::filesystem, which
// mishandles extended-length paths); empty at a root.
std::wstring parent_text(std::wstring text) {
    const std::size_t root = root_length(text);
    while (text.size() > root && is_separator(text.back())) text.pop_back();
    std::size_t at = text.size();
    while (at > root && !is_separator(text[at - 1])) --at;
    if (at <= root) return {};
    while (at > root && is_separator(text[at - 1])) --at;
    return text.substr(0, at);
}

std::wstring joined(const std::wstring& folder, const wchar_t* name) {
    std::wstring out = folder;
    if (!out.empty() && !is_separator(out.back())) out += L'\\';
    return out + name;
}

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Lists one folder through FindFirstFileExW, calling `each(find_data)` for every entry.
template <typename Each>
int for_each_entry(const std::wstring& folder, Each each) {
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(joined(folder, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const int error = last_error();
        if (error != ERROR_FILE_NOT_FOUND) return error;
        // Nothing matched: an empty folder (a drive's root has no "." entry), or no folder at all.
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
    }
    int error = 0;
    do {
        if (!is_dot_entry(data.cFileName)) each(data);
    } while (::FindNextFileW(find, &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) error = last_error();
    ::FindClose(find);
    return error;
}

HANDLE open_entry(const std::wstring& path, DWORD access, DWORD share, bool follow_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int info_of(HANDLE h, EntryInfo& info) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(h, &data)) return last_error();
    DWORD tag = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag_info{};
        // Without the tag, any reparse point is taken for a link: never followed is the safe side.
        tag = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag_info, sizeof tag_info)
                  ? tag_info.ReparseTag
                  : IO_REPARSE_TAG_SYMLINK;
    }
    info.kind = kind_of(data.dwFileAttributes, tag);
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.times = {to_unix_ns(data.ftLastAccessTime), to_unix_ns(data.ftLastWriteTime)};
    return 0;
}

// Empties and removes the folder `path`, which is held open without delete sharing while its
// entries go, so it cannot be renamed or swapped for a junction under the removal.
void remove_tree_at(const std::wstring& path) {
    HANDLE h = open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          /*follow_links=*/false);
    if (h == INVALID_HANDLE_VALUE) return;
    EntryInfo self;
    if (info_of(h, self) != 0 || self.kind != EntryKind::folder) {
        ::CloseHandle(h);
        // A link where a folder was expected goes as a link; its target is never emptied.
        if (self.kind == EntryKind::link && !::RemoveDirectoryW(path.c_str())) ::DeleteFileW(path.c_str());
        return;
    }
    std::vector<std::wstring> files, folder_links, subfolders;
    (void)for_each_entry(path, [&](const WIN32_FIND_DATAW& data) {
        const std::wstring child = joined(path, data.cFileName);
        const EntryKind kind = kind_of(data.dwFileAttributes, data.dwReserved0);
        if (kind == EntryKind::folder)
            subfolders.push_back(child);
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folder_links.push_back(child);
        else
            files.push_back(child);
    });
    for (const auto& file : files) ::DeleteFileW(file.c_str());
    for (const auto& link : folder_links) ::RemoveDirectoryW(link.c_str());
    for (const auto& folder : subfolders) remove_tree_at(folder);
    ::CloseHandle(h);
    ::RemoveDirectoryW(path.c_str());
}

}  // namespace

int list_folder(const fs::path& folder, std::vector<FolderEntry>& entries) {
    return for_each_entry(folder.native(), [&](const WIN32_FIND_DATAW& data) {
        entries.push_back({fs::path(data.cFileName), kind_of(data.dwFileAttributes, data.dwReserved0), 0});
    });
}

int stat_entry(const fs::path& path, bool follow_links, EntryInfo& info) {
    HANDLE h = open_entry(path.native(), FILE_READ_ATTRIBUTES, SHARE_ALL, follow_links);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    const int error = info_of(h, info);
    ::CloseHandle(h);
    return error;
}

int set_times(const fs::path& path, const NativeTimes& times) {
    HANDLE h = open_entry(path.native(), FILE_WRITE_ATTRIBUTES, SHARE_ALL, /*follow_links=*/true);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    auto filetime = [](std::int64_t ns) {
        std::int64_t steps = ns / 100;
        if (ns % 100 < 0) --steps;
        return static_cast<LONGLONG>(steps + EPOCH_DIFFERENCE_100NS);
    };
    FILE_BASIC_INFO info{};
    info.LastAccessTime.QuadPart = filetime(times.access_ns);
    info.LastWriteTime.QuadPart = filetime(times.modify_ns);
    const int error = ::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) ? 0 : last_error();
    ::CloseHandle(h);
    return error;
}

int create_folder(const fs::path& path) { return ::CreateDirectoryW(path.c_str(), nullptr) ? 0 : last_error(); }

int create_folders(const fs::path& path) {
    const std::wstring& text = path.native();
    if (::CreateDirectoryW(text.c_str(), nullptr)) return 0;
    int error = last_error();
    if (error == ERROR_PATH_NOT_FOUND) {
        const std::wstring parent = parent_text(text);
        if (parent.empty()) return error;
        if (int parent_error = create_folders(fs::path(parent))) return parent_error;
        if (::CreateDirectoryW(text.c_str(), nullptr)) return 0;
        error = last_error();
    }
    // An existing folder is no error (a drive's root answers "access denied" instead).
    const DWORD attributes = ::GetFileAttributesW(text.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return error;
}

int remove_file(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A link to a folder is a folder entry on Windows and goes with RemoveDirectoryW.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return ::RemoveDirectoryW(path.c_str()) ? 0 : last_error();
    return ::DeleteFileW(path.c_str()) ? 0 : last_error();
}

int remove_folder(const fs::path& path) {
    if (::RemoveDirectoryW(path.c_str())) return 0;
    const int error = last_error();
    EntryInfo info;
    if (stat_entry(path, false, info) == 0 && info.kind == EntryKind::link)
        return ::DeleteFileW(path.c_str()) ? 0 : last_error();
    return error;
}

int rename_no_replace(const fs::path& from, const fs::path& to, bool) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : last_error();
}

int flush_folder_entry(const fs::path&) noexcept {
    // Renames and creations are written through by the calls that make them; there is no folder
    // handle to flush, so only an injected failure can come out.
    const int error = _testing::folder_flush_error;
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? 0 : error;
}

std::size_t max_name_length(const fs::path&) noexcept {
    return DEFAULT_NAME_LIMIT;
}

void remove_tree(const fs::path& path) noexcept {
    try {
        remove_tree_at(path.native());
    } catch (...) {
    }
}


EntryLookup::~EntryLookup() = default;

int EntryLookup::stat(const fs::path& folder, const fs::path& name, bool follow_links, EntryInfo& info) {
    return stat_entry(folder / name, follow_links, info);
}

#else

namespace {

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return EntryKind::link;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISREG(mode)) return EntryKind::file;
    return EntryKind::other;
}

std::int64_t to_ns(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

// Empties the open folder `dfd`, deepest folders first. Every entry is opened relative to its own
// folder and never through a link, so a link inside the tree (or one swapped in while the removal
// runs) is removed as a link and whatever it points to is left alone.
void empty_folder_at(int dfd) {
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
        if (is_dot_entry(name)) continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        (is_dir ? subfolders : files).emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : files) ::unlinkat(dfd, name.c_str(), 0);
    for (const auto& name : subfolders) {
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

int list_folder(const fs::path& folder, std::vector<FolderEntry>& entries) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return errno;
    const int dfd = ::dirfd(dir);
    int error = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (is_dot_entry(name)) continue;
        FolderEntry out{fs::path(name), EntryKind::other, 0};
        switch (entry->d_type) {
            case DT_DIR: out.kind = EntryKind::folder; break;
            case DT_REG: out.kind = EntryKind::file; break;
            case DT_LNK: out.kind = EntryKind::link; break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;  // vanished
                    out.error = errno;
                } else {
                    out.kind = kind_of_mode(st.st_mode);
                }
                break;
            }
            default: break;
        }
        entries.push_back(std::move(out));
    }
    ::closedir(dir);
    return error;
}

int stat_entry(const fs::path& path, bool follow_links, EntryInfo& info) {
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    info.kind = kind_of_mode(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.times = {to_ns(st.st_atim), to_ns(st.st_mtim)};
    return 0;
}

EntryLookup::~EntryLookup() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

int EntryLookup::stat(const fs::path& folder, const fs::path& name, bool follow_links, EntryInfo& info) {
    if (!have_folder_ || folder != folder_) {
        if (folder_fd_ >= 0) ::close(folder_fd_);
        // A folder that cannot be opened is read through full paths, which then fail or succeed
        // exactly as they would have without this.
        folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        folder_ = folder;
        have_folder_ = true;
    }
    if (folder_fd_ < 0) return stat_entry(folder / name, follow_links, info);
    struct stat st {};
    if (::fstatat(folder_fd_, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    info.kind = kind_of_mode(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.times = {to_ns(st.st_atim), to_ns(st.st_mtim)};
    return 0;
}

int set_times(const fs::path& path, const NativeTimes& times) {
    auto ts = [](std::int64_t ns) {
        std::int64_t s = ns / 1000000000LL, rest = ns % 1000000000LL;
        if (rest < 0) {
            --s;
            rest += 1000000000LL;
        }
        return timespec{static_cast<time_t>(s), static_cast<long>(rest)};
    };
    const timespec both[2] = {ts(times.access_ns), ts(times.modify_ns)};
    return ::utimensat(AT_FDCWD, path.c_str(), both, 0) == 0 ? 0 : errno;
}

int create_folder(const fs::path& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

int create_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return ec ? ec.value() : 0;
}

int remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int remove_folder(const fs::path& path) {
    if (::rmdir(path.c_str()) == 0) return 0;
    const int error = errno;
    struct stat st {};
    if (error == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    return error;
}

namespace {

// Errors of calls that this file system does not offer.
bool is_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// A hard link, the other call that cannot replace anything, is missing from FUSE mounts such as
// sshfs and from FAT (EPERM there).
bool is_link_unsupported(int error) {
    return error == EPERM || error == ENOSYS || error == ENOTSUP;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// For file systems with neither of the calls above: the name is checked free, then renamed to.
// The destination folder's lock keeps other runs of this computer out of that step; a name that
// turns out taken by the rename itself (a folder in the way) is reported as taken.
int checked_rename(const fs::path& from, const fs::path& to) {
    UniqueFd folder(::open(parent_of(to.native()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Other runs hold this lock for two calls. A folder that cannot be locked (no flock on its
    // file system, or a foreign lock that stays) still gets the check.
    for (int attempt = 0; folder.get() >= 0 && attempt < 200; ++attempt) {
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    if (_testing::before_checked_rename)
        _testing::before_checked_rename(to);
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    const int error = errno;
    return error == ENOTEMPTY || error == EISDIR || error == ENOTDIR ? EEXIST : error;
}

}  // namespace

int rename_no_replace(const fs::path& from, const fs::path& to, bool is_folder) {
    int error = EINVAL;
    if (!_testing::without_no_replace_rename) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        error = errno;
    }
    if (!is_unsupported(error))
        return error;
    // File systems without the no-replace flag: a hard link cannot replace anything either.
    if (!is_folder) {
        const int link_error = _testing::without_no_replace_rename
                                   ? EPERM
                                   : (::link(from.c_str(), to.c_str()) == 0 ? 0 : errno);
        if (link_error == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (!is_link_unsupported(link_error))
            return link_error;
    }
    return checked_rename(from, to);
}

int flush_folder_entry(const fs::path& folder) noexcept {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder this process may write into but not open cannot be synced by it.
    if (fd.get() < 0)
        return errno == EACCES || errno == EPERM ? 0 : errno;
    int error = _testing::folder_flush_error;
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    return error == EINVAL || error == ENOTSUP ? 0 : error;
}

std::size_t max_name_length(const fs::path& folder) noexcept {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : DEFAULT_NAME_LIMIT;
}

void remove_tree(const fs::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link where the folder was expected goes as a link; its target is never emptied.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
        return;
    }
    try {
        empty_folder_at(fd);
    } catch (...) {
    }
    ::close(fd);
    ::rmdir(path.c_str());
}

#endif

}  // namespace tavorel::platform
