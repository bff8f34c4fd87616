/*
 * Stores each distinct text once by appending it to one character block and recording where it
 * ends; the index finds a text by reading entries back through at(), and entries are only ever
 * added, never moved or removed.
 */
#include "backup_app/backup_engine/name_set.h"

namespace tavorel::backup_engine {

std::string_view NameSet::at(std::size_t i) const {
    // Entry i runs from the previous entry's end to its own, the first from 0: with ends {3, 7},
    // entry 1 is characters 3 to 6.
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_.data() + begin, ends_[i] - begin);
}

void NameSet::insert(std::string_view name) {
    const auto key_of = [this](std::size_t i) { return at(i); };
    index_.make_room(ends_.size(), key_of);
    const std::size_t slot = index_.slot_of(name, key_of);
    if (index_.holds(slot))
        return;
    text_.append(name.data(), name.size());
    ends_.push_back(text_.size());
    index_.put(slot, ends_.size() - 1);
}

bool NameSet::contains(std::string_view name) const {
    if (ends_.empty())
        return false;
    return index_.holds(index_.slot_of(name, [this](std::size_t i) { return at(i); }));
}

}  // namespace tavorel::backup_engine
