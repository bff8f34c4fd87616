#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    // The slot of `name` in `slots_`: its index + 1, or 0 where it would go.
    std::size_t slot_of(std::string_view name) const;
    void grow();

    std::string text_;
    std::vector<std::uint64_t> ends_;
    std::vector<std::uint32_t> slots_;  // open addressing, linear probing; 0 is an empty slot
};

}  // namespace tavorel::backup_engine
