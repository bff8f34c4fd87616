#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup_app/core/realloc_array.h"

namespace tavorel::core {

// The files below one root folder, each held once as its path relative to the root, all in one
// block of text: a million files cost their names and an index each, not a path object apiece.
// Paths come back in the form the root was given, exactly as the walk yielded them.
class PathList {
  public:
    using char_type = std::filesystem::path::value_type;
    using text_view = std::basic_string_view<char_type>;

    PathList() = default;
    explicit PathList(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }

    // Adds a file below the root, given in the root's form (as FileWalk yields it).
    void push_back(const std::filesystem::path& file);

    // The file's path: the root joined with its relative path.
    std::filesystem::path path(std::size_t i) const;
    // The relative path in the system's form.
    text_view relative(std::size_t i) const;
    // The file's entry name in an archive: the relative path's bytes, folders separated by "/".
    std::string entry_name(std::size_t i) const;

    // Gives back the spare room of the growth, once the list is complete.
    void shrink_to_fit();

  private:
    std::filesystem::path root_;
    std::filesystem::path::string_type prefix_;  // the root with a separator at its end
    ReallocArray<char_type> text_;               // every relative path, one after the other
    ReallocArray<std::size_t> ends_;             // where each relative path ends in `text_`
};

// The files a run writes: every file of a list, or the ones picked from it, in list order.
class FileSelection {
  public:
    // Every file of `list`, which must outlive the selection.
    explicit FileSelection(const PathList& list);
    // The files of `list` at `picked`, ascending indices.
    FileSelection(const PathList& list, std::vector<std::uint32_t> picked);

    std::size_t size() const { return all_ ? list_->size() : picked_.size(); }
    bool empty() const { return size() == 0; }
    // The index in the list of the selection's k-th file.
    std::size_t index(std::size_t k) const { return all_ ? k : picked_[k]; }
    std::filesystem::path path(std::size_t k) const { return list_->path(index(k)); }
    std::string entry_name(std::size_t k) const { return list_->entry_name(index(k)); }
    const PathList& list() const { return *list_; }

  private:
    const PathList* list_;
    std::vector<std::uint32_t> picked_;
    bool all_;
};

}  // namespace tavorel::core
