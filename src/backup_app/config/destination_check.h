#pragma once

#include <filesystem>

// A local destination is never created by a job: a missing one is usually an unplugged disk, and
// creating it would put the backup on the internal disk that holds its mount point. The window
// refuses the job (`BackupConfig::validate`), and so does tavorel-cli backup unless it is told to
// create the folder.
namespace tavorel::config {

// True when something exists at `destination`, a link counting by what it points to. A path that
// cannot be checked counts as missing.
bool destination_exists(const std::filesystem::path& destination);

}  // namespace tavorel::config
