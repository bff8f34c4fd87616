#pragma once

#include <cstddef>
#include <filesystem>

#include "backup_app/core/path_list.h"
#include "backup_app/platform/folder_ops.h"

namespace tavorel::core {

// Reads the files of a list in list order, each by its name in its folder. The list holds each
// folder's files together, so each folder is opened once for all of them and the system does not
// walk the whole path again for every file.
class ListLookup {
  public:
    // `files` must outlive the lookup.
    explicit ListLookup(const PathList& files) : files_(files) {}

    // What stat_entry says of file `i` (links followed): 0 and `info`, or the system's error
    // code. throws FileSystemError when the current folder is unknown
    int stat(std::size_t i, platform::EntryInfo& info);

  private:
    const PathList& files_;
    platform::EntryLookup lookup_;
    PathList::text_view folder_text_;
    std::filesystem::path folder_;
    bool have_folder_ = false;
};

}  // namespace tavorel::core
