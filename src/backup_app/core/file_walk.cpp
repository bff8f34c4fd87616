/*
 * Walks a folder tree lazily with an explicit stack of Pending records, one per listed folder.
 * list() reads a folder once, sorts its entries into files to yield and subfolders to enter,
 * records failures and empty folders, then pushes the record. next() yields the top record's
 * files, then lists its next subfolder, and pops the record once both are spent. The root is the
 * only folder listed while the stack is still empty, which is how root failures and the root's
 * exemption from empty folders are told apart.
 */
#include "backup_app/core/file_walk.h"

#include "backup_app/core/long_path.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::core {

// Tries an exact match of the native text first. When ignore_case is set, both paths are then
// compared as case-folded UTF-8, so "Dest" matches "dest". The search is linear over the folders.
bool LeftOutFolders::contains(const fs::path& folder) const {
    for (const fs::path& out : folders) {
        if (out.native() == folder.native()) return true;
        if (ignore_case && platform::fold_letter_case(platform::utf8_text(out)) ==
                               platform::fold_letter_case(platform::utf8_text(folder)))
            return true;
    }
    return false;
}

FileWalk::FileWalk(fs::path root, LeftOutFolders left_out)
    : root_(std::move(root)), left_out_(std::move(left_out)) {
    list(root_);
}

FileWalk iter_files(const fs::path& root, LeftOutFolders left_out) {
    return FileWalk(root, std::move(left_out));
}

void FileWalk::list(const fs::path& folder) {
    Pending pending;
    std::vector<platform::FolderEntry> entries;
    fs::path system_folder;
    int error = 0;
    try {
        // On Windows _as_given makes the path absolute, which can throw. The exception becomes a
        // failure of this folder, so the rest of the walk goes on.
        system_folder = _as_given(folder);
        error = platform::list_folder(system_folder, entries);
    } catch (const std::exception& e) {
        failures_.push_back({folder, e.what()});
        if (stack_.empty() && folder == root_) root_failed_ = true;
        return;
    }
    // An error with no entries means nothing was read, so the folder yields nothing and gets no
    // Pending record. An error after some entries keeps what was read, but the folder is marked
    // incomplete.
    if (error != 0 && entries.empty()) {
        failures_.push_back({folder, platform::system_error_text(error)});
        if (stack_.empty() && folder == root_) root_failed_ = true;
        return;
    }
    if (error != 0) failures_.push_back({folder, platform::system_error_text(error)});
    bool complete = error == 0;
    for (platform::FolderEntry& entry : entries) {
        if (entry.error != 0) {
            // Only an entry that is gone is no loss; any other failure leaves this folder's
            // content unknown, which callers must not take for an absent file.
            failures_.push_back({folder, platform::system_error_text(entry.error) + ": '" +
                                             platform::utf8_text(folder / entry.name) + "'"});
            complete = false;
            continue;
        }
        platform::EntryKind kind = entry.kind;
        if (kind == platform::EntryKind::link) {
            // A link counts as what it points to; a link to a folder is not descended into.
            platform::EntryInfo target;
            // The link's path is built by joining text onto system_folder, the form handed to the
            // system, rather than with operator/.
            const fs::path link(system_folder.native() + fs::path::value_type(fs::path::preferred_separator) +
                                entry.name.native());
            // A failed stat of the target, such as a dangling link, makes the entry a file. A
            // folder target becomes other, so it is neither yielded nor entered.
            if (platform::stat_entry(link, /*follow_links=*/true, target) != 0)
                kind = platform::EntryKind::file;
            else
                kind = target.kind == platform::EntryKind::file ? platform::EntryKind::file : platform::EntryKind::other;
        }
        // Regular files (and links to them, or dangling links, which fail visibly when copied);
        // pipes, sockets and devices are not files to back up.
        if (kind == platform::EntryKind::folder) {
            fs::path subfolder = folder / entry.name;
            // The check uses folder / entry.name, which keeps the root's form as LeftOutFolders
            // expects. Skipped folders are not counted in pending.
            if (!left_out_.folders.empty() && left_out_.contains(subfolder)) continue;
            pending.subfolders.push_back(std::move(subfolder));
        } else if (kind == platform::EntryKind::file)
            pending.files.push_back(folder / entry.name);
    }
    // Left-out subfolders and other entries (pipes, devices, links to folders) are not counted. A
    // folder holding only these is therefore recorded as empty. The root is never recorded.
    if (complete && pending.files.empty() && pending.subfolders.empty() && !(stack_.empty() && folder == root_))
        empty_folders_.push_back(folder);
    // Even an empty record is pushed. next() pops it on its next turn.
    stack_.push_back(std::move(pending));
}

std::optional<fs::path> FileWalk::next() {
    while (!stack_.empty()) {
        Pending& top = stack_.back();
        if (top.next_file < top.files.size()) return std::move(top.files[top.next_file++]);
        if (top.next_subfolder < top.subfolders.size()) {
            // The path is moved out before list() runs, because list() may grow stack_ and
            // invalidate `top`.
            fs::path sub = std::move(top.subfolders[top.next_subfolder++]);
            list(sub);  // may push; `top` is not used after this
            continue;
        }
        // A record is popped only when both its lists are spent. Because a subfolder's record was
        // pushed above its parent, the parent's remaining subfolders resume only after that whole
        // subtree is done, which gives depth-first order.
        stack_.pop_back();
    }
    return std::nullopt;
}

std::vector<fs::path> list_files(const fs::path& root, std::vector<WalkFailure>* failures, bool* root_failed,
                                 LeftOutFolders left_out, std::vector<fs::path>* empty_folders) {
    FileWalk walk(root, std::move(left_out));
    std::vector<fs::path> files;
    while (auto file = walk.next()) files.push_back(std::move(*file));
    // Failures are appended to what the caller already has, while empty_folders is overwritten.
    if (failures) failures->insert(failures->end(), walk.failures().begin(), walk.failures().end());
    if (root_failed) *root_failed = walk.root_failed();
    if (empty_folders) *empty_folders = walk.empty_folders();
    return files;
}

}  // namespace tavorel::core
