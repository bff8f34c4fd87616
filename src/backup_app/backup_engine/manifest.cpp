#include "backup_app/backup_engine/manifest.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/backup_engine/zip_writer.h"
#include "backup_app/platform/atomic_file.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// A value that no real size or time equals.
constexpr std::int64_t NEVER_MATCHES = -1;

// A key as a message shows it: the escape of a byte that is not UTF-8 reads "\xf3", since a
// message cannot carry U+0000.
std::string key_for_message(const std::string& key) {
    std::string shown;
    for (char c : key) {
        if (c == '\0')
            shown += "\\x";
        else
            shown += c;
    }
    return shown;
}

[[noreturn]] void not_whole(const char* field, const std::string& key, const Manifest& value) {
    throw BackupError(std::string("Manifesto incremental inválido: o valor \"") + field + "\" de \"" +
                      key_for_message(key) +
                      "\" não é um número inteiro (" +
                      value.dump(-1, ' ', false, Manifest::error_handler_t::replace) + ").");
}

std::int64_t whole_from_text(const std::string& text, const char* field, const std::string& key,
                             const Manifest& value) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == e) not_whole(field, key, value);
    std::int64_t n = 0;
    bool overflow = false;
    for (; i < e; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) not_whole(field, key, value);
        if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) overflow = true;
        if (!overflow) n = n * 10 + (text[i] - '0');
    }
    if (overflow) return NEVER_MATCHES;
    return negative ? -n : n;
}

}  // namespace

std::string zip_entry_name(const fs::path& source_root, const fs::path& file) {
    const std::u8string name = file.lexically_relative(source_root).generic_u8string();
    return std::string(name.begin(), name.end());
}

std::string manifest_key(std::string_view entry_name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    key.reserve(entry_name.size());
    for (std::size_t at = 0; at < entry_name.size();) {
        if (std::size_t n = utf8_sequence_length(entry_name, at)) {
            key.append(entry_name, at, n);
            at += n;
            continue;
        }
        const auto byte = static_cast<unsigned char>(entry_name[at++]);
        key += '\0';
        key += HEX[byte >> 4];
        key += HEX[byte & 0xF];
    }
    return key;
}

std::string manifest_key(const fs::path& source_root, const fs::path& file) {
    return manifest_key(zip_entry_name(source_root, file));
}

std::string manifest_text(const std::vector<ManifestEntry>& manifest) {
    if (manifest.empty()) return "{}";
    std::string text = "{\n";
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        const ManifestEntry& e = manifest[i];
        text += "  ";
        text += Manifest(e.key).dump();
        text += ": {\n    \"s\": " + std::to_string(e.size) + ",\n    \"m\": " + std::to_string(e.mtime_ns) + "\n  }";
        text += i + 1 < manifest.size() ? ",\n" : "\n";
    }
    text += "}";
    return text;
}

std::int64_t manifest_number(const Manifest& member, const char* field, const std::string& key) {
    auto it = member.find(field);
    if (it == member.end()) return NEVER_MATCHES;
    const Manifest& v = *it;
    switch (v.type()) {
        case Manifest::value_t::number_integer:
            return v.get<std::int64_t>();
        case Manifest::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? NEVER_MATCHES
                       : static_cast<std::int64_t>(u);
        }
        case Manifest::value_t::number_float: {
            double d = std::trunc(v.get<double>());
            if (!(d >= -9.2e18 && d <= 9.2e18)) return NEVER_MATCHES;
            return static_cast<std::int64_t>(d);
        }
        case Manifest::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Manifest::value_t::string:
            return whole_from_text(v.get<std::string>(), field, key, v);
        default:
            not_whole(field, key, v);
    }
}

IncrementalSelection select_changed_files(const fs::path& source_root, const std::vector<fs::path>& files,
                                          const Manifest& old_manifest, const CancelEvent& cancel_event,
                                          bool select_all) {
    IncrementalSelection result;
    // The manifest keeps its members in a vector; an index keeps each look-up constant.
    std::unordered_map<std::string_view, const Manifest*> old_members;
    old_members.reserve(old_manifest.size());
    for (auto it = old_manifest.begin(); it != old_manifest.end(); ++it) old_members.emplace(it.key(), &it.value());
    for (const fs::path& file : files) {
        cancel_event.throw_if_set("Backup cancelado.");
        std::int64_t size = 0, mtime = 0;
        try {
            size = _stat_size(file);
            mtime = _stat_mtime_ns(file);
        } catch (const BackupError&) {
            continue;
        }
        std::string key = manifest_key(source_root, file);
        bool changed = true;
        auto old = old_members.find(key);
        if (old != old_members.end() && old->second->is_object())
            changed = manifest_number(*old->second, "s", key) != size || manifest_number(*old->second, "m", key) != mtime;
        if (changed || select_all) result.changed.push_back(file);
        result.new_manifest.push_back({std::move(key), size, mtime});
    }
    return result;
}

PendingManifest::PendingManifest(fs::path path, std::vector<ManifestEntry> new_manifest)
    : path_(std::move(path)), new_manifest_(std::move(new_manifest)) {}

void PendingManifest::commit(const std::set<std::string>& skipped) const noexcept {
    try {
        std::string text;
        if (skipped.empty()) {
            text = manifest_text(new_manifest_);
        } else {
            std::set<std::string> skipped_keys;
            for (const std::string& name : skipped) skipped_keys.insert(manifest_key(name));
            std::vector<ManifestEntry> kept;
            kept.reserve(new_manifest_.size());
            for (const ManifestEntry& e : new_manifest_)
                if (!skipped_keys.count(e.key)) kept.push_back(e);
            text = manifest_text(kept);
        }
        const fs::path target = _absolute(path_);
        if (target.has_parent_path()) _makedirs_long(target.parent_path());
        platform::write_file_atomically(_long(target), text);
    } catch (...) {
    }
}

}  // namespace tavorel::backup_engine
