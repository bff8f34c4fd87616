#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_app/core/file_walk.h"
#include "backup_app/core/path_list.h"
#include "backup_app/core/progress.h"

namespace tavorel::core {

// Every file below a source folder, taken whole before anything is written, with the subfolders
// that could not be listed.
struct SourceListing {
    std::vector<std::filesystem::path> files;  // walk order
    std::vector<WalkFailure> unlisted;         // subfolders whose files are missing from `files`
    std::vector<std::filesystem::path> empty_folders;  // folders below the source holding nothing, walk order
};

// Lists the source folder. A missing, non-folder or unreadable source fails, so it never passes
// for an empty one. throws BackupError
SourceListing list_source(const std::filesystem::path& source_root, LeftOutFolders left_out = {});

// The same listing held compactly, for runs over sources of any size.
struct SourceFiles {
    PathList files;                     // walk order
    std::vector<WalkFailure> unlisted;  // subfolders whose files are missing from `files`
    std::vector<std::filesystem::path> empty_folders;  // folders below the source holding nothing, walk order
};

// Lists the source folder as list_source does, without entering the folders of `left_out`.
// throws BackupError
SourceFiles list_source_files(const std::filesystem::path& source_root, LeftOutFolders left_out = {});

// The sum of the files' sizes; a size that cannot be read counts as 0.
std::int64_t total_size(const std::vector<std::filesystem::path>& files);
std::int64_t total_size(const FileSelection& files);

// Reports each subfolder that could not be listed as a skipped entry with the error text, as
// "Arquivo ignorado ({label}): {pasta} ({erro})": its files are missing and the user must be told.
void report_unlisted(ProgressTracker& progress, const std::vector<WalkFailure>& unlisted, const std::string& label);

}  // namespace tavorel::core
