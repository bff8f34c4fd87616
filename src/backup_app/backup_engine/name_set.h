#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup_app/backup_engine/text_index.h"
#include "backup_app/core/realloc_array.h"

namespace tavorel::backup_engine {

// A set of texts held compactly: every text once in one block, an offset and an index slot each,
// so a set of a million relative paths costs little more than their characters.
class NameSet {
  public:
    // Adds `name` unless it is there already.
    void insert(std::string_view name);
    bool contains(std::string_view name) const;
    std::size_t size() const { return ends_.size(); }

  private:
    std::string_view at(std::size_t i) const;

    core::ReallocArray<char> text_;
    core::ReallocArray<std::uint64_t> ends_;
    TextIndex index_;
};

}  // namespace tavorel::backup_engine
