#include "backup_app/backup_engine/name_set.h"

#include <functional>

namespace tavorel::backup_engine {

std::string_view NameSet::at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
}

std::size_t NameSet::slot_of(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(name)&mask;; s = (s + 1) & mask) {
        const std::uint32_t slot = slots_[s];
        if (slot == 0 || at(slot - 1) == name)
            return s;
    }
}

void NameSet::grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    for (std::uint32_t slot : old)
        if (slot != 0)
            slots_[slot_of(at(slot - 1))] = slot;
}

void NameSet::insert(std::string_view name) {
    if ((ends_.size() + 1) * 2 > slots_.size())
        grow();
    const std::size_t s = slot_of(name);
    if (slots_[s] != 0)
        return;
    text_.append(name);
    ends_.push_back(text_.size());
    slots_[s] = static_cast<std::uint32_t>(ends_.size());
}

bool NameSet::contains(std::string_view name) const {
    if (ends_.empty())
        return false;
    return slots_[slot_of(name)] != 0;
}

}  // namespace tavorel::backup_engine
