/*
 * Looks up the files of a PathList in list order by splitting each relative path at its last
 * separator, keeping the extended-length path of the last folder seen and asking EntryLookup for
 * the name inside it. Consecutive files of one folder reuse that cached folder, so it is resolved
 * once for all of them.
 */
#include "backup_app/core/list_lookup.h"

#include "backup_app/core/long_path.h"

namespace fs = std::filesystem;

namespace tavorel::core {

namespace {

// Where the last folder separator of a relative path stands, or npos.
std::size_t last_separator(PathList::text_view relative) {
#ifdef _WIN32
    return relative.find_last_of(L"\\/");
#else
    return relative.rfind('/');
#endif
}

}  // namespace

int ListLookup::stat(std::size_t i, platform::EntryInfo& info) {
    const PathList::text_view relative = files_.relative(i);
    const std::size_t cut = last_separator(relative);
    const bool at_root = cut == PathList::text_view::npos;
    const PathList::text_view in_folder = at_root ? PathList::text_view{} : relative.substr(0, cut);
    // have_folder_ tells the first call apart from a cached root folder, whose text is also empty.
    // folder_text_ views text held by the list, which must outlive the lookup.
    if (!have_folder_ || in_folder != folder_text_) {
        folder_ = _long(files_.root() / fs::path(in_folder));
        folder_text_ = in_folder;
        have_folder_ = true;
    }
    // The name is the text after the last separator, or the whole relative path for a file at the
    // root.
    return lookup_.stat(folder_, fs::path(relative.substr(at_root ? 0 : cut + 1)), /*follow_links=*/true, info);
}

}  // namespace tavorel::core
