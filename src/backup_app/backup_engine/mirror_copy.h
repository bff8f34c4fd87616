#pragma once

#include <filesystem>
#include <string>

#include "backup_app/backup_engine/cancel_event.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"

// The copy pass of the mirror: writing source files into the mirror folder without ever leaving a
// partly written file under a mirror name, and without reaching outside the mirror through a link.
namespace tavorel::backup_engine {

// An open folder descriptor that closes itself.
class FolderFd {
public:
    FolderFd() = default;
    explicit FolderFd(int fd) : fd_(fd) {}
    ~FolderFd() { reset(); }
    FolderFd(FolderFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderFd& operator=(FolderFd&& other) noexcept;
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;

    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// Creates a new file with a short temporary name in the folder `dfd`; -1 with errno on failure.
int _create_temp_at(int dfd, const char* kind, std::string& name);

// The mirror folder cannot take writes (full, over quota, read-only or failing). The refresh ends
// at once; what() is the message the user sees, naming the mirror folder and the system's reason,
// where the base class would name one file in the system's words.
class MirrorWriteError : public DestinationWriteError {
public:
    MirrorWriteError(int error_code, const std::filesystem::path& mirror_root);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Writes source files into the mirror. Each copy goes to a new temporary file in the target's
// folder and replaces the target only once it is whole and closed, so a failed or cancelled copy
// leaves the previous mirror file as it was. Every copy is a file of its own, created afresh: the
// replaced file is dropped, never reused, so nothing of it (mode, owner, ACLs, extended attributes)
// can reach another name.
class MirrorWriter {
public:
    // `root_fd`: the open mirror folder, which must outlive the writer.
    MirrorWriter(int root_fd, std::filesystem::path mirror_root);
    MirrorWriter(const MirrorWriter&) = delete;
    MirrorWriter& operator=(const MirrorWriter&) = delete;

    // Copies `source` to `folder_rel`/`name` below the mirror ("" is the mirror itself). A copy
    // that fails on the source's side, or is cancelled, is passed over. Folders on the way are
    // created as needed and entered without following links.
    // throws MirrorWriteError when the mirror cannot take writes, FileSystemError when a folder
    // cannot be created or entered for another reason
    void copy(const std::filesystem::path& source, const std::string& folder_rel, const std::string& name,
              const CancelEvent& cancel_event);

private:
    int open_folder(const std::string& folder_rel);
    [[noreturn]] void fail_write(int error_code) const;

    int root_fd_;
    std::filesystem::path mirror_root_;
    FolderFd folder_;  // the folder of the latest copy, unless it is the root
    std::string folder_rel_;
    bool have_folder_ = false;
};

}  // namespace tavorel::backup_engine
