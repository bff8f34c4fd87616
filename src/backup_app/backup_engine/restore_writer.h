#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup_app/core/file_ops.h"
#include "backup_app/platform/restore_folder.h"

namespace tavorel::backup_engine {

// What is refused or failed for one name; the restore goes on with the next.
struct ItemFailure {
    std::string reason;
};

// Writes files below the destination through open folders (platform/restore_folder.h): folders
// are entered and made name by name, never through a link, and each file is written under a fresh
// random temporary name in its folder and renamed into place there once complete. Someone who
// swaps a folder for a link while the restore runs gets nothing written through the link: the
// entries that come after are refused, and a file already begun is finished in the folder it was
// begun in, wherever that folder now is.
class DestinationWriter {
  public:
    // Opens the existing folder `root`. throws FileSystemError
    DestinationWriter(std::filesystem::path root, bool overwrite);

    // A folder entry. throws ItemFailure, DestinationWriteError
    void make_folder(const std::filesystem::path& rel);

    // Writes one file through `fill`, which writes the data into the open file and throws when it
    // fails; the temporary file is removed on every failure. A `time_ns` of 0 leaves the file's
    // times as `fill` left them. The open file carries the final path, so the failures of its
    // writes name the file and not its temporary name. Without `overwrite`, anything that stands
    // under the name by the time the file is complete is left alone and the file is refused.
    // throws ItemFailure, whatever `fill` throws, DestinationWriteError (naming the final path)
    void write_file(const std::filesystem::path& rel, std::int64_t time_ns,
                    const std::function<void(core::File&)>& fill);

  private:
    struct Level {
        std::filesystem::path name;
        platform::RestoreFolder folder;
    };

    // The open folder `rel`, made as needed. throws ItemFailure, DestinationWriteError
    const platform::RestoreFolder& enter(const std::filesystem::path& rel);

    std::filesystem::path root_;
    bool overwrite_;
    platform::RestoreFolder root_folder_;
    // The folders from the root's first subfolder down to the one entered last, as far as they are
    // kept open; a deeper folder is held alone in `deep_` and opened again for each file.
    std::vector<Level> chain_;
    platform::RestoreFolder deep_;
};

namespace _testing {
// Told the path of each temporary file of a restore right after it was created.
extern std::function<void(const std::filesystem::path& temp)> temp_created;
}  // namespace _testing

}  // namespace tavorel::backup_engine
