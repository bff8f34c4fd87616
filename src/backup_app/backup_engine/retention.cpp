#include "backup_app/backup_engine/retention.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "backup_app/backup_engine/retention_plan.h"
#include "backup_app/destination/local_destination.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

double system_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void apply_retention(destination::Destination& destination, const ApplyRetentionArgs& args) {
    const bool remote = destination.where() == "ftp";
    const std::string label = remote ? "Retenção FTP" : "Retenção";
    std::vector<destination::StoredBackup> backups;
    std::vector<std::size_t> doomed;
    const double now = args.now ? args.now() : system_now();
    auto plan = [&] {
        return plan_retention({
            .backups = backups,
            .keep_last = args.keep_last,
            .keep_days = args.keep_days,
            .now = now,
            .keep_name = args.keep_name,
        });
    };
    try {
        backups = destination.list_backups({.backup_prefix = args.backup_prefix});
        if (backups.empty()) return;
        // Chain records change the plan only through the archives that stay: read theirs first.
        // When none of them rests on an earlier archive, the rules' plan stands and the archives
        // that go need not be read at all (on a server, a transfer each); otherwise every record.
        doomed = plan();
        std::vector<bool> read(backups.size(), false);
        for (std::size_t i = 0, d = 0; i < backups.size(); ++i) {
            if (d < doomed.size() && doomed[d] == i) {
                ++d;
                continue;
            }
            destination.read_chain(backups[i]);
            read[i] = true;
        }
        const bool chained = std::any_of(backups.begin(), backups.end(), [&](const destination::StoredBackup& b) {
            return b.chain_unknown || (b.chain && !b.chain->full && b.chain->sequence > 1);
        });
        if (chained) {
            for (std::size_t i = 0; i < backups.size(); ++i)
                if (!read[i]) destination.read_chain(backups[i]);
            doomed = plan();
        }
    } catch (const std::exception& e) {
        // A folder that cannot be listed stays as it is; a server says why, in its own words.
        if (remote) core::emit(args.on_message, label + ": não foi possível ler os backups em " + destination.describe() + " (" +
                                                    e.what() + "); nada foi removido.");
        return;
    } catch (...) {
        return;
    }
    // A server may not tell when a backup was made; such a one is never taken for an old one.
    if (remote && args.keep_days > 0) {
        const auto unknown = std::count_if(backups.begin(), backups.end(), [](const auto& b) { return !b.time; });
        if (unknown > 0)
            core::emit(args.on_message, label + ": " + std::to_string(unknown) +
                                            " backup(s) sem data conhecida no servidor; mantidos pela regra de idade.");
    }

    long long deleted = 0;
    bool refusal_told = false;
    for (std::size_t i : doomed) {
        if (destination.remove(backups[i])) {
            ++deleted;
            continue;
        }
        // The backup stays listed and the next run tries again; the first refusal is told once.
        const std::string why = destination.removal_failure();
        if (remote && !refusal_told && !why.empty()) {
            core::emit(args.on_message, label + ": o servidor recusou a remoção de " + backups[i].name + ": " + why);
            refusal_told = true;
        }
    }

    if (deleted > 0) core::emit(args.on_message, label + ": removidos " + std::to_string(deleted) + ".");
}

void apply_retention_local(const ApplyRetentionLocalArgs& args) {
    std::optional<destination::LocalDestination> local;
    try {
        local.emplace(args.destination_dir);
    } catch (...) {
        return;
    }
    apply_retention(*local, {
        .backup_prefix = args.backup_prefix,
        .keep_last = args.keep_last,
        .keep_days = args.keep_days,
        .keep_name = args.keep_output.empty() ? std::string() : platform::utf8_text(args.keep_output.filename()),
        .on_message = args.on_message,
        .now = args.now,
    });
}

}  // namespace tavorel::backup_engine
