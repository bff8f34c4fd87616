#pragma once

#include <filesystem>
#include <string>

#include "backup_app/backup_engine/cancel_event.h"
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

// Writes source files into the mirror. Each copy goes to a temporary file in the target's folder
// and replaces the target only once it is whole and closed, so a failed or cancelled copy leaves
// the previous mirror file as it was.
//
// The file a copy replaces is not deleted but becomes the temporary file of the next copy, which
// overwrites it from the start: a refresh that rewrites every file then reuses the space it already
// holds instead of freeing and allocating it again for each file. A replaced file is reused only
// when it is a plain file with no other name; anything else is removed as it is. What remains
// temporary at the end is removed by the destructor, also when the pass ends in a failure.
class MirrorWriter {
public:
    // `root_fd`: the open mirror folder, which must outlive the writer.
    MirrorWriter(int root_fd, std::filesystem::path mirror_root);
    ~MirrorWriter();
    MirrorWriter(const MirrorWriter&) = delete;
    MirrorWriter& operator=(const MirrorWriter&) = delete;

    // Copies `source` to `folder_rel`/`name` below the mirror ("" is the mirror itself). A failed
    // copy, a cancelled one included, is passed over. Folders on the way are created as needed and
    // entered without following links. throws FileSystemError when a folder cannot be created or
    // entered
    void copy(const std::filesystem::path& source, const std::string& folder_rel, const std::string& name,
              const CancelEvent& cancel_event);

    // Removes the temporary file kept for reuse, if any.
    void finish();

private:
    int open_folder(const std::string& folder_rel);
    bool take_spare(int dfd, std::string& temp, File& out);
    void keep_spare(int dfd, std::string temp, File file);
    bool replace(int dfd, const std::string& temp, const std::string& name);

    int root_fd_;
    std::filesystem::path mirror_root_;
    FolderFd folder_;  // the folder of the latest copy, unless it is the root
    std::string folder_rel_;
    bool have_folder_ = false;

    // The file left over by the latest replacement, open for writing, kept for the next copy.
    FolderFd spare_dir_;
    std::string spare_name_;
    std::string spare_rel_;
    File spare_;

    bool exchange_supported_ = true;
};

}  // namespace tavorel::backup_engine
