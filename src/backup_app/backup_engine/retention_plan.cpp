#include "backup_app/backup_engine/retention_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tavorel::backup_engine {

namespace {

using destination::StoredBackup;

// A kept incremental archive needs its chain's full archive and every archive between the two.
void keep_chains(const std::vector<StoredBackup>& backups, std::vector<bool>& keep) {
    for (std::size_t k = 0; k < backups.size(); ++k) {
        if (!keep[k] || !backups[k].chain) continue;
        for (std::size_t i = 0; i < backups.size(); ++i) {
            const auto& other = backups[i].chain;
            if (other && other->chain_id == backups[k].chain->chain_id && other->sequence < backups[k].chain->sequence)
                keep[i] = true;
        }
    }
}

bool is_archive(const StoredBackup& b) { return b.kind == destination::BackupKind::archive && !b.checksum_only; }

// An archive whose chain is unknown may be any member of any chain, so it stands in for a full
// archive that a newer one could rest on. A kept archive could rest on such a one when its own
// chain is unknown too, or when it is an incremental archive (sequence above 1) some of whose
// earlier members are missing from the chain records known (one of them could be the unknown one).
// An unknown archive then stays while a kept archive that could rest on it is newer than it (or
// either time cannot be known, which could be anything); kept so, it could rest on older unknown
// ones in turn, but those are older than the archive that kept it too, so one look settles all.
void keep_unknown_chains(const std::vector<StoredBackup>& backups, std::vector<bool>& keep) {
    std::map<std::string, std::set<std::uint64_t>> members;
    for (const StoredBackup& b : backups)
        if (b.chain) members[b.chain->chain_id].insert(b.chain->sequence);
    auto could_rest_on_unknown = [&](const StoredBackup& k) {
        if (k.chain_unknown) return true;
        if (!k.chain || k.chain->full || k.chain->sequence <= 1) return false;
        const std::set<std::uint64_t>& known = members[k.chain->chain_id];
        const auto below = static_cast<std::uint64_t>(std::distance(known.begin(), known.lower_bound(k.chain->sequence)));
        return below < k.chain->sequence - 1 || (!known.empty() && *known.begin() != 1);
    };
    bool newest_unknown_time = false;
    std::optional<double> newest;
    for (std::size_t i = 0; i < backups.size(); ++i) {
        if (!keep[i] || !is_archive(backups[i]) || !could_rest_on_unknown(backups[i])) continue;
        if (!backups[i].time) newest_unknown_time = true;
        else newest = std::max(newest.value_or(*backups[i].time), *backups[i].time);
    }
    if (!newest && !newest_unknown_time) return;
    for (std::size_t u = 0; u < backups.size(); ++u) {
        const StoredBackup& b = backups[u];
        if (keep[u] || !is_archive(b) || !b.chain_unknown) continue;
        if (newest_unknown_time || !b.time || *b.time < *newest) keep[u] = true;
    }
}

}  // namespace

std::vector<std::size_t> plan_retention(const PlanRetentionArgs& args) {
    const std::vector<StoredBackup>& backups = args.backups;
    const int keep_last = std::max(args.keep_last, 0);
    const int keep_days = std::max(args.keep_days, 0);
    const double cutoff = args.now - static_cast<double>(keep_days) * 86400.0;
    auto time_of = [](const StoredBackup& b) { return b.time.value_or(0.0); };
    auto aged = [&](const StoredBackup& b) { return keep_days > 0 && time_of(b) > 0.0 && time_of(b) < cutoff; };

    // Age first; the count rule then keeps the newest of what is left.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < backups.size(); ++i)
        if (!aged(backups[i])) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return time_of(backups[a]) > time_of(backups[b]); });
    std::vector<bool> keep(backups.size(), false);
    for (std::size_t rank = 0; rank < order.size(); ++rank)
        keep[order[rank]] = keep_last == 0 || rank < static_cast<std::size_t>(keep_last);

    if (!args.keep_name.empty())
        for (std::size_t i = 0; i < backups.size(); ++i)
            if (backups[i].name == args.keep_name) keep[i] = true;
    keep_chains(backups, keep);
    keep_unknown_chains(backups, keep);

    std::vector<std::size_t> remove;
    for (std::size_t i = 0; i < backups.size(); ++i)
        if (!keep[i]) remove.push_back(i);
    return remove;
}

}  // namespace tavorel::backup_engine
