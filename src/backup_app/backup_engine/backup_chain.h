#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavorel::backup_engine {

// The archives whose contents together give the state as of `archive`: the chain's full archive
// first, then every later member up to `archive` itself, found by their chain records (sequence
// numbers, never names or file times) among the archives of `archive`'s folder. An archive that
// carries no chain record, or is a full archive, stands alone. Only the end records of the
// folder's archives are read, and the contents of two archives only when both claim one number.
// throws BackupError naming the missing sequence numbers, or the archives that claim one earlier
// number (which of them came before `archive` cannot be told), FileSystemError
std::vector<std::filesystem::path> resolve_chain(const std::filesystem::path& archive);

// A sequence number that two or more different archives of one chain claim, with those archives.
// Byte-for-byte copies of one archive count as one archive.
struct DuplicateSequence {
    std::uint64_t sequence = 0;
    std::vector<std::filesystem::path> archives;
};

// Every member of `archive`'s chain found in its folder, by sequence number, with the sequence
// numbers from 1 to the highest found that are missing. An archive without a chain record is
// its own chain of one. Where different archives claim one number, `archives` holds one of them
// and `duplicates` names them all: `archive` itself first at its own number, the others (and all
// of them at other numbers) in name order; `archives` takes the first.
// throws FileSystemError
struct ChainMembers {
    std::vector<std::filesystem::path> archives;
    std::vector<std::uint64_t> missing;
    std::vector<DuplicateSequence> duplicates;
};
ChainMembers find_chain_members(const std::filesystem::path& archive);

// The problem a check of the chain reports for `duplicate`: "Cadeia incremental: os arquivos
// a.zip e b.zip têm a mesma sequência 2."
std::string duplicate_sequence_text(const DuplicateSequence& duplicate);

// The archives of chain `chain_id` in `folder`, by sequence number: for each number the
// different archives that claim it, in name order (a copy of an archive counts once, under its
// first name). A folder that does not exist holds none.
// throws FileSystemError when the folder cannot be listed
std::map<std::uint64_t, std::vector<std::filesystem::path>> chain_archives_in(
    const std::filesystem::path& folder, const std::string& chain_id);

}  // namespace tavorel::backup_engine
