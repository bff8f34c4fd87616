/*
 * Reads, plans and keeps a profile's chain of incremental archives. The chain state is a small
 * JSON file beside the change manifest: a missing or malformed one reads as no chain, and a failed
 * write removes it. plan_chain joins that state with the chain's archives found in the destination
 * and in other places, takes the highest number any of them shows, and either goes on at the next
 * number or starts a new chain under a random id, giving the reason when it cuts the chain short.
 */
#include "backup_app/backup_engine/chain_state.h"

#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/crypto.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// Sixteen random bytes become 32 lowercase hex digits, high nibble first; a failure of the random
// source becomes a BackupError, since no chain can start without an id.
std::string new_chain_id() {
    unsigned char bytes[16];
    try {
        platform::random_bytes(bytes, sizeof bytes);
    } catch (const std::exception&) {
        throw core::BackupError("Falha ao obter números aleatórios do sistema para a cadeia incremental.");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 15];
    }
    return id;
}

}  // namespace

fs::path chain_state_path(const fs::path& manifest_path) {
    // Appends to the whole native name rather than replacing the extension, so the manifest's own
    // extension stays in the name.
    return fs::path(manifest_path.native() + fs::path(".chain").native());
}

std::optional<ChainState> read_chain_state(const fs::path& manifest_path) noexcept {
    try {
        const nlohmann::json j = core::_read_json_long(chain_state_path(manifest_path));
        if (!j.is_object()) return std::nullopt;
        auto id = j.find("id");
        auto seq = j.find("seq");
        auto full_time = j.find("full_time");
        // Every field must be present with its JSON type, so the get calls below cannot meet a
        // mismatch; a negative or fractional "seq" fails is_number_unsigned.
        if (id == j.end() || !id->is_string() || seq == j.end() || !seq->is_number_unsigned() ||
            full_time == j.end() || !full_time->is_number_integer())
            return std::nullopt;
        ChainState state{id->get<std::string>(), seq->get<std::uint64_t>(), full_time->get<std::int64_t>()};
        // A chain id that no archive could carry is no chain.
        if (!zip::parse_chain_comment(zip::format_chain_comment({.chain_id = state.chain_id, .sequence = 1})) ||
            state.sequence < 1)
            return std::nullopt;
        return state;
    } catch (...) {
        // Any failure, a parse error included, reads as no chain, so the next plan starts a new
        // one.
        return std::nullopt;
    }
}

ChainPlan plan_chain(const PlanChainArgs& args) {
    const std::optional<ChainState>& state = args.state;
    std::string reason;
    // Without a state or with an empty manifest the archive is full anyway: no reason line is set
    // and neither the destination nor the other places are looked at.
    bool fresh = !state || args.manifest_empty;
    // The chain's newest number: a run can end after its archive exists and before its chain
    // state is kept, and the archive's number must not be given out again.
    std::uint64_t last = state ? state->sequence : 0;
    std::map<std::uint64_t, std::vector<fs::path>> found;
    bool listed = false;
    if (!fresh && !args.destination.empty()) {
        // A destination that cannot be listed leaves `listed` false, which matters only when the
        // destination must confirm the chain.
        try {
            found = chain_archives_in(args.destination, state->chain_id);
            listed = true;
        } catch (const core::FileSystemError&) {
        }
        if (!found.empty())
            last = std::max(last, found.rbegin()->first);
    }
    // How many archives of the chain each other place holds per number.
    std::vector<std::map<std::uint64_t, int>> held(args.elsewhere.size());
    // Only records of this chain's id with a positive number count; two archives claiming one
    // number count twice, which the duplicate checks below catch.
    if (!fresh) {
        for (std::size_t i = 0; i < args.elsewhere.size(); ++i) {
            for (const HeldArchive& archive : args.elsewhere[i].archives)
                if (archive.chain && archive.chain->chain_id == state->chain_id && archive.chain->sequence > 0)
                    ++held[i][archive.chain->sequence];
            if (!held[i].empty())
                last = std::max(last, held[i].rbegin()->first);
        }
    }
    const std::string destination = args.destination_text.empty()
                                        ? platform::utf8_text(args.destination)
                                        : args.destination_text;
    // The rules are tried in this order and the first that applies gives the reason. With
    // keep_last 5 and newest number 5, the next archive would be the sixth, so a new chain starts;
    // with keep_days 7 the full archive may be at most 604800 seconds old.
    if (!fresh && args.keep_last > 0 && last >= static_cast<std::uint64_t>(args.keep_last)) {
        fresh = true;
        reason = "Incremental: a cadeia atual já tem " + std::to_string(last) +
                 " backup(s) e a retenção mantém " + std::to_string(args.keep_last) +
                 "; iniciando nova cadeia com backup completo.";
    } else if (!fresh && args.keep_days > 0 &&
               args.now - state->full_time >= static_cast<std::int64_t>(args.keep_days) * 86400) {
        fresh = true;
        reason = "Incremental: o backup completo da cadeia atual tem mais de " + std::to_string(args.keep_days) +
                 " dia(s); iniciando nova cadeia com backup completo.";
    } else if (!fresh && args.confirm_destination) {
        // Numbers are whole and at most `last`, so as many of them as `last` are all of 1 to last.
        if (!listed || found.size() != last) {
            fresh = true;
            reason = "Incremental: a cadeia atual não está completa em " + destination +
                     "; iniciando nova cadeia com backup completo.";
        } else {
            for (const auto& [seq, archives] : found) {
                if (archives.size() > 1) {
                    fresh = true;
                    reason = "Incremental: a cadeia atual tem mais de um arquivo de sequência " +
                             std::to_string(seq) + " em " + destination +
                             "; iniciando nova cadeia com backup completo.";
                    break;
                }
            }
        }
    }
    for (std::size_t i = 0; i < args.elsewhere.size() && !fresh; ++i) {
        const ChainElsewhere& place = args.elsewhere[i];
        if (!place.listed) {
            fresh = true;
            reason = "Incremental: não foi possível listar " + place.place + " (" + place.failure +
                     "); iniciando nova cadeia com backup completo.";
        } else if (held[i].size() != last) {
            fresh = true;
            reason = place.chains_unreadable
                         ? "Incremental: não foi possível ler a cadeia dos arquivos em " + place.place +
                               "; iniciando nova cadeia com backup completo."
                         : "Incremental: a cadeia atual não está completa em " + place.place +
                               "; iniciando nova cadeia com backup completo.";
        } else {
            for (const auto& [seq, count] : held[i]) {
                if (count > 1) {
                    fresh = true;
                    reason = "Incremental: a cadeia atual tem mais de um arquivo de sequência " +
                             std::to_string(seq) + " em " + place.place +
                             "; iniciando nova cadeia com backup completo.";
                    break;
                }
            }
        }
    }
    ChainPlan plan;
    if (fresh) {
        plan.state = {.chain_id = new_chain_id(), .sequence = 1, .full_time = args.now};
    } else {
        // Going on keeps the full archive's start time, so the age rule measures from the chain's
        // first archive.
        plan.state = {
            .chain_id = state->chain_id, .sequence = last + 1, .full_time = state->full_time};
    }
    plan.record = {.chain_id = plan.state.chain_id, .sequence = plan.state.sequence, .full = fresh};
    plan.new_chain_reason = std::move(reason);
    return plan;
}

void write_chain_state(const fs::path& manifest_path, const ChainState& state) noexcept {
    fs::path path = chain_state_path(manifest_path);
    try {
        // `path` is set before the try, so the catch can still remove the file if making it
        // absolute fails.
        path = core::_absolute(path);
        const nlohmann::json j = {{"id", state.chain_id}, {"seq", state.sequence}, {"full_time", state.full_time}};
        if (path.has_parent_path()) core::_makedirs_long(path.parent_path());
        platform::write_file_atomically(core::_long(path), j.dump());
    } catch (...) {
        core::_delete_tree_or_file(path);
    }
}

}  // namespace tavorel::backup_engine
