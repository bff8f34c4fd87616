/*
 * Works out what a chain of archives holds as of its newest one, from each archive's entry list.
 * Names are first reduced to path keys, so different spellings of one path compare equal. One pass
 * walks the archives newest first: it sets aside earlier copies within an archive and drops older
 * entries that a newer archive's kept entry replaces. A second pass walks the survivors oldest
 * first and marks any entry that clashes, as file against folder, with one kept before it in the
 * same archive.
 */
#include "backup_app/backup_engine/chain_contents.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tavorel::backup_engine {

// The loop runs once more with `at` equal to the size, so the last part is taken and a trailing
// slash only adds an empty part that is dropped: "./a//b/" splits into ".", "a", "", "b" and "",
// giving "a/b".
std::string entry_path_key(std::string_view name) {
    std::string key;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            if (!key.empty())
                key += '/';
            key += part;
        }
        at = slash + 1;
    }
    return key;
}

ChainContents chain_contents(const std::vector<const std::vector<zip::ZipReaderEntry>*>& archives) {
    ChainContents out;
    std::vector<std::vector<std::size_t>> kept(archives.size());
    std::vector<std::vector<std::string>> keys(archives.size());
    // The paths of the newer archives' entries, as each older archive is weighed against them:
    // every path, the files' paths, the folder entries' paths, and the folders they imply.
    std::unordered_set<std::string> newer_paths, newer_files, newer_folders, newer_parents;
    // With a newer file "a", an older "a/b" is replaced through its ancestor; with a newer "a/b",
    // an older file "a" is replaced through newer_parents, while an older folder "a" stays.
    auto replaced = [&](const std::string& key, bool folder) {
        if (newer_paths.count(key) || (!folder && newer_parents.count(key)))
            return true;
        bool below = false;
        for_each_parent_key(key, [&](std::string_view parent) {
            const std::string p(parent);
            below = below || newer_files.count(p) != 0 || newer_folders.count(p) != 0;
        });
        return below;
    };
    for (std::size_t a = archives.size(); a-- > 0;) {
        const auto& entries = *archives[a];
        auto& archive_keys = keys[a];
        archive_keys.reserve(entries.size());
        // A file and a folder of one path are two entries here; two copies of either are one.
        std::unordered_map<std::string, std::size_t> last_copy;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            archive_keys.push_back(entry_path_key(entries[i].name));
            // A folder's key gets a trailing "/" so a file and a folder of one path take separate
            // slots; later indices overwrite earlier ones, so only the final copy of each is the
            // one weighed.
            last_copy[archive_keys[i] + (entries[i].is_folder() ? "/" : "")] = i;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (last_copy[archive_keys[i] + (entries[i].is_folder() ? "/" : "")] != i)
                out.repeated.push_back({a, i});
            else if (!replaced(archive_keys[i], entries[i].is_folder()))
                kept[a].push_back(i);
        }
        // The sets grow only after the whole archive was sorted, so entries of one archive never
        // replace each other; their clashes are left to the second pass.
        for (std::size_t i : kept[a]) {
            const std::string& key = archive_keys[i];
            newer_paths.insert(key);
            (entries[i].is_folder() ? newer_folders : newer_files).insert(key);
            for_each_parent_key(key,
                                [&](std::string_view parent) { newer_parents.emplace(parent); });
        }
    }

    // What remains can clash only within one archive; the first entry of a path keeps it.
    std::unordered_map<std::string, ChainEntryRef> files, folders;
    for (std::size_t a = 0; a < archives.size(); ++a) {
        for (std::size_t i : kept[a]) {
            const std::string& key = keys[a][i];
            const bool folder = (*archives[a])[i].is_folder();
            const ChainEntryRef ref{a, i};
            ChainItem item{ref, std::nullopt};
            const auto& other_kind = folder ? files : folders;
            if (auto it = other_kind.find(key); it != other_kind.end())
                item.clashes_with = it->second;
            for_each_parent_key(key, [&](std::string_view parent) {
                if (item.clashes_with)
                    return;
                if (auto it = files.find(std::string(parent)); it != files.end())
                    item.clashes_with = it->second;
            });
            // Only an entry without a clash claims its path and marks its ancestors as folders,
            // and emplace never overwrites an earlier claim; a clashing entry is still listed,
            // carrying the entry it clashes with.
            if (!item.clashes_with) {
                (folder ? folders : files).emplace(key, ref);
                for_each_parent_key(key,
                                    [&](std::string_view parent) { folders.emplace(parent, ref); });
            }
            out.items.push_back(item);
        }
    }
    return out;
}

}  // namespace tavorel::backup_engine
