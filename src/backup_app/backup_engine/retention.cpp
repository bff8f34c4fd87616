#include "backup_app/backup_engine/retention.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/system_errors.h"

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
        folder = _long(destination);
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
        items.push_back({destination / entry.name, have_time ? ns_to_seconds(target.times.modify_ns) : 0.0});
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

void apply_retention_local(const ApplyRetentionLocalArgs& args) {
    fs::path destination;
    try {
        destination = _absolute(args.destination_dir);
    } catch (...) {
        return;
    }
    std::error_code ec;
    if (!fs::exists(destination, ec)) return;

    const int keep_last = std::max(args.keep_last, 0);
    const int keep_days = std::max(args.keep_days, 0);

    std::optional<std::vector<Item>> listed = list_items(destination, args.backup_prefix);
    if (!listed || listed->empty()) return;
    std::vector<Item> items = std::move(*listed);

    const double now = args.now ? args.now() : system_now();
    long long deleted = 0;

    if (keep_days > 0) {
        const double cutoff = now - static_cast<double>(keep_days) * 86400.0;
        for (const Item& item : items) {
            if (item.mtime > 0.0 && item.mtime < cutoff && _delete_tree_or_file(item.path)) ++deleted;
        }
        listed = list_items(destination, args.backup_prefix);
        items = listed ? std::move(*listed) : std::vector<Item>{};
    }

    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.mtime > b.mtime; });

    for (std::size_t i = static_cast<std::size_t>(keep_last); i < items.size(); ++i) {
        if (_delete_tree_or_file(items[i].path)) ++deleted;
    }

    if (deleted > 0) emit(args.on_message, "Retenção: removidos " + std::to_string(deleted) + ".");
}

}  // namespace tavorel::backup_engine
