/*
 * Reads a JSON manifest into a StoredManifest that keeps, for each member of the top object,
 * whether its value is an object and its "s" and "m" fields as 64-bit whole numbers. BlockReader
 * feeds the file to nlohmann's SAX parser in 64 KiB blocks. ManifestEvents turns the parser's
 * events into add, set_object and set_number calls. A value that is not a usable whole number is
 * stored as NEVER_MATCHES together with its JSON text. Any failure to open, read or parse the file
 * leaves the manifest empty instead of throwing.
 */
#include "backup_app/backup_engine/stored_manifest.h"

#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// Stored for a size or time that is absent, out of range or not a whole number; it is negative, so
// it equals no file size.
constexpr std::int64_t NEVER_MATCHES = -1;

using Json = nlohmann::json;

std::string shown(const Json& value) {
    // Writes compact one-line JSON. With ensure_ascii off, non-ASCII text stays as it is, and
    // invalid UTF-8 is replaced instead of making dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text read as a whole number: blanks around it, an optional sign, decimal digits. A number too
// large for 64 bits matches nothing.
std::optional<std::int64_t> whole_from_text(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == e)
        return std::nullopt;
    std::int64_t n = 0;
    bool overflow = false;
    for (; i < e; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        // The bound is (INT64_MAX - 9) / 10 = 922337203685477579; at or below it, n * 10 + 9
        // cannot overflow. After an overflow the loop keeps checking digits, so a later letter
        // still gives no number.
        if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
            overflow = true;
        if (!overflow)
            n = n * 10 + (text[i] - '0');
    }
    // Examples: " +42 " gives 42, while "4a" and "-" give nothing. Twenty nines give NEVER_MATCHES
    // and, through from_text, no unreadable text.
    if (overflow)
        return NEVER_MATCHES;
    return negative ? -n : n;
}

StoredNumber from_unsigned(std::uint64_t u) {
    return {.value = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? NEVER_MATCHES
                         : static_cast<std::int64_t>(u),
            .unreadable = {}};
}

// A number with a fraction is cut toward zero.
StoredNumber from_float(double d) {
    d = std::trunc(d);
    // The bounds lie inside the int64 range, so the cast is defined. NaN and infinities fail the
    // test and give a default StoredNumber.
    if (!(d >= -9.2e18 && d <= 9.2e18))
        return {};
    return {.value = static_cast<std::int64_t>(d), .unreadable = {}};
}

StoredNumber from_text(const std::string& text) {
    if (auto n = whole_from_text(text))
        return {.value = *n, .unreadable = {}};
    return {.value = NEVER_MATCHES, .unreadable = shown(Json(text))};
}

// Takes the parser's events into the compact map. Only the top object's members and their "s" and
// "m" are kept; anything nested deeper is passed over, except an "s" or "m" that is itself an
// array or object, which is built whole so that a failing run can show it.
class ManifestEvents {
  public:
    explicit ManifestEvents(StoredManifest& out) : out_(out) {}

    bool top_is_object() const { return top_is_object_; }

    bool null() {
        return value(StoredNumber{.value = NEVER_MATCHES, .unreadable = "null"}, Json(nullptr));
    }
    bool boolean(bool b) {
        return value(StoredNumber{.value = b ? 1 : 0, .unreadable = {}}, Json(b));
    }
    bool number_integer(Json::number_integer_t n) {
        return value(StoredNumber{.value = n, .unreadable = {}}, Json(n));
    }
    bool number_unsigned(Json::number_unsigned_t n) { return value(from_unsigned(n), Json(n)); }
    bool number_float(Json::number_float_t d, const std::string&) {
        return value(from_float(d), Json(d));
    }
    bool string(std::string& s) {
        if (!capture_.empty())
            return place(Json(s));
        // Outside a capture, value() never uses its Json argument, so an empty one is passed.
        return value(from_text(s), Json());
    }
    // Any handler that returns false makes sax_parse return false, and read_stored_manifest then
    // empties the manifest.
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        if (!capture_.empty()) {
            // Inside a captured object, each key creates a null slot, and the next value, scalar
            // or container, fills it through key_target_.
            key_target_ = &(*capture_.back())[k];
            return true;
        }
        if (frames_.back() == Frame::top) {
            // A repeated top-level key resets and reuses the earlier record (see add), so the last
            // occurrence wins.
            member_ = out_.add(k);
        } else if (frames_.back() == Frame::member) {
            // Only the member's own keys set field_; keys inside passed-over containers leave it
            // unchanged.
            field_ = k == "s" ? Field::size : k == "m" ? Field::mtime : Field::other;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    enum class Frame { top, member, passed_over };
    enum class Field { size, mtime, other };

    StoredManifest::Field stored_field() const {
        return field_ == Field::size ? StoredManifest::Field::size : StoredManifest::Field::mtime;
    }

    // A scalar: `number` is what it means as a stored "s" or "m", `json` the value itself for a
    // capture in progress (strings come in there on their own).
    bool value(StoredNumber number, Json json) {
        if (!capture_.empty())
            return place(std::move(json));
        if (frames_.empty())
            return false;  // the manifest is no object
        // A scalar directly under a top member, or under a member's other keys, is ignored.
        // Example: {"a":{"s":10,"m":"x"}} gives a size of 10 and an mtime of NEVER_MATCHES shown
        // as "x" with its quotes.
        if (frames_.back() == Frame::member && field_ != Field::other)
            out_.set_number(member_, stored_field(), std::move(number));
        return true;
    }

    bool place(Json json) {
        Json* parent = capture_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(json));
        } else {
            *key_target_ = std::move(json);
        }
        return true;
    }

    bool open(bool object) {
        if (!capture_.empty()) {
            Json* parent = capture_.back();
            Json child = object ? Json::object() : Json::array();
            if (parent->is_array()) {
                parent->push_back(std::move(child));
                // The pointers on capture_ stay valid because only the innermost open container is
                // ever added to, so no array grows while a pointer into it is held.
                capture_.push_back(&parent->back());
            } else {
                *key_target_ = std::move(child);
                capture_.push_back(key_target_);
            }
            return true;
        }
        if (frames_.empty()) {
            if (!object)
                return false;
            top_is_object_ = true;
            frames_.push_back(Frame::top);
        } else if (frames_.back() == Frame::top && object) {
            // When a top member's value is an object, the record is marked as one and field_ is
            // reset, so none of its keys count until they are seen.
            out_.set_object(member_);
            field_ = Field::other;
            frames_.push_back(Frame::member);
        } else if (frames_.back() == Frame::member && field_ != Field::other) {
            // An "s" or "m" that holds a container is copied whole into captured_, which starts
            // fresh for each capture.
            captured_ = object ? Json::object() : Json::array();
            capture_.push_back(&captured_);
        } else {
            // Any other container gets a frame only so that its close pops the matching one;
            // nothing inside it is read.
            frames_.push_back(Frame::passed_over);
        }
        return true;
    }

    bool close() {
        if (!capture_.empty()) {
            capture_.pop_back();
            // When the outermost captured container closes, the member's field becomes
            // NEVER_MATCHES, with the container's JSON text as its unreadable text.
            if (capture_.empty())
                out_.set_number(
                    member_, stored_field(),
                    StoredNumber{.value = NEVER_MATCHES, .unreadable = shown(captured_)});
            return true;
        }
        frames_.pop_back();
        return true;
    }

    StoredManifest& out_;
    std::vector<Frame> frames_;
    std::size_t member_ = 0;
    Field field_ = Field::other;
    bool top_is_object_ = false;
    Json captured_;
    // Open containers inside captured_, innermost last; a non-empty stack means a capture is in
    // progress.
    std::vector<Json*> capture_;
    Json* key_target_ = nullptr;
};

// The file's bytes, a block at a time, as an input iterator for the parser.
class BlockReader {
  public:
    // The block vector is sized once and refilled in place. start() keeps joining short reads
    // until enough bytes are held or the file ends.
    explicit BlockReader(core::File& in) : in_(in), block_(64 * 1024) {}

    // Reads the first block, at least `at_least` bytes of it when the file has them.
    void start(std::size_t at_least) {
        while (size_ < at_least && !done_) fill_more();
    }
    std::string_view head() const { return std::string_view(block_.data() + at_, size_ - at_); }
    bool failed() const { return failed_; }
    bool at_end() const { return at_ >= size_; }
    char current() const { return block_[at_]; }
    void advance() {
        // Once the block is used up and the file may hold more, reading starts again at the
        // beginning of the block. A read of 0 bytes sets done_ and leaves at_end() true.
        if (++at_ >= size_ && !done_) {
            at_ = size_ = 0;
            fill_more();
        }
    }

    struct Iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        BlockReader* reader = nullptr;  // none: the end

        char operator*() const { return reader->current(); }
        Iterator& operator++() {
            reader->advance();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            reader->advance();
            return before;
        }
        // Equality compares only whether each side has ended, so the live iterator equals
        // Iterator{} exactly when the file's bytes are used up.
        bool operator==(const Iterator& other) const { return ended() == other.ended(); }
        bool ended() const { return reader == nullptr || reader->at_end(); }
    };

  private:
    void fill_more() {
        try {
            const std::size_t n = in_.read(block_.data() + size_, block_.size() - size_);
            if (n == 0)
                done_ = true;
            size_ += n;
        } catch (const core::BackupError&) {
            // A read error ends the input as end of file would, but it also sets failed_, so
            // read_stored_manifest discards whatever the parser built from the bytes before it.
            failed_ = done_ = true;
        }
    }

    core::File& in_;
    std::vector<char> block_;
    std::size_t at_ = 0;
    std::size_t size_ = 0;
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace

std::optional<StoredManifest::Member> StoredManifest::find(std::string_view key) const {
    if (records_.empty())
        return std::nullopt;
    const std::size_t slot = index_.slot_of(key, [this](std::size_t i) { return key_at(i); });
    if (!index_.holds(slot))
        return std::nullopt;
    const std::size_t index = index_.item(slot);
    const Record& r = records_[index];
    Member member{.is_object = (r.flags & OBJECT) != 0,
                  .size = {.value = r.size, .unreadable = {}},
                  .mtime = {.value = r.mtime, .unreadable = {}}};
    // unreadable_ holds two keys per record: record 3 keeps its size text at 6 and its mtime text
    // at 7. set_number keeps each flag and its entry together, so at() finds the text whenever the
    // flag is set.
    const std::uint64_t base = static_cast<std::uint64_t>(index) * 2;
    if (r.flags & SIZE_UNREADABLE)
        member.size.unreadable = unreadable_.at(base);
    if (r.flags & MTIME_UNREADABLE)
        member.mtime.unreadable = unreadable_.at(base + 1);
    return member;
}

std::size_t StoredManifest::add(std::string_view key) {
    const auto key_of_record = [this](std::size_t i) { return key_at(i); };
    index_.make_room(records_.size(), key_of_record);
    const std::size_t at = index_.slot_of(key, key_of_record);
    if (index_.holds(at)) {
        const std::size_t index = index_.item(at);
        Record& r = records_[index];
        // A repeated key keeps its record and its position, but loses everything that was set for
        // the earlier occurrence.
        r.flags = 0;
        r.size = r.mtime = NEVER_MATCHES;
        unreadable_.erase(index * 2);
        unreadable_.erase(index * 2 + 1);
        return index;
    }
    records_.push_back({.key_at = keys_.size(),
                        .key_size = static_cast<std::uint32_t>(key.size()),
                        .flags = 0,
                        .size = NEVER_MATCHES,
                        .mtime = NEVER_MATCHES});
    keys_.append(key.data(), key.size());
    index_.put(at, records_.size() - 1);
    return records_.size() - 1;
}

void StoredManifest::set_object(std::size_t member) {
    records_[member].flags |= OBJECT;
}

void StoredManifest::set_number(std::size_t member, Field field, StoredNumber number) {
    Record& r = records_[member];
    const bool size = field == Field::size;
    (size ? r.size : r.mtime) = number.value;
    const std::uint8_t flag = size ? SIZE_UNREADABLE : MTIME_UNREADABLE;
    const std::uint64_t at = static_cast<std::uint64_t>(member) * 2 + (size ? 0 : 1);
    // The flag and the map entry are set or cleared together, so a readable value drops any text
    // left from before.
    if (number.unreadable) {
        r.flags |= flag;
        unreadable_[at] = std::move(*number.unreadable);
    } else {
        r.flags &= static_cast<std::uint8_t>(~flag);
        unreadable_.erase(at);
    }
}

void StoredManifest::clear() {
    keys_ = {};
    records_ = {};
    index_.clear();
    unreadable_.clear();
}

StoredManifest read_stored_manifest(const fs::path& path) {
    StoredManifest manifest;
    try {
        core::File in = core::_open_long(path, core::OpenMode::read_bytes);
        BlockReader reader(in);
        // At least three bytes are needed to see a UTF-8 byte-order mark.
        reader.start(3);
        // The parser would skip a byte-order mark, but a manifest that has one is not JSON.
        if (reader.head().starts_with("\xEF\xBB\xBF"))
            return manifest;
        ManifestEvents events(manifest);
        const bool parsed =
            Json::sax_parse(BlockReader::Iterator{&reader}, BlockReader::Iterator{}, &events,
                            Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
        // A parse failure, a read error or a document that is not an object each leaves an empty
        // manifest, just as a file that cannot be opened does.
        if (!parsed || reader.failed() || !events.top_is_object())
            manifest.clear();
    } catch (...) {
        manifest.clear();
    }
    return manifest;
}

}  // namespace tavorel::backup_engine
