#include "backup_app/backup_engine/retention_plan.h"

#include <algorithm>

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

    std::vector<std::size_t> remove;
    for (std::size_t i = 0; i < backups.size(); ++i)
        if (!keep[i]) remove.push_back(i);
    return remove;
}

}  // namespace tavorel::backup_engine
