#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/platform/mirror_folder.h"

namespace tavorel::core {

// Folders a walk does not enter, in the root's form, as the walk reaches them (see
// folders_inside_source); names are compared without regard to letter case when `ignore_case`.
struct LeftOutFolders {
    std::vector<std::filesystem::path> folders;
    bool ignore_case = platform::paths_ignore_case;

    bool contains(const std::filesystem::path& folder) const;
};

// A folder the walk could not list (or could list only in part), with the system's error text.
struct WalkFailure {
    std::filesystem::path folder;
    std::string error;
};

// Lazy top-down walk that yields every file below a root, folder by folder: each folder is listed
// once when reached, its files are yielded in listing order, then its subfolders are walked depth
// first in listing order. Symbolic links to folders are not followed. Yielded paths keep the form
// of the root given, so callers can take them relative to it.
//
// A folder that cannot be listed yields nothing and is recorded in failures(), so callers can
// tell it apart from an empty folder; the walk goes on with everything else. An entry whose kind
// cannot be learnt (its stat fails for any reason but its having vanished) is recorded as a failure
// of its folder, naming the entry, and the rest of the folder is still yielded.
//
// The folders of `left_out` are not entered: neither their files nor their failures are seen.
//
// A folder below the root that holds nothing the walk yields or enters (no file, no subfolder) is
// an empty folder: it is recorded in empty_folders() when listed, so callers can keep it. A folder
// listed only in part, or with an entry whose kind is unknown, is not taken for empty.
class FileWalk {
public:
    explicit FileWalk(std::filesystem::path root, LeftOutFolders left_out = {});

    // The next file, or nothing when the walk is over.
    std::optional<std::filesystem::path> next();

    const std::vector<WalkFailure>& failures() const { return failures_; }
    // The empty folders met so far, in walk order; all of them once next() has returned nothing.
    const std::vector<std::filesystem::path>& empty_folders() const { return empty_folders_; }
    // True when the root itself could not be listed (missing, not a folder, or unreadable).
    bool root_failed() const { return root_failed_; }

private:
    void list(const std::filesystem::path& folder);

    struct Pending {
        std::vector<std::filesystem::path> files;
        std::vector<std::filesystem::path> subfolders;
        std::size_t next_file = 0;
        std::size_t next_subfolder = 0;
    };

    std::filesystem::path root_;
    LeftOutFolders left_out_;
    std::vector<Pending> stack_;
    std::vector<WalkFailure> failures_;
    std::vector<std::filesystem::path> empty_folders_;
    bool root_failed_ = false;
};

// Walks `root` lazily; see FileWalk.
FileWalk iter_files(const std::filesystem::path& root, LeftOutFolders left_out = {});

// Every file below `root` in walk order; unlisted folders are added to `failures` and empty
// folders to `empty_folders` when given.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& root,
                                              std::vector<WalkFailure>* failures = nullptr,
                                              bool* root_failed = nullptr, LeftOutFolders left_out = {},
                                              std::vector<std::filesystem::path>* empty_folders = nullptr);

}  // namespace tavorel::core
