#pragma once

#include <filesystem>
#include <vector>

namespace tavorel::backup_engine {

// The archives whose contents together give the state as of `archive`: the chain's full archive
// first, then every later member up to `archive` itself, found by their chain records (sequence
// numbers, never names or file times) among the archives of `archive`'s folder. An archive that
// carries no chain record, or is a full archive, stands alone. Only the end records of the
// folder's archives are read.
// throws BackupError naming the missing sequence numbers, FileSystemError
std::vector<std::filesystem::path> resolve_chain(const std::filesystem::path& archive);

// Every member of `archive`'s chain found in its folder, by sequence number, with the sequence
// numbers from 1 to the highest found that are missing. An archive without a chain record is
// its own chain of one. throws FileSystemError
struct ChainMembers {
    std::vector<std::filesystem::path> archives;
    std::vector<std::uint64_t> missing;
};
ChainMembers find_chain_members(const std::filesystem::path& archive);

}  // namespace tavorel::backup_engine
