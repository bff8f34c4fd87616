#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup_app/backup_engine/text_index.h"
#include "backup_app/core/realloc_array.h"

// The change manifest as an incremental run reads it: for each key, the stored size and time as
// whole numbers, held compactly (the keys in one block of text, a fixed-size record and an index
// slot per key), with no JSON value objects, so a manifest of a million files stays small.
namespace tavorel::backup_engine {

// A stored "s" or "m" as the comparison takes it.
struct StoredNumber {
    std::int64_t value = -1;  // -1 for a missing member, which no real size or time equals
    // The value's JSON text when it cannot be read as a whole number (a text of letters, null, an
    // array): the run that needs it fails, naming it.
    std::optional<std::string> unreadable;
};

class StoredManifest {
  public:
    enum class Field { size, mtime };

    struct Member {
        bool is_object = false;  // a member whose value is no object never matches
        StoredNumber size;       // "s"
        StoredNumber mtime;      // "m"
    };

    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }

    // The member stored under `key`, or nothing.
    std::optional<Member> find(std::string_view key) const;

    // Starts the member of `key` as a value that is no object; a key seen before is started
    // afresh, since the last of duplicate keys is the one a JSON reader keeps. Returns its index.
    std::size_t add(std::string_view key);
    void set_object(std::size_t member);
    void set_number(std::size_t member, Field field, StoredNumber number);

    void clear();

  private:
    struct Record {
        std::uint64_t key_at;
        std::uint32_t key_size;
        std::uint8_t flags;
        std::int64_t size;
        std::int64_t mtime;
    };
    static constexpr std::uint8_t OBJECT = 1, SIZE_UNREADABLE = 2, MTIME_UNREADABLE = 4;

    std::string_view key_of(const Record& r) const {
        return std::string_view(keys_.data() + r.key_at, r.key_size);
    }
    std::string_view key_at(std::size_t record) const { return key_of(records_[record]); }

    core::ReallocArray<char> keys_;
    core::ReallocArray<Record> records_;
    TextIndex index_;  // the records by key
    std::unordered_map<std::uint64_t, std::string> unreadable_;  // by record index * 2 + field
};

// Reads the manifest file as a stream. A missing or unreadable file, text that is not JSON (a
// leading byte-order mark included), or a JSON value other than an object all give an empty
// manifest. Never throws.
StoredManifest read_stored_manifest(const std::filesystem::path& path);

}  // namespace tavorel::backup_engine
