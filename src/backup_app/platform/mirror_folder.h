#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup_app/platform/native_file.h"

// The folder operations of the mirror: names are created, replaced, removed and listed inside an
// open folder, and folders are entered one name at a time, never through a link or a reparse
// point, so that nothing outside the mirror is ever written or removed.
//
// Names are single path components: UTF-8 on Windows, the name's own bytes elsewhere. Error codes
// are those of system_errors.h; 0 means success.
namespace tavorel::platform {

// One folder's entries, as the engine's walk sees them: regular files and links to anything but a
// folder are files; real folders are folders; links (and reparse points) to folders are neither.
struct FolderEntries {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// An open folder of the mirror. Not copyable; movable. While a folder is open it cannot be renamed
// or removed on Windows; on other systems it stays the same folder whatever happens to its name.
class MirrorFolder {
public:
    MirrorFolder() = default;
    ~MirrorFolder();
    MirrorFolder(MirrorFolder&& other) noexcept;
    MirrorFolder& operator=(MirrorFolder&& other) noexcept;
    MirrorFolder(const MirrorFolder&) = delete;
    MirrorFolder& operator=(const MirrorFolder&) = delete;

    // Opens the existing folder `path` (the form handed to the system; links on the way to it are
    // followed, as the user chose that place). `error` is set on failure and the result is closed.
    static MirrorFolder open(const std::filesystem::path& path, int& error);

    bool is_open() const;

    // Opens the folder `name` inside this one, creating it first when it is missing and `create`
    // is true. A link, a reparse point or a file under that name is refused with the system's
    // "not a folder" code. `creating` tells whether the failure came from creating the folder.
    MirrorFolder open_child(const std::string& name, bool create, int& error, bool& creating) const;

    // Creates a new file under a short temporary name (".tavorel-{kind}-...tmp") in this folder,
    // open for writing; `name` gets the name. On failure `error` is set and the file is not open.
    NativeFile create_temp(const char* kind, std::string& name, int& error) const;

    // Removes the file (or link) `name`; a read-only attribute does not keep it. Returns the error.
    int remove_file(const std::string& name) const;

    // Removes the folder `name` when it is empty; one that holds anything stays, and so does a
    // link or a reparse point under that name (with what it leads to). Returns the error.
    int remove_folder(const std::string& name) const;

    // The folder's entries, "." and ".." left out; an entry that cannot be examined is left out,
    // and a folder that cannot be listed gives nothing.
    FolderEntries list() const;

    // Whether names in this folder are matched without regard to letter case, probed with a
    // short-lived file that is removed again. `error` is set (and the answer false) when the probe
    // cannot be written.
    bool ignores_case(int& error) const;

    // The path of `name` inside this folder, for messages.
    std::filesystem::path path_of(const std::string& name) const;

    // Brings the data of the closed file `name` to the disk and waits for it (fdatasync;
    // FlushFileBuffers). Returns the error.
    int flush_file(const std::string& name) const;

private:
    friend class FileReplacer;
    friend int flush_file_systems(const std::vector<const MirrorFolder*>& folders);
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(static_cast<long long>(-1));
    std::wstring path_;        // the extended-length form
    std::wstring final_path_;  // where the system says the folder really is
#else
    int fd_ = -1;
    std::filesystem::path path_;
#endif
};

// Puts finished temporary files in place of mirror files. Keeps what it learnt about the file
// system between calls, so it should live as long as one refresh.
class FileReplacer {
public:
    // Replaces the file or link `name` in `folder` by the file `temp` of the same folder (a folder
    // under that name is never replaced: the system's "is a folder" code comes back and both stay).
    // When `old_left_as_temp` comes back true, the replaced file now has the name `temp` and the
    // caller removes it; otherwise it is gone already. Returns the error.
    int replace(const MirrorFolder& folder, const std::string& temp, const std::string& name, bool& old_left_as_temp);

private:
    bool exchange_supported_ = true;
};

// Brings everything written to the file systems that hold `folders` to the disk and waits for it,
// each file system once (syncfs). Returns the first error; the "not supported" code where the
// system has no such call (Windows), and files are then flushed one by one.
int flush_file_systems(const std::vector<const MirrorFolder*>& folders);

// Starts writing the data of `file` to the disk without waiting for it, so that a later flush
// finds little left to do. A hint: nothing happens where the system has no such call.
void start_writeback(const NativeFile& file) noexcept;

// Whether `error` says that flushing is not possible at all here (a file system without it), as
// opposed to a flush that failed.
bool is_flush_unsupported(int error) noexcept;

// Told of each step of the mirror's writes that decides what a crash leaves behind, right after
// it succeeded, on the thread that took it. For tests; none is set otherwise.
class MirrorDiskObserver {
public:
    virtual ~MirrorDiskObserver() = default;
    // The data of `file` reached the disk.
    virtual void flushed_file(const std::filesystem::path& file) = 0;
    // Everything written to the file system of `folder` so far reached the disk.
    virtual void flushed_file_system(const std::filesystem::path& folder) = 0;
    // The file `temp` took the place of `target`.
    virtual void replaced(const std::filesystem::path& temp, const std::filesystem::path& target) = 0;
};

// Sets the observer (null for none); the caller keeps it alive until it is unset.
void set_mirror_disk_observer(MirrorDiskObserver* observer) noexcept;

// Letters folded to one case, for comparing names the way a case-insensitive file system does:
// lower case by the C library's UTF-8 rules on POSIX, the system's upper-case table on Windows.
// Bytes that are not UTF-8 are kept as they are.
std::string fold_letter_case(const std::string& text);

// Where the folder `path` (the form handed to the system) really is, with every link and junction
// on the way resolved, in the ordinary (not extended-length) form; `path` itself, in that form,
// when that cannot be learnt.
std::filesystem::path real_folder_path(const std::filesystem::path& path);

// Whether paths on this system are compared without regard to letter case by default.
#ifdef _WIN32
inline constexpr bool paths_ignore_case = true;
#else
inline constexpr bool paths_ignore_case = false;
#endif

}  // namespace tavorel::platform
