#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_app/zip/zip_reader.h"

namespace tavorel::backup_engine {

// One entry of one archive of a chain: the archive's place in the chain (oldest first) and the
// entry's place in that archive's central directory.
struct ChainEntryRef {
    std::size_t archive = 0;
    std::size_t entry = 0;

    bool operator==(const ChainEntryRef&) const = default;
};

struct ChainItem {
    ChainEntryRef ref;
    // An earlier entry of the same archive that holds this entry's path as the other kind (a
    // file where this needs a folder, or the reverse); both cannot be given back.
    std::optional<ChainEntryRef> clashes_with;
};

struct ChainContents {
    // What the chain holds as of its last archive: oldest archive first, each in directory order.
    std::vector<ChainItem> items;
    // Copies left out because a later copy of the same name in the same archive replaces them.
    std::vector<ChainEntryRef> repeated;
};

// The contents of a chain as of its last archive, from the directories of its archives, oldest
// first. A newer archive's entry replaces every older entry that clashes with it: one of the same
// path (file or folder), anything below a file, and a file where the newer entry needs a folder.
// A newer folder entry also replaces every older entry below it: a member has a folder entry only
// for a folder that was empty when it was written, so what older members hold below it was gone
// by then (and what came back later lies in a still newer member, as the change manifest no
// longer knew it).
ChainContents chain_contents(const std::vector<const std::vector<zip::ZipReaderEntry>*>& archives);

// The path an entry name stands for: its parts other than empty ones and ".", joined by "/".
std::string entry_path_key(std::string_view name);

// Calls `f` with every proper ancestor of a key made by entry_path_key ("a", "a/b" for "a/b/c").
template <class F>
void for_each_parent_key(std::string_view key, F&& f) {
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1))
        f(key.substr(0, slash));
}

}  // namespace tavorel::backup_engine
