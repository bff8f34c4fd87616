#include "backup_app/backup_engine/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

FileWalk::FileWalk(fs::path root) : root_(std::move(root)) { list(root_); }

FileWalk iter_files(const fs::path& root) { return FileWalk(root); }

void FileWalk::list(const fs::path& folder) {
    Pending pending;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        failures_.push_back({folder, std::strerror(errno)});
        if (stack_.empty() && folder == root_) root_failed_ = true;
        return;
    }
    int dfd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) failures_.push_back({folder, std::strerror(errno)});
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        bool is_link = type == DT_LNK;
        if (type == DT_UNKNOWN || is_link) {
            struct stat st {};
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Only an entry that is gone is no loss; any other failure leaves this folder's
                // content unknown, which callers must not take for an absent file.
                if (errno != ENOENT)
                    failures_.push_back(
                        {folder, std::string(std::strerror(errno)) + ": '" + (folder / name).string() + "'"});
                continue;
            }
            is_link = S_ISLNK(st.st_mode);
            if (is_link) {
                // A link counts as what it points to; a link to a folder is not descended into.
                struct stat target {};
                if (::fstatat(dfd, name, &target, 0) != 0)
                    type = DT_REG;
                else if (S_ISDIR(target.st_mode))
                    continue;
                else
                    type = S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
            } else {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
        }
        // Regular files (and links to them, or dangling links, which fail visibly when copied);
        // pipes, sockets and devices are not files to back up.
        if (type == DT_DIR)
            pending.subfolders.push_back(folder / name);
        else if (type == DT_REG)
            pending.files.push_back(folder / name);
    }
    ::closedir(dir);
    stack_.push_back(std::move(pending));
}

std::optional<fs::path> FileWalk::next() {
    while (!stack_.empty()) {
        Pending& top = stack_.back();
        if (top.next_file < top.files.size()) return std::move(top.files[top.next_file++]);
        if (top.next_subfolder < top.subfolders.size()) {
            fs::path sub = std::move(top.subfolders[top.next_subfolder++]);
            list(sub);  // may push; `top` is not used after this
            continue;
        }
        stack_.pop_back();
    }
    return std::nullopt;
}

std::vector<fs::path> list_files(const fs::path& root, std::vector<WalkFailure>* failures, bool* root_failed) {
    FileWalk walk(root);
    std::vector<fs::path> files;
    while (auto file = walk.next()) files.push_back(std::move(*file));
    if (failures) failures->insert(failures->end(), walk.failures().begin(), walk.failures().end());
    if (root_failed) *root_failed = walk.root_failed();
    return files;
}

}  // namespace tavorel::backup_engine
