#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tavorel::backup_engine {

// Finds items by a text key: an open-addressing table (linear probing) of item numbers, kept at
// most half full. The caller holds the items and their keys; `key_of(i)` gives item i's key.
class TextIndex {
  public:
    // The slot of `key`: where its item stands, or where it would go.
    template <class KeyOf>
    std::size_t slot_of(std::string_view key, const KeyOf& key_of) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>{}(key)&mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = slots_[at];
            if (slot == 0 || key_of(slot - 1) == key)
                return at;
        }
    }
    // The item at `slot`, if any.
    bool holds(std::size_t slot) const { return slots_[slot] != 0; }
    std::size_t item(std::size_t slot) const { return slots_[slot] - 1; }
    void put(std::size_t slot, std::size_t item) { slots_[slot] = static_cast<std::uint32_t>(item + 1); }

    // Makes room for one more item beside the `count` indexed; call before slot_of for an insertion.
    template <class KeyOf>
    void make_room(std::size_t count, const KeyOf& key_of) {
        if ((count + 1) * 2 <= slots_.size())
            return;
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
        for (std::uint32_t slot : old)
            if (slot != 0)
                slots_[slot_of(key_of(slot - 1), key_of)] = slot;
    }

    void clear() { slots_ = {}; }

  private:
    std::vector<std::uint32_t> slots_;  // an item's number + 1; 0 is an empty slot
};

}  // namespace tavorel::backup_engine
