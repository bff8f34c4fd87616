/*
 * Keeps profiles in a vector of name and record pairs that is searched linearly with exact string
 * comparison, so iteration follows insertion order. Only insert_or_assign adds entries, and it
 * overwrites an existing name in place, so each name appears at most once.
 */
#include "backup_app/config/profile_map.h"

#include <algorithm>
#include <stdexcept>

namespace tavorel::config {

BackupConfig* ProfileMap::find(const std::string& name) {
    // The first pair whose name matches is returned; the pointer stays valid only until the vector
    // grows or an entry is erased.
    for (auto& [n, cfg] : items_)
        if (n == name) return &cfg;
    return nullptr;
}

const BackupConfig* ProfileMap::find(const std::string& name) const {
    for (const auto& [n, cfg] : items_)
        if (n == name) return &cfg;
    return nullptr;
}

BackupConfig& ProfileMap::at(const std::string& name) {
    if (BackupConfig* cfg = find(name)) return *cfg;
    // The message carries the name that was asked for.
    throw std::out_of_range("perfil inexistente: " + name);
}

const BackupConfig& ProfileMap::at(const std::string& name) const {
    if (const BackupConfig* cfg = find(name)) return *cfg;
    throw std::out_of_range("perfil inexistente: " + name);
}

void ProfileMap::insert_or_assign(const std::string& name, BackupConfig cfg) {
    // An existing profile keeps its position in the order; only a new name goes to the end.
    if (BackupConfig* existing = find(name))
        *existing = std::move(cfg);
    else
        items_.emplace_back(name, std::move(cfg));
}

bool ProfileMap::erase(const std::string& name) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const value_type& v) { return v.first == name; });
    if (it == items_.end()) return false;
    // Erasing shifts the later profiles down while keeping their relative order.
    items_.erase(it);
    return true;
}

std::vector<std::string> ProfileMap::names() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.first);
    return out;
}

}  // namespace tavorel::config
