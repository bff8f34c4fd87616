#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backup_app/config/backup_config.h"

namespace tavorel::config {

// Profiles by name, in insertion order: the order read from the settings file, profiles added
// later at the end. Names compare exactly (case and accents count).
class ProfileMap {
public:
    using value_type = std::pair<std::string, BackupConfig>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = std::vector<value_type>::iterator;

    bool contains(const std::string& name) const { return find(name) != nullptr; }
    BackupConfig* find(const std::string& name);
    const BackupConfig* find(const std::string& name) const;
    // throws std::out_of_range when there is no such profile
    BackupConfig& at(const std::string& name);
    const BackupConfig& at(const std::string& name) const;
    // Replaces the record of an existing profile in its place, or adds the profile at the end.
    void insert_or_assign(const std::string& name, BackupConfig cfg);
    // False when there was no such profile.
    bool erase(const std::string& name);

    std::vector<std::string> names() const;
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const value_type& front() const { return items_.front(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    bool operator==(const ProfileMap&) const = default;

private:
    std::vector<value_type> items_;
};

}  // namespace tavorel::config
