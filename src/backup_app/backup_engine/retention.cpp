#include "backup_app/backup_engine/retention.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/chain_record.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

struct Item {
    fs::path path;
    double mtime = 0.0;  // 0.0 when the time could not be read
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%Y-%m-%d_%H-%M-%S": 2024-03-05_14-07-09.
bool is_timestamp(std::string_view text) {
    static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !is_digit(text[i]) : text[i] != shape[i]) return false;
    }
    return true;
}

// The number a unique name inserts: 2..9999, written without leading zeros.
bool is_unique_number(std::string_view text) {
    if (text.empty() || text.size() > 4 || text[0] == '0') return false;
    if (!std::all_of(text.begin(), text.end(), is_digit)) return false;
    return !(text.size() == 1 && text[0] == '1');
}

double system_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One level of the destination, through the form handed to the file system. Links are followed
// to decide the kind and the time; entries that are neither files nor folders are passed over.
// Nothing when the listing itself fails.
std::optional<std::vector<Item>> list_items(const fs::path& destination, const std::string& prefix) {
    fs::path folder;
    std::vector<platform::FolderEntry> entries;
    try {
        folder = core::_long(destination);
        if (platform::list_folder(folder, entries) != 0) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    std::vector<Item> items;
    for (const platform::FolderEntry& entry : entries) {
        const std::string name = platform::utf8_text(entry.name);
        if (!is_own_backup_name(name, prefix)) continue;
        if (entry.error != 0) continue;
        const fs::path system_path(folder.native() + fs::path::value_type(fs::path::preferred_separator) +
                                   entry.name.native());
        platform::EntryInfo target;
        const bool have_time = platform::stat_entry(system_path, /*follow_links=*/true, target) == 0;
        if (entry.kind == platform::EntryKind::link) {
            if (!have_time || !(target.kind == platform::EntryKind::file || target.kind == platform::EntryKind::folder))
                continue;
        } else if (entry.kind != platform::EntryKind::file && entry.kind != platform::EntryKind::folder) {
            continue;
        }
        items.push_back({destination / entry.name, have_time ? core::ns_to_seconds(target.times.modify_ns) : 0.0});
    }
    return items;
}

}  // namespace

bool is_own_backup_name(const std::string& name, const std::string& backup_prefix) {
    if (!name.starts_with(backup_prefix)) return false;
    std::string_view rest(name);
    rest.remove_prefix(backup_prefix.size());
    if (rest.ends_with(".zip.sha256"))
        rest.remove_suffix(std::string_view(".zip.sha256").size());
    else if (rest.ends_with(".zip"))
        rest.remove_suffix(std::string_view(".zip").size());
    if (rest.size() >= 20 && rest[0] == '_' && is_timestamp(rest.substr(1, 19))) rest.remove_prefix(20);
    if (rest.empty()) return true;
    return rest[0] == '_' && is_unique_number(rest.substr(1));
}

namespace {

constexpr std::string_view CHECKSUM_SUFFIX = ".sha256";

// One backup: an output, with its checksum file when both are there, or a checksum file whose
// archive is gone. Both rules keep or remove a backup as a whole.
struct Backup {
    std::vector<fs::path> paths;  // the output first
    double mtime = 0.0;           // the output's
    std::optional<zip::ChainRecord> chain;
    bool keep = false;
};

std::vector<Backup> group_backups(std::vector<Item> items) {
    std::vector<Backup> backups;
    std::vector<bool> taken(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string name = platform::utf8_text(items[i].path.filename());
        if (name.ends_with(CHECKSUM_SUFFIX)) continue;
        Backup b{.paths = {items[i].path}, .mtime = items[i].mtime};
        taken[i] = true;
        const std::string checksum_name = name + std::string(CHECKSUM_SUFFIX);
        for (std::size_t j = 0; j < items.size(); ++j) {
            if (!taken[j] && platform::utf8_text(items[j].path.filename()) == checksum_name) {
                b.paths.push_back(items[j].path);
                taken[j] = true;
                break;
            }
        }
        backups.push_back(std::move(b));
    }
    // Checksum files without their archive: backups of their own, removed by their own age or count.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!taken[i]) backups.push_back({.paths = {items[i].path}, .mtime = items[i].mtime});
    return backups;
}

// Reads the chain records of the archives, from their end records alone.
void read_chains(std::vector<Backup>& backups) {
    for (Backup& b : backups) {
        if (!platform::utf8_text(b.paths.front().filename()).ends_with(".zip")) continue;
        try {
            b.chain = zip::read_chain_record(b.paths.front());
        } catch (...) {
        }
    }
}

// A kept incremental archive needs its chain's full archive and every archive between the two.
void keep_chains(std::vector<Backup>& backups) {
    for (const Backup& kept : backups) {
        if (!kept.keep || !kept.chain) continue;
        for (Backup& other : backups) {
            if (other.chain && other.chain->chain_id == kept.chain->chain_id &&
                other.chain->sequence < kept.chain->sequence)
                other.keep = true;
        }
    }
}

}  // namespace

void apply_retention_local(const ApplyRetentionLocalArgs& args) {
    fs::path destination;
    try {
        destination = core::_absolute(args.destination_dir);
    } catch (...) {
        return;
    }
    std::error_code ec;
    if (!fs::exists(destination, ec)) return;

    const int keep_last = std::max(args.keep_last, 0);
    const int keep_days = std::max(args.keep_days, 0);

    std::optional<std::vector<Item>> listed = list_items(destination, args.backup_prefix);
    if (!listed || listed->empty()) return;
    std::vector<Backup> backups = group_backups(std::move(*listed));
    read_chains(backups);

    const double now = args.now ? args.now() : system_now();
    const double cutoff = now - static_cast<double>(keep_days) * 86400.0;
    auto aged = [&](const Backup& b) { return keep_days > 0 && b.mtime > 0.0 && b.mtime < cutoff; };

    // Age first; the count rule then keeps the newest of what is left. A backup whose time cannot
    // be read sorts last and is never taken for old.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < backups.size(); ++i)
        if (!aged(backups[i])) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return backups[a].mtime > backups[b].mtime; });
    for (std::size_t rank = 0; rank < order.size(); ++rank)
        backups[order[rank]].keep = keep_last == 0 || rank < static_cast<std::size_t>(keep_last);

    const std::string own = args.keep_output.empty() ? std::string() : platform::utf8_text(args.keep_output.filename());
    for (Backup& b : backups)
        if (!own.empty() && platform::utf8_text(b.paths.front().filename()) == own) b.keep = true;
    keep_chains(backups);

    long long deleted = 0;
    for (const Backup& b : backups) {
        if (b.keep) continue;
        bool removed = false;
        for (std::size_t k = 0; k < b.paths.size(); ++k) {
            const bool gone = core::_delete_tree_or_file(b.paths[k]);
            if (k == 0) removed = gone;
        }
        if (removed) ++deleted;
    }

    if (deleted > 0) core::emit(args.on_message, "Retenção: removidos " + std::to_string(deleted) + ".");
}

}  // namespace tavorel::backup_engine
