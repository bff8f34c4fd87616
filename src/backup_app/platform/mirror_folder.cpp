/*
 * Works on the entries of mirror folders by name relative to an open folder handle, so that a
 * folder renamed or replaced by a link while a run goes on is not walked through by path. The
 * POSIX half holds directory descriptors and uses the *at calls; the Windows half holds folder
 * handles that refuse delete sharing and checks each changed entry's final path against its
 * folder's. create_temp makes uniquely named temporary files, and FileReplacer::replace moves one
 * over its target name. A process-wide observer, installed by set_mirror_disk_observer, is told of
 * each successful file flush, file-system flush and replacement.
 */
#include "backup_app/platform/mirror_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#ifdef _WIN32
#include "backup_app/platform/handle_path.h"
#include "backup_app/platform/windows_api.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace {

// Shared by every thread; relaxed order is enough because only distinct values matter, and with
// the process id it keeps names of concurrent runs apart.
std::atomic<std::uint64_t> temp_counter{0};
// Loaded afresh at each report, so a change of observer takes effect from the next report on; null
// means nothing is reported.
std::atomic<MirrorDiskObserver*> disk_observer{nullptr};

// Changes only a to z, which is enough for the case probe: temporary names are ASCII and their
// letters lowercase, so the result is a different name that only a case-ignoring file system maps
// back to the same file.
std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

void set_mirror_disk_observer(MirrorDiskObserver* observer) noexcept { disk_observer.store(observer); }

#ifndef _WIN32

namespace {

// O_DIRECTORY makes opening anything but a folder fail, and O_CLOEXEC keeps the descriptor out of
// child processes.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// For kind "case", process 4242 and counter value 7 this gives ".tavorel-case-4242-7.tmp".
std::string temp_name(const char* kind) {
    // Short whatever the name it stands in for, so it always fits.
    return ".tavorel-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

// Made once on first use; null when the system has no C.UTF-8 locale, and fold_code_point then
// falls back to its own table.
locale_t utf8_locale() {
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Maps a code point to lower case; without the UTF-8 locale only ASCII capitals and U+00C0 to
// U+00DE, skipping U+00D7, are mapped, e.g. 0x41 'A' gives 0x61 'a', and everything else is
// returned unchanged.
char32_t fold_code_point(char32_t c) {
    if (locale_t locale = utf8_locale()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // À..Þ, the accented capitals of Portuguese
    return c;
}

// Encodes one code point in one to four bytes chosen by its range; e.g. U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

MirrorFolder::~MirrorFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 so only one of the two objects ever closes the descriptor.
MirrorFolder::MirrorFolder(MirrorFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

// The own descriptor is closed before taking the other's; the self check keeps a self-move from
// closing the descriptor it would keep.
MirrorFolder& MirrorFolder::operator=(MirrorFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool MirrorFolder::is_open() const { return fd_ >= 0; }

fs::path MirrorFolder::path_of(const std::string& name) const { return path_ / name; }

// The root is opened following links, unlike children. The path is kept even on failure, so
// path_of still names the folder; is_open then answers false and `error` holds errno.
MirrorFolder MirrorFolder::open(const fs::path& path, int& error) {
    MirrorFolder folder;
    error = 0;
    folder.fd_ = ::open(path.c_str(), DIR_FLAGS);
    if (folder.fd_ < 0) error = errno;
    folder.path_ = path;
    return folder;
}

// O_NOFOLLOW refuses a link under the name. EEXIST from mkdirat is accepted because another
// process may create the folder between the failed open and mkdirat; the second open then takes
// whatever is there. `creating` is set only when creating the folder failed, telling the caller
// which step went wrong; the folder mode is further narrowed by the umask.
MirrorFolder MirrorFolder::open_child(const std::string& name, bool create, int& error, bool& creating) const {
    MirrorFolder child;
    child.path_ = path_ / name;
    error = 0;
    creating = false;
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
    if (child.fd_ < 0) error = errno == ELOOP ? ENOTDIR : errno;
    return child;
}

// O_EXCL makes a taken name fail with EEXIST, and the next counter value is tried, up to 100
// names; any other error stops at once. After 100 taken names `error` is EEXIST and the returned
// file is not open.
NativeFile MirrorFolder::create_temp(const char* kind, std::string& name, int& error) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temp_name(kind);
        int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            error = 0;
            return NativeFile::adopt(fd);
        }
        if (errno != EEXIST) break;
    }
    error = errno;
    return NativeFile();
}

// Without AT_REMOVEDIR a link goes as the link itself and a folder under the name is not removed;
// the result is errno or 0.
int MirrorFolder::remove_file(const std::string& name) const {
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

int MirrorFolder::remove_folder(const std::string& name) const {
    // A link under the name is not a folder to the system here: ENOTDIR, and nothing is removed.
    return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Reopened by name without following links, so a link under the name fails instead of flushing its
// target; fdatasync writes the data and what is needed to read it back, and the observer hears
// only of a success.
int MirrorFolder::flush_file(const std::string& name) const {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error == 0) {
        if (MirrorDiskObserver* observer = disk_observer.load()) observer->flushed_file(path_of(name));
    }
    return error;
}

// Each device is synced once, found by st_dev: three folders on two devices make two syncfs calls.
// The first failure returns at once and nothing is reported; only after all succeed does the
// observer hear of every folder, shared devices included. Every folder must be open, or fstat
// fails; an empty list returns 0.
int flush_file_systems(const std::vector<const MirrorFolder*>& folders) {
    std::vector<dev_t> done;
    for (const MirrorFolder* folder : folders) {
        struct stat st {};
        if (::fstat(folder->fd_, &st) != 0) return errno;
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
        if (::syncfs(folder->fd_) != 0) return errno;
        done.push_back(st.st_dev);
    }
    if (MirrorDiskObserver* observer = disk_observer.load()) {
        for (const MirrorFolder* folder : folders) observer->flushed_file_system(folder->path_);
    }
    return 0;
}

// Offset 0 with length 0 covers the whole file; the write-out is only started, not waited for, and
// its result is ignored.
void start_writeback(const NativeFile& file) noexcept { ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE); }

// The codes a folder or file-system sync gives where the file system cannot do it, so callers can
// treat them as no failure.
bool is_flush_unsupported(int error) noexcept {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is handed
// over and fd_ stays open. If the listing cannot be opened the result is empty, the same as for an
// empty folder.
FolderEntries MirrorFolder::list() const {
    FolderEntries entries;
    int list_fd = ::dup(fd_);
    if (list_fd < 0) return entries;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return entries;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        // Some file systems give no type in the listing, so the entry is read without following
        // links; an entry that vanished meanwhile is skipped, and kinds other than folder, file
        // and link become 0 and are left out.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : 0;
        }
        // A link leading to a folder is skipped; a link to anything else, or to nothing, is listed
        // as a file, and replace later overwrites it as a link.
        if (type == DT_LNK) {
            struct stat target {};
            if (::fstatat(fd_, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
            type = DT_REG;
        }
        // Sockets, pipes and devices fall through both branches and are not listed.
        if (type == DT_REG)
            entries.files.emplace_back(name);
        else if (type == DT_DIR)
            entries.folders.emplace_back(name);
    }
    ::closedir(dir);
    return entries;
}

// Creates a temporary file and looks its name up upper-cased; the file system ignores case when
// that lookup finds the same device and inode. A failure to create returns false with the error; a
// failed fstat gives false with error 0. The probe file is removed whatever the answer, and that
// removal's result is ignored.
bool MirrorFolder::ignores_case(int& error) const {
    std::string name;
    NativeFile file = create_temp("case", name, error);
    if (!file.is_open()) return false;
    struct stat created {};
    bool ok = ::fstat(file.handle(), &created) == 0;
    file.close();
    struct stat other {};
    bool same = ok && ::fstatat(fd_, ascii_upper(name).c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                other.st_dev == created.st_dev && other.st_ino == created.st_ino;
    ::unlinkat(fd_, name.c_str(), 0);
    return same;
}

// RENAME_EXCHANGE swaps the two names in one step and needs both to exist: ENOENT means nothing is
// under `name` yet, and the plain rename below handles it. The first EINVAL, ENOSYS or EOPNOTSUPP
// clears exchange_supported_, so this replacer goes straight to renameat from then on.
// `old_left_as_temp` is true only after a swap, and the caller must then remove the temporary
// name.
int FileReplacer::replace(const MirrorFolder& folder, const std::string& temp, const std::string& name,
                          bool& old_left_as_temp) {
    old_left_as_temp = false;
    const int dfd = folder.fd_;
    if (exchange_supported_) {
        // The names are swapped and the replaced file, now under the temporary name, is left to
        // the caller, which can remove it while the next copy runs.
        if (::renameat2(dfd, temp.c_str(), dfd, name.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat replaced {};
            if (::fstatat(dfd, temp.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(replaced.st_mode)) {
                // A folder held the name: put it back; the copy fails as a plain rename would.
                ::renameat2(dfd, temp.c_str(), dfd, name.c_str(), RENAME_EXCHANGE);
                return EISDIR;
            }
            // A file, or a link, which goes as a link: nothing it leads to is touched.
            old_left_as_temp = true;
            if (MirrorDiskObserver* observer = disk_observer.load())
                observer->replaced(folder.path_of(temp), folder.path_of(name));
            return 0;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            exchange_supported_ = false;
        else if (errno != ENOENT)  // ENOENT: nothing to replace
            return errno;
    }
    // Replaces a file or a link of that name, never a folder.
    if (::renameat(dfd, temp.c_str(), dfd, name.c_str()) != 0) return errno;
    if (MirrorDiskObserver* observer = disk_observer.load())
        observer->replaced(folder.path_of(temp), folder.path_of(name));
    return 0;
}

// Resolves links in the part of the path that exists; if that fails the path comes back unchanged.
fs::path real_folder_path(const fs::path& path) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(path, ec);
    return ec ? path : r;
}

// Decodes UTF-8 by hand and folds each code point to lower case. A bad lead byte, a bad
// continuation byte or a sequence cut off by the end keeps just its first byte and moves on one
// byte. E.g. 0xC3 0x84 (U+00C4) gives U+00E4, written as 0xC3 0xA4.
std::string fold_letter_case(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char b = *p;
        // The lead byte sets the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx
        // four; anything else gives 0, marking the byte invalid.
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && end - p >= length;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int i = 1; valid && i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (!valid) {
            out += static_cast<char>(b);  // not UTF-8: kept byte for byte
            ++p;
            continue;
        }
        append_utf8(out, fold_code_point(c));
        p += length;
    }
    return out;
}

#else  // _WIN32

namespace {

// The first call only measures; an empty input returns early because a zero length makes the call
// fail. Without MB_ERR_INVALID_CHARS, invalid bytes become U+FFFD.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Same two-step conversion the other way, measuring first and then writing.
std::string narrow(const wchar_t* text, std::size_t size) {
    if (size == 0) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring temp_name(const char* kind) {
    return wide(".tavorel-" + std::string(kind) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
}

int last_error() { return static_cast<int>(::GetLastError()); }

// Enough to list the folder and read its attributes; changes inside it go through the entries' own
// handles, not this one.
constexpr DWORD FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Without FILE_SHARE_DELETE nobody can rename or remove the folder while it is open, so a name
// checked once keeps leading to the same folder.
constexpr DWORD FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens the entry `name` of the folder whose real path is `folder_final` for changing it. Refused
// (ERROR_ACCESS_DENIED) when the name leads anywhere else: some file systems (wine's, over links
// made outside it) show a link to a file as the file itself, and whatever is done through the name
// then happens to the file it leads to.
HANDLE open_own_entry(const std::wstring& path, const std::wstring& folder_final, const std::wstring& name,
                      DWORD& attributes, int& error) {
    // DELETE lets the handle mark the entry for removal, FILE_WRITE_ATTRIBUTES lets it clear
    // read-only, OPEN_REPARSE_POINT opens a link as itself and BACKUP_SEMANTICS lets folders be
    // opened; full sharing keeps other openers unblocked.
    HANDLE h = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        error = last_error();
        ::CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    // E.g. with folder_final "\\?\D:\Mirror" and name "a.txt" the handle must resolve to
    // "\\?\D:\Mirror\a.txt", letter case aside; if the folder's final path is unknown (empty)
    // every entry that is not a reparse point is refused.
    attributes = info.dwFileAttributes;
    // A reparse point opened as itself is the link, not what it leads to.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (folder_final.empty() || !same_path_ignoring_case(handle_final_path(h), folder_final + L"\\" + name))) {
        ::CloseHandle(h);
        error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    error = 0;
    return h;
}

// A zero FileAttributes would mean "leave unchanged", so when clearing leaves no attribute
// FILE_ATTRIBUTE_NORMAL is written; the zeroed times likewise leave the times as they are.
bool set_attributes(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

// Clears the read-only attribute of the plain file `name` (never through a link); true when it was
// set and is now cleared, with its former attributes in `attributes`.
bool clear_read_only(const std::wstring& path, const std::wstring& folder_final, const std::wstring& name,
                     DWORD& attributes) {
    // Only a read-only entry that is neither a folder nor a reparse point is changed; false
    // otherwise, or when the entry fails the ownership check or the write fails.
    int error = 0;
    HANDLE h = open_own_entry(path, folder_final, name, attributes, error);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool cleared = (attributes & FILE_ATTRIBUTE_READONLY) &&
                         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                         set_attributes(h, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    ::CloseHandle(h);
    return cleared;
}

// Puts back the attributes taken before a retry; if the entry cannot be opened nothing is restored
// and nothing is reported.
void restore_attributes(const std::wstring& path, DWORD attributes) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    set_attributes(h, attributes);
    ::CloseHandle(h);
}

}  // namespace

MirrorFolder::~MirrorFolder() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

// The source keeps INVALID_HANDLE_VALUE, so only one object closes the handle.
MirrorFolder::MirrorFolder(MirrorFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)),
      path_(std::move(other.path_)),
      final_path_(std::move(other.final_path_)) {}

// The own handle is closed before taking the other's; the self check keeps a self-move from
// closing the handle it would keep.
MirrorFolder& MirrorFolder::operator=(MirrorFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        path_ = std::move(other.path_);
        final_path_ = std::move(other.final_path_);
    }
    return *this;
}

bool MirrorFolder::is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

fs::path MirrorFolder::path_of(const std::string& name) const { return fs::path(path_ + L"\\" + wide(name)); }

// Trailing backslashes are stripped so that joined names get exactly one separator, e.g.
// "D:\Mirror\" becomes "D:\Mirror". A path that opens but is not a folder gives ERROR_DIRECTORY
// and an empty, closed object. An empty final_path_ makes later entry changes answer
// ERROR_ACCESS_DENIED.
MirrorFolder MirrorFolder::open(const fs::path& path, int& error) {
    MirrorFolder folder;
    error = 0;
    folder.path_ = path.wstring();
    while (folder.path_.size() > 1 && folder.path_.back() == L'\\') folder.path_.pop_back();
    folder.handle_ = ::CreateFileW(folder.path_.c_str(), FOLDER_ACCESS, FOLDER_SHARE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder.handle_ == INVALID_HANDLE_VALUE) {
        error = last_error();
        return folder;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.handle_, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = ERROR_DIRECTORY;
        folder = MirrorFolder();
        return folder;
    }
    folder.final_path_ = handle_final_path(folder.handle_);
    return folder;
}

// OPEN_REPARSE_POINT opens a link or junction as itself, so the attribute check below sees it.
// ERROR_ALREADY_EXISTS is accepted because another process may create the folder between the
// failed open and CreateDirectoryW. `creating` is set only when creating failed; when the name is
// not missing, or `create` is false, the open error is returned with no handle.
MirrorFolder MirrorFolder::open_child(const std::string& name, bool create, int& error, bool& creating) const {
    MirrorFolder child;
    child.path_ = path_ + L"\\" + wide(name);
    error = 0;
    creating = false;
    auto open_it = [&] {
        child.handle_ = ::CreateFileW(child.path_.c_str(), FOLDER_ACCESS, FOLDER_SHARE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return child.handle_ != INVALID_HANDLE_VALUE;
    };
    if (!open_it()) {
        error = last_error();
        if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || !create) return child;
        if (!::CreateDirectoryW(child.path_.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            error = last_error();
            creating = true;
            return child;
        }
        error = 0;
        if (!open_it()) {
            error = last_error();
            return child;
        }
    }
    // A link, a junction or a file where a folder belongs is not entered, and neither is a folder
    // the system places anywhere but right inside this one.
    BY_HANDLE_FILE_INFORMATION info{};
    bool folder_here = ::GetFileInformationByHandle(child.handle_, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder_here) {
        child.final_path_ = handle_final_path(child.handle_);
        const std::wstring expected = final_path_ + L"\\" + wide(name);
        folder_here = !final_path_.empty() && same_path_ignoring_case(child.final_path_, expected);
    }
    if (!folder_here) {
        child = MirrorFolder();
        error = ERROR_DIRECTORY;
    }
    return child;
}

// CREATE_NEW fails on a taken name with either "exists" code, and the next name is tried, up to
// 100; FILE_SHARE_DELETE lets the file be renamed or removed while the returned handle is still
// open.
NativeFile MirrorFolder::create_temp(const char* kind, std::string& name, int& error) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring wname = temp_name(kind);
        const std::wstring path = path_ + L"\\" + wname;
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            name = narrow(wname.data(), wname.size());
            error = 0;
            return NativeFile::adopt(h);
        }
        error = last_error();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    return NativeFile();
}

// Folders are refused with ERROR_ACCESS_DENIED. A plain read-only file has the attribute cleared
// first, since the deletion mark is refused on it, and restored if marking fails; links are
// removed as links. The entry goes when the last handle to it closes, here at CloseHandle unless
// others still hold it open.
int MirrorFolder::remove_file(const std::string& name) const {
    const std::wstring wname = wide(name);
    const std::wstring path = path_ + L"\\" + wname;
    DWORD attributes = 0;
    int error = 0;
    // Removed through a handle to the very entry checked, so nothing else can take its place.
    HANDLE h = open_own_entry(path, final_path_, wname, attributes, error);
    if (h == INVALID_HANDLE_VALUE) return error;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::CloseHandle(h);
        return ERROR_ACCESS_DENIED;
    }
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (read_only && !set_attributes(h, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        error = last_error();
        ::CloseHandle(h);
        return error;
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
        error = last_error();
        if (read_only) set_attributes(h, attributes);
    }
    ::CloseHandle(h);
    return error;
}

// Anything but a real folder, links and junctions included, gives ERROR_DIRECTORY and is left in
// place.
int MirrorFolder::remove_folder(const std::string& name) const {
    const std::wstring wname = wide(name);
    const std::wstring path = path_ + L"\\" + wname;
    DWORD attributes = 0;
    int error = 0;
    // Removed through a handle to the very entry checked; the system refuses to remove a folder
    // that holds anything (ERROR_DIR_NOT_EMPTY).
    HANDLE h = open_own_entry(path, final_path_, wname, attributes, error);
    if (h == INVALID_HANDLE_VALUE) return error;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        return ERROR_DIRECTORY;
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) error = last_error();
    ::CloseHandle(h);
    return error;
}

// FlushFileBuffers needs write access, hence GENERIC_WRITE; with OPEN_REPARSE_POINT a link is
// flushed as itself, and the observer hears only of a success.
int MirrorFolder::flush_file(const std::string& name) const {
    const std::wstring path = path_ + L"\\" + wide(name);
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    const int error = ::FlushFileBuffers(h) ? 0 : last_error();
    ::CloseHandle(h);
    if (error == 0) {
        if (MirrorDiskObserver* observer = disk_observer.load()) observer->flushed_file(path_of(name));
    }
    return error;
}

// Flushing a whole volume takes an administrator's handle to it.
int flush_file_systems(const std::vector<const MirrorFolder*>&) { return ERROR_NOT_SUPPORTED; }

// Does nothing here; written data is left to the later flush.
void start_writeback(const NativeFile&) noexcept {}

// ERROR_NOT_SUPPORTED is also what flush_file_systems always returns here, so callers can tell it
// from a real failure.
bool is_flush_unsupported(int error) noexcept {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// FindExInfoBasic skips the short names and LARGE_FETCH reads in bigger batches. Every non-folder,
// links to files included, is listed as a file; folders that are reparse points (junctions, folder
// links) are skipped. If the listing cannot be opened the result is empty.
FolderEntries MirrorFolder::list() const {
    FolderEntries entries;
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = path_ + L"\\*";
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        const wchar_t* name = data.cFileName;
        if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
        const DWORD attributes = data.dwFileAttributes;
        const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
        std::string utf8 = narrow(name, std::char_traits<wchar_t>::length(name));
        if (!folder)
            entries.files.push_back(std::move(utf8));
        else if (!link)
            entries.folders.push_back(std::move(utf8));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return entries;
}

// The same probe as on POSIX: the upper-cased name, opened without following links, must lead to
// the same volume serial number and file index as the created file. The probe file is removed
// through remove_file, and that result is ignored.
bool MirrorFolder::ignores_case(int& error) const {
    std::string name;
    NativeFile file = create_temp("case", name, error);
    if (!file.is_open()) return false;
    BY_HANDLE_FILE_INFORMATION created{};
    const bool ok = ::GetFileInformationByHandle(file.handle(), &created);
    file.close();
    bool same = false;
    const std::wstring upper = path_ + L"\\" + wide(ascii_upper(name));
    HANDLE other = ::CreateFileW(upper.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION found{};
        same = ok && ::GetFileInformationByHandle(other, &found) &&
               found.dwVolumeSerialNumber == created.dwVolumeSerialNumber &&
               found.nFileIndexHigh == created.nFileIndexHigh && found.nFileIndexLow == created.nFileIndexLow;
        ::CloseHandle(other);
    }
    remove_file(name);
    return same;
}

// Never swaps names, so `old_left_as_temp` stays false. ERROR_ACCESS_DENIED may come from a
// read-only target: its attribute is cleared through the ownership check and the rename tried once
// more; if that fails too, the attributes are put back and the second error returned.
int FileReplacer::replace(const MirrorFolder& folder, const std::string& temp, const std::string& name,
                          bool& old_left_as_temp) {
    old_left_as_temp = false;
    const std::wstring from = folder.path_ + L"\\" + wide(temp);
    const std::wstring to = folder.path_ + L"\\" + wide(name);
    // A rename, not ReplaceFileW: the new file keeps its own security and attributes instead of
    // taking over those of the file it replaces. A link under that name goes as a link. The rename
    // is on the disk before the call returns.
    auto move = [&] {
        if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return false;
        if (MirrorDiskObserver* observer = disk_observer.load())
            observer->replaced(folder.path_of(temp), folder.path_of(name));
        return true;
    };
    if (move()) return 0;
    const int error = last_error();
    DWORD attributes = 0;
    if (error != ERROR_ACCESS_DENIED || !clear_read_only(to, folder.final_path_, wide(name), attributes)) return error;
    if (move()) return 0;
    const int again = last_error();
    restore_attributes(to, attributes);
    return again;
}

// Resolves junctions and links through the handle's final path, then strips the extended-length
// prefix: "\\?\D:\x" gives "D:\x" and "\\?\UNC\srv\share\x" gives "\\srv\share\x". If the folder
// cannot be opened or its final path is unknown, the given path comes back with only the prefix
// stripped.
fs::path real_folder_path(const fs::path& path) {
    // Back to the ordinary form, which std::filesystem handles.
    auto ordinary = [](std::wstring text) {
        if (text.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + text.substr(8));
        if (text.starts_with(L"\\\\?\\")) return fs::path(text.substr(4));
        return fs::path(text);
    };
    // Asked of the folder itself: std::filesystem does not resolve junctions here.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ordinary(path.wstring());
    const std::wstring real = handle_final_path(handle);
    ::CloseHandle(handle);
    return ordinary(real.empty() ? path.wstring() : real);
}

// With MB_ERR_INVALID_CHARS any invalid byte makes the whole text come back unchanged, unlike the
// POSIX half, which keeps just the bad bytes. This half folds to upper case where the POSIX half
// folds to lower case, so folded names from the two halves do not compare equal.
std::string fold_letter_case(const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    if (n <= 0) return text;  // not UTF-8: kept as it is
    std::wstring wtext(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wtext.data(), n);
    // Without LCMAP_LINGUISTIC_CASING the mapping follows the file system's rules, not a language's.
    const int m = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wtext.data(), n, nullptr, 0, nullptr,
                                  nullptr, 0);
    if (m <= 0) return text;
    std::wstring upper(static_cast<std::size_t>(m), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wtext.data(), n, upper.data(), m, nullptr, nullptr, 0);
    return narrow(upper.data(), upper.size());
}

#endif

}  // namespace tavorel::platform
