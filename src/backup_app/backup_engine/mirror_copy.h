#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_app/core/cancel_event.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/platform/mirror_folder.h"

// The copy pass of the mirror: writing source files into the mirror folder without ever leaving a
// partly written file under a mirror name, and without reaching outside the mirror through a link.
namespace tavorel::backup_engine {

// The mirror folder cannot take writes (full, over quota, read-only or failing). The refresh ends
// at once; what() is the message the user sees, naming the mirror folder and the system's reason,
// where the base class would name one file in the system's words.
class MirrorWriteError : public core::DestinationWriteError {
public:
    MirrorWriteError(int error_code, const std::filesystem::path& mirror_root);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Removes files on a few helper threads. On some disks freeing a file's blocks waits for the
// device (online discard); removals running side by side overlap those waits instead of adding
// them up, and the copying goes on meanwhile. Failures are ignored.
class BackgroundRemover {
public:
    explicit BackgroundRemover(std::size_t threads = 4) : thread_count_(threads) {}
    ~BackgroundRemover() { finish(); }
    BackgroundRemover(const BackgroundRemover&) = delete;
    BackgroundRemover& operator=(const BackgroundRemover&) = delete;

    // Queues the removal of `name` in `folder`; `keep` holds the folder open until then (null when
    // the folder outlives the remover). Waits while the queue is full.
    void remove(std::shared_ptr<const platform::MirrorFolder> keep, const platform::MirrorFolder& folder,
                std::string name);
    // Returns once every queued removal is done; the threads end.
    void finish();

private:
    struct Item {
        std::shared_ptr<const platform::MirrorFolder> keep;
        const platform::MirrorFolder* folder;
        std::string name;
    };
    void run();

    std::size_t thread_count_;
    std::mutex mutex_;
    std::condition_variable has_work_;
    std::condition_variable has_room_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Writes source files into the mirror. Each copy goes to a new temporary file in the target's
// folder and takes the target's place only once it is whole, closed and on the disk, so a failed
// or cancelled copy, or a crash at any moment, leaves every mirror file either as it was or as the
// complete new copy. Finished copies wait in a group and the whole group is flushed at once before
// any of them takes its place, which costs far less than a flush per file. Every copy is a file of
// its own, created afresh: the file it replaces is removed, never reused, so nothing of that file
// (mode, owner, ACLs, extended attributes) can reach another name.
class MirrorWriter {
public:
    // `root`: the open mirror folder, which must outlive the writer.
    MirrorWriter(const platform::MirrorFolder& root, std::filesystem::path mirror_root);
    // Copies still waiting in the group are dropped: their mirror files stay as they were.
    ~MirrorWriter();
    MirrorWriter(const MirrorWriter&) = delete;
    MirrorWriter& operator=(const MirrorWriter&) = delete;

    // Copies `source` to `folder_rel`/`name` below the mirror ("" is the mirror itself); the copy
    // takes its place with its group, at the latest in finish(). A copy that fails on the source's
    // side, or is cancelled, is passed over. Folders on the way are created as needed and entered
    // without following links.
    // throws MirrorWriteError when the mirror cannot take writes, FileSystemError when a folder
    // cannot be created or entered for another reason
    void copy(const std::filesystem::path& source, const std::string& folder_rel, const std::string& name,
              const core::CancelEvent& cancel_event);

    // Makes the folder `folder_rel` below the mirror, with the folders on the way, entered without
    // following links; an existing folder is fine.
    // throws MirrorWriteError when the mirror cannot take writes, FileSystemError when a folder
    // cannot be created or entered for another reason
    void make_folder(const std::string& folder_rel);

    // Puts every copy still waiting in place and returns once the files the copies replaced are
    // gone. throws MirrorWriteError when the mirror cannot take writes
    void finish();

private:
    // A finished copy waiting to be flushed and put in place.
    struct Waiting {
        std::shared_ptr<const platform::MirrorFolder> keep;  // holds `folder` open; null for the root
        const platform::MirrorFolder* folder;
        std::string temp;
        std::string name;
    };

    const platform::MirrorFolder& open_folder(const std::string& folder_rel);
    // Flushes the waiting copies, then puts each in place of its mirror file.
    // throws MirrorWriteError
    void place_waiting();
    // throws MirrorWriteError
    void flush_waiting();
    [[noreturn]] void fail_write(int error_code) const;

    const platform::MirrorFolder& root_;
    std::filesystem::path mirror_root_;
    // The folder of the latest copy, unless it is the root.
    std::shared_ptr<const platform::MirrorFolder> folder_;
    std::string folder_rel_;
    bool have_folder_ = false;
    platform::FileReplacer replacer_;
    std::deque<Waiting> waiting_;
    std::uint64_t waiting_bytes_ = 0;
    // Until the system says it cannot flush a whole file system at once.
    bool flush_file_systems_ = true;
    BackgroundRemover remover_;
};

}  // namespace tavorel::backup_engine
