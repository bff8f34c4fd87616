#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

#include "backup_app/backup_engine/file_ops.h"

namespace tavorel::backup_engine {

// What is refused or failed for one name; the restore goes on with the next.
struct ItemFailure {
    std::string reason;
};

// Writes files below the destination: folders made on the way (never through a link), each file
// under a temporary name that is renamed into place once complete.
class DestinationWriter {
  public:
    DestinationWriter(std::filesystem::path root, bool overwrite);

    // The folder that will hold `rel`, created as needed. throws ItemFailure, DestinationWriteError
    std::filesystem::path prepare_parent(const std::filesystem::path& rel);

    // A folder entry. throws ItemFailure, DestinationWriteError
    void make_folder(const std::filesystem::path& rel);

    // Writes one file through `fill`, which writes the data into the open file and throws when it
    // fails; the temporary file is removed on every failure. A `time_ns` of 0 leaves the file's
    // times as `fill` left them. throws ItemFailure, whatever `fill` throws, DestinationWriteError
    void write_file(const std::filesystem::path& rel, std::int64_t time_ns,
                    const std::function<void(File&)>& fill);

  private:
    void ensure_folder(const std::filesystem::path& dir);
    void commit(const std::filesystem::path& temp, const std::filesystem::path& final_path);

    std::filesystem::path root_;
    bool overwrite_;
    std::string temp_prefix_;
    std::uint64_t temp_count_ = 0;
    std::unordered_set<std::filesystem::path::string_type> checked_;
};

}  // namespace tavorel::backup_engine
