#include "backup_app/backup_engine/mirror_copy.h"

#include <utility>

#include "backup_app/core/errors.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

MirrorWriteError::MirrorWriteError(int error_code, const fs::path& mirror_root)
    : core::DestinationWriteError(error_code, platform::utf8_text(mirror_root)),
      message_(core::destination_write_message(platform::utf8_text(mirror_root), error_code)) {}

void BackgroundRemover::remove(std::shared_ptr<const platform::MirrorFolder> keep,
                               const platform::MirrorFolder& folder, std::string name) {
    std::unique_lock lock(mutex_);
    if (threads_.empty()) {
        stopping_ = false;
        for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run(); });
    }
    // A bound on the queue keeps the folders it holds open few.
    has_room_.wait(lock, [&] { return queue_.size() < 64 * thread_count_; });
    queue_.push_back({std::move(keep), &folder, std::move(name)});
    has_work_.notify_one();
}

void BackgroundRemover::finish() {
    {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        stopping_ = true;
    }
    has_work_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void BackgroundRemover::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        Item item = std::move(queue_.front());
        queue_.pop_front();
        has_room_.notify_one();
        lock.unlock();
        item.folder->remove_file(item.name);
        item.keep.reset();
        lock.lock();
    }
}

namespace {

// A group closes at whichever bound comes first: the count keeps the flushes of many small files
// few, the size keeps the data left to flush, and the space held by old and new copies at once,
// small.
constexpr std::size_t GROUP_FILES = 1000;
constexpr std::uint64_t GROUP_BYTES = 64 * core::BLOCK_SIZE;
// The disk starts on a large file's data each time this much more of it was copied.
constexpr std::uint64_t WRITEBACK_STEP = 8 * core::BLOCK_SIZE;

}  // namespace

MirrorWriter::MirrorWriter(const platform::MirrorFolder& root, fs::path mirror_root)
    : root_(root), mirror_root_(std::move(mirror_root)) {}

MirrorWriter::~MirrorWriter() {
    for (const Waiting& w : waiting_) w.folder->remove_file(w.temp);
    waiting_.clear();
    remover_.finish();
}

void MirrorWriter::finish() {
    place_waiting();
    remover_.finish();
}

void MirrorWriter::fail_write(int error_code) const { throw MirrorWriteError(error_code, mirror_root_); }

const platform::MirrorFolder& MirrorWriter::open_folder(const std::string& folder_rel) {
    if (have_folder_ && folder_rel == folder_rel_) return folder_ ? *folder_ : root_;
    have_folder_ = false;
    std::shared_ptr<platform::MirrorFolder> folder;
    fs::path reached = mirror_root_;
    std::size_t start = 0;
    while (start < folder_rel.size()) {
        std::size_t end = folder_rel.find('/', start);
        if (end == std::string::npos) end = folder_rel.size();
        const std::string part = folder_rel.substr(start, end - start);
        reached /= platform::path_from_utf8(part);
        int error = 0;
        bool creating = false;
        const platform::MirrorFolder& at = folder ? *folder : root_;
        auto next = std::make_shared<platform::MirrorFolder>(at.open_child(part, true, error, creating));
        if (error != 0) {
            if (creating && core::is_destination_write_failure(error)) fail_write(error);
            throw core::FileSystemError(error, platform::utf8_text(reached));
        }
        folder = std::move(next);
        start = end + 1;
    }
    // Shared with the removals still queued in this folder.
    folder_ = std::move(folder);
    folder_rel_ = folder_rel;
    have_folder_ = true;
    return folder_ ? *folder_ : root_;
}

void MirrorWriter::make_folder(const std::string& folder_rel) { open_folder(folder_rel); }

void MirrorWriter::flush_waiting() {
    if (flush_file_systems_) {
        std::vector<const platform::MirrorFolder*> folders;
        for (const Waiting& w : waiting_) {
            if (folders.empty() || folders.back() != w.folder) folders.push_back(w.folder);
        }
        const int error = platform::flush_file_systems(folders);
        if (error == 0) return;
        if (core::is_destination_write_failure(error)) fail_write(error);
        if (platform::is_flush_unsupported(error)) flush_file_systems_ = false;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const int error = it->folder->flush_file(it->temp);
        // A file system that cannot flush at all is as safe as it gets.
        if (error == 0 || platform::is_flush_unsupported(error)) {
            ++it;
            continue;
        }
        if (core::is_destination_write_failure(error)) fail_write(error);
        it->folder->remove_file(it->temp);  // passed over: the previous mirror file stays
        it = waiting_.erase(it);
    }
}

void MirrorWriter::place_waiting() {
    if (waiting_.empty()) return;
    flush_waiting();
    while (!waiting_.empty()) {
        const Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        bool old_left_as_temp = false;
        const int error = replacer_.replace(*w.folder, w.temp, w.name, old_left_as_temp);
        if (error == 0) {
            // The replaced file is removed in the background (see BackgroundRemover).
            if (old_left_as_temp) remover_.remove(w.keep, *w.folder, w.temp);
            continue;
        }
        w.folder->remove_file(w.temp);
        if (core::is_destination_write_failure(error)) fail_write(error);
    }
    waiting_bytes_ = 0;
}

void MirrorWriter::copy(const fs::path& source, const std::string& folder_rel, const std::string& name,
                        const core::CancelEvent& cancel_event) {
    const platform::MirrorFolder& folder = open_folder(folder_rel);
    if (cancel_event.is_set()) return;
    core::File in;
    try {
        in = core::_open_long(source, core::OpenMode::read_bytes);
    } catch (const core::BackupError&) {
        return;
    }
    std::string temp;
    int error = 0;
    platform::NativeFile out = folder.create_temp("copy", temp, error);
    if (!out.is_open()) {
        if (core::is_destination_write_failure(error)) fail_write(error);
        return;
    }
    // Whatever ends this copy early removes its temporary file, a failure of the mirror included.
    struct Temporary {
        const platform::MirrorFolder& folder;
        const std::string& name;
        core::File file;
        bool placed = false;
        ~Temporary() {
            file = core::File();
            if (!placed) folder.remove_file(name);
        }
    } temporary{folder, temp, core::File(std::move(out), folder.path_of(temp))};

    std::uint64_t written = 0;
    try {
        for (;;) {
            if (cancel_event.is_set()) return;
            const std::size_t n = core::copy_block(in, temporary.file);
            if (n == 0) break;
            written += n;
            if (written % WRITEBACK_STEP == 0) platform::start_writeback(temporary.file.native());
        }
        core::copy_times(in, temporary.file);  // a failure to set the times is ignored
        // The group's flush then finds the data on its way to the disk.
        platform::start_writeback(temporary.file.native());
        // Some file systems report a failed write only here.
        temporary.file.close();
    } catch (const core::DestinationWriteError& e) {
        fail_write(e.error_code());
    } catch (const core::BackupError&) {
        return;  // the source failed, or the copy for a reason that leaves the mirror usable
    }
    temporary.placed = true;  // the group's now
    waiting_.push_back({folder_, &folder, temp, name});
    waiting_bytes_ += written;
    if (waiting_.size() >= GROUP_FILES || waiting_bytes_ >= GROUP_BYTES) place_waiting();
}

}  // namespace tavorel::backup_engine
