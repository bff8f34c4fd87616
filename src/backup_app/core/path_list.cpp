/*
 * Implements the compact storage behind PathList. The constructor builds a prefix from the root
 * plus one trailing separator. push_back cuts the root's text off each walked path, appends the
 * rest to one shared text block and records where it ends. relative, path and entry_name read that
 * block back by index, and FileSelection points at a list and takes either every index or a given
 * subset.
 */
#include "backup_app/core/path_list.h"

namespace fs = std::filesystem;

namespace tavorel::core {

namespace {

bool is_separator(fs::path::value_type c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/';
#else
    return c == '/';
#endif
}

}  // namespace

PathList::PathList(fs::path root) : root_(std::move(root)), prefix_(root_.native()) {
    if (!prefix_.empty() && !is_separator(prefix_.back()))
        prefix_ += fs::path::preferred_separator;
}

void PathList::push_back(const fs::path& file) {
    const fs::path::string_type& text = file.native();
    // The walk joins each name to its folder with one separator, so the file's text starts with
    // the root's; a root that already ends in a separator ("/", "C:\") gets none added.
    std::size_t skip = root_.native().size();
    if (text.compare(0, skip, root_.native()) == 0) {
        // The separator after the root is skipped only when the root lacks one of its own. For
        // example, root "/data" gets prefix "/data/", so "/data/a.txt" skips 6 characters and
        // stores "a.txt".
        if (skip < text.size() && is_separator(text[skip]) && skip < prefix_.size())
            ++skip;
    } else {
        // A path that does not start with the root's text is stored whole.
        skip = 0;
    }
    if (skip > text.size())
        skip = text.size();
    text_.append(text.data() + skip, text.size() - skip);
    ends_.push_back(text_.size());
}

PathList::text_view PathList::relative(std::size_t i) const {
    // Each entry runs from the previous entry's end to its own, and the first starts at 0. For
    // example, ends_ {5, 9} makes entry 1 the range text_[5, 9).
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return text_view(text_.data() + begin, ends_[i] - begin);
}

fs::path PathList::path(std::size_t i) const {
    fs::path::string_type text;
    const text_view rel = relative(i);
    text.reserve(prefix_.size() + rel.size());
    text += prefix_;
    text += rel;
    return fs::path(std::move(text));
}

std::string PathList::entry_name(std::size_t i) const {
#ifdef _WIN32
    const std::u8string name = fs::path(relative(i)).generic_u8string();
    return std::string(name.begin(), name.end());
#else
    return std::string(relative(i));
#endif
}

void PathList::shrink_to_fit() {
    text_.shrink_to_fit();
    ends_.shrink_to_fit();
}

FileSelection::FileSelection(const PathList& list) : list_(&list), all_(true) {}

FileSelection::FileSelection(const PathList& list, std::vector<std::uint32_t> picked)
    : list_(&list), picked_(std::move(picked)), all_(false) {}

}  // namespace tavorel::core
