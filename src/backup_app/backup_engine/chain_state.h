#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/zip/chain_record.h"

// The chain of incremental archives a profile is writing. Its full archive holds every file, each
// later archive only what changed since the one before, so an archive is of use only together with
// the chain's earlier archives. The profile remembers its chain in a small file beside its change
// manifest; the archives themselves carry their chain records (chain_record.h).
namespace tavorel::backup_engine {

struct ChainState {
    std::string chain_id;
    std::uint64_t sequence = 0;  // of the chain's newest archive
    std::int64_t full_time = 0;  // when the chain's full archive was started, seconds since the epoch
};

// The file beside the manifest: "manifest_Docs.json" keeps its chain in "manifest_Docs.json.chain".
std::filesystem::path chain_state_path(const std::filesystem::path& manifest_path);

// nullopt when the file is missing, unreadable or not a chain state. Never throws.
std::optional<ChainState> read_chain_state(const std::filesystem::path& manifest_path) noexcept;

// What the next incremental archive is.
struct ChainPlan {
    zip::ChainRecord record;            // its chain record (source left empty)
    ChainState state;              // the chain state to keep once the archive exists
    std::string new_chain_reason;  // the log line when a chain is cut short, or empty
};

// One archive another destination of the chain holds, as that destination listed it.
struct HeldArchive {
    std::string name;
    std::optional<zip::ChainRecord> chain;  // nothing for an archive without a chain record
};

// What a further destination of the archives holds (the FTP server they go to after the run):
// the chain goes on only when every earlier archive of it is there too.
struct ChainElsewhere {
    std::string place;    // the destination as the user reads it, for the log line
    bool listed = false;  // the listing worked; otherwise nothing of the chain can be confirmed there
    std::string failure;  // why the listing failed, for the log line
    // The chain records of some archives there could not be read (a server that refuses to
    // start a download part-way): a member missing may be among them.
    bool chains_unreadable = false;
    std::vector<HeldArchive> archives;
};

struct PlanChainArgs {
    std::optional<ChainState> state;  // the profile's chain, if any
    bool manifest_empty = true;       // the previous manifest records no file
    int keep_last = 0;                // retention's count rule, 0 when off
    int keep_days = 0;                // retention's age rule, 0 when off
    std::int64_t now = 0;             // seconds since the epoch
    // The folder that receives the archive, when known. The chain's archives found there count
    // as much as the chain state: an archive whose run ended before its chain state was kept
    // still holds its number.
    std::filesystem::path destination;
    // The destination keeps the chain (a folder the user chose, not one an upload only passes
    // through): the chain goes on only when every earlier archive of it is there.
    bool confirm_destination = false;
    std::string destination_text;  // the destination as the user gave it, for the log
    // Further destinations that keep the chain as well, each as listed before the run.
    std::vector<ChainElsewhere> elsewhere;
};

// A new chain starts (its full archive holds every file) when there is none, when the previous
// manifest records nothing (every file is taken anyway), when the chain already holds `keep_last`
// archives, or when its full archive is older than `keep_days`, so that retention can release an
// old chain as a whole, and, when `confirm_destination` is set, when the destination lacks an
// earlier archive of the chain or holds two different archives with one number, since the next
// archive could not be restored there; the same for each place of `elsewhere`, and when one of
// them could not be listed. Otherwise the archive is the chain's next: one past the highest number
// the chain state, the destination's or any other place's archives of the chain show. Only the end
// records of the destination's archives are read (and two archives whole when they claim one
// number). throws BackupError when no random chain id can be had
ChainPlan plan_chain(const PlanChainArgs& args);

// Keeps `state` beside the manifest, replacing the file atomically. When that fails the old file
// is removed, so the next run starts a new chain rather than reuse a sequence number. Never throws.
void write_chain_state(const std::filesystem::path& manifest_path, const ChainState& state) noexcept;

}  // namespace tavorel::backup_engine
