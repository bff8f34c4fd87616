#include "backup_app/backup_engine/retention.h"

#include <chrono>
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
    std::vector<destination::StoredBackup> backups;
    try {
        backups = destination.list_backups({.backup_prefix = args.backup_prefix, .read_chains = true});
    } catch (...) {
        return;
    }
    if (backups.empty()) return;

    const std::vector<std::size_t> doomed = plan_retention({
        .backups = backups,
        .keep_last = args.keep_last,
        .keep_days = args.keep_days,
        .now = args.now ? args.now() : system_now(),
        .keep_name = args.keep_name,
    });
    long long deleted = 0;
    for (std::size_t i : doomed)
        if (destination.remove(backups[i])) ++deleted;

    if (deleted > 0) {
        const std::string label = destination.where() == "ftp" ? "Retenção FTP" : "Retenção";
        core::emit(args.on_message, label + ": removidos " + std::to_string(deleted) + ".");
    }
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
