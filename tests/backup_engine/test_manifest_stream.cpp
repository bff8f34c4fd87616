// The manifest is read as a stream into a compact map and written a piece at a time. Both must
// behave exactly as reading it whole into a JSON document and printing that document did; the
// document-based logic is kept here as the reference.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_app/backup_engine/manifest.h"
#include "backup_app/backup_engine/manifest_text.h"
#include "backup_app/backup_engine/stored_manifest.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/source_listing.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
using namespace tavorel::test;
using Json = nlohmann::json;
using namespace std::string_literals;

namespace {

// --- The reference: the manifest as one JSON document. ---

std::string reference_key_for_message(const std::string& key) {
    std::string shown;
    // Each NUL byte becomes the two characters \x and every other byte passes through unchanged,
    // so the key "x\0f3.txt" shows as x\xf3.txt in messages and test output.
    for (char c : key) shown += c == '\0' ? "\\x"s : std::string(1, c);
    return shown;
}

[[noreturn]] void reference_not_whole(const char* field, const std::string& key,
                                      const Json& value) {
    // The offending value is dumped with the replace handler, so a value holding bytes that are
    // not UTF-8 still prints instead of throwing. The streamed reader must produce this exact
    // text.
    throw BackupError(std::string("Manifesto incremental inválido: o valor \"") + field +
                      "\" de \"" + reference_key_for_message(key) + "\" não é um número inteiro (" +
                      value.dump(-1, ' ', false, Json::error_handler_t::replace) + ").");
}

// Parses a string member as a whole number. Blanks are trimmed at both ends, one sign is allowed,
// and then only digits may follow. For example, " +12 " gives 12, while "doze", "+" or an empty
// string throws through reference_not_whole.
std::int64_t reference_whole_from_text(const std::string& text, const char* field,
                                       const std::string& key, const Json& value) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == e)
        reference_not_whole(field, key, value);
    std::int64_t n = 0;
    bool overflow = false;
    for (; i < e; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            reference_not_whole(field, key, value);
        // Once n passes (max - 9) / 10, another digit could overflow. Later characters are then
        // still checked to be digits but are no longer added, so "1x" with a huge prefix still
        // throws.
        if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
            overflow = true;
        if (!overflow)
            n = n * 10 + (text[i] - '0');
    }
    // A value too large for 64 bits becomes -1, the same value a missing member gets, so it
    // compares unequal to any non-negative size or time.
    if (overflow)
        return -1;
    return negative ? -n : n;
}

// Turns member field ("s" or "m") into the number used for comparison. A missing member gives -1,
// signed integers are used as they are, and unsigned values above the int64 maximum give -1.
// Floats are truncated toward zero (12.9 gives 12, -0.5 gives 0), booleans give 1 or 0, and
// strings go through reference_whole_from_text. Null, arrays and objects throw.
std::int64_t reference_number(const Json& member, const char* field, const std::string& key) {
    auto it = member.find(field);
    if (it == member.end())
        return -1;
    const Json& v = *it;
    switch (v.type()) {
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? -1
                       : static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            double d = std::trunc(v.get<double>());
            // The negated range test also sends NaN to -1, and 1e300 fails it too. The 9.2e18
            // bound stays below the int64 maximum, so the cast below is in range.
            if (!(d >= -9.2e18 && d <= 9.2e18))
                return -1;
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::string:
            return reference_whole_from_text(v.get<std::string>(), field, key, v);
        default:
            // reference_not_whole never returns, so no value is needed after the switch.
            reference_not_whole(field, key, v);
    }
}

// Rebuilds the text the JSON printer wrote with an indent of two. Each entry is one key in vector
// order with its "s" and "m" members indented four spaces, and a comma follows every entry but the
// last. An empty manifest is the bare {} with no newline.
std::string reference_text(const std::vector<ManifestEntry>& manifest) {
    if (manifest.empty())
        return "{}";
    std::string text = "{\n";
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        const ManifestEntry& e = manifest[i];
        // Dumping a one-string JSON value yields the key quoted, with quotes, backslashes and
        // control characters written as JSON escapes.
        text += "  " + Json(e.key).dump();
        text += ": {\n    \"s\": " + std::to_string(e.size) +
                ",\n    \"m\": " + std::to_string(e.mtime_ns) + "\n  }";
        text += i + 1 < manifest.size() ? ",\n" : "\n";
    }
    return text + "}";
}

// What a selection came to: the changed files' keys, or the run's failure.
struct Outcome {
    bool empty = true;  // the stored manifest counted as empty (a new chain starts)
    std::vector<std::string> changed;
    std::string error;
    // The defaulted equality compares all three fields, so both readers must agree on emptiness,
    // on the changed keys in order and on the exact error text.
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "empty=" << o.empty << " error='" << o.error << "' changed=";
    // Keys are printed through reference_key_for_message so that NUL bytes are visible when a
    // comparison fails.
    for (const auto& k : o.changed) os << "[" << reference_key_for_message(k) << "]";
    return os;
}

// Reference run: the whole file is parsed as one document, and each listed file is checked against
// its key. A file counts as changed when its key is absent, when the member is not an object, or
// when either number differs. Because || short-circuits, "m" is read only when "s" matched, so an
// unreadable m after a different s does not throw.
Outcome reference_selection(const fs::path& src, const fs::path& manifest) {
    const Json old = _read_json_long(manifest);
    // A document that is not an object, or an empty object, counts as empty; arrays, numbers and
    // bare text all count this way.
    Outcome o{.empty = !old.is_object() || old.empty(), .changed = {}, .error = {}};
    try {
        for (const fs::path& file : list_files(src)) {
            const std::int64_t size = _stat_size(file), mtime = _stat_mtime_ns(file);
            const std::string key = manifest_key(src, file);
            bool changed = true;
            // find on a document that is not an object returns end(), so every file then counts as
            // changed.
            auto it = old.find(key);
            if (it != old.end() && it->is_object())
                changed = reference_number(*it, "s", key) != size ||
                          reference_number(*it, "m", key) != mtime;
            if (changed)
                o.changed.push_back(key);
        }
    } catch (const BackupError& e) {
        // A BackupError raised anywhere in the loop replaces the outcome with its message and
        // drops any keys already collected.
        o.error = e.what();
        o.changed.clear();
    }
    return o;
}

// The same selection through the streamed reader. read_stored_manifest builds the compact map,
// list_source_files lists the tree, and select_changed_files returns indices into listing.files,
// which are turned back into keys here. Reading and listing run outside the try, so an error there
// escapes and fails the test instead of becoming the outcome.
Outcome streamed_selection(const fs::path& src, const fs::path& manifest) {
    const StoredManifest old = read_stored_manifest(manifest);
    const SourceFiles listing = list_source_files(src);
    Outcome o{.empty = old.empty(), .changed = {}, .error = {}};
    try {
        IncrementalSelection selection = select_changed_files(listing.files, old, CancelEvent());
        for (std::uint32_t i : selection.changed)
            o.changed.push_back(manifest_key(listing.files.entry_name(i)));
    } catch (const BackupError& e) {
        // Keys are pushed only after select_changed_files returns, so a throw leaves changed
        // empty, as the reference's clear does.
        o.error = e.what();
    }
    return o;
}

}  // namespace

// Builds a fixed source tree and, for every manifest text, requires the streamed outcome to equal
// the reference. The cases cover broken and non-object files, each numeric form the reference
// accepts or rejects, duplicate and escaped keys, and the order in which s and m are read.
TEST(ManifestStream, ReadsEveryManifestAsTheWholeDocumentReaderDid) {
    TempDir dir;
    const fs::path src = dir / "Docs", manifest = dir / "manifest.json";
    write_file(src / "a.txt", "twelve bytes");
    write_file(src / "b.txt", "b");
    write_file(src / "sub/c.txt", "cc");
    write_file(src / fs::path(u8"relatório.txt"), "r");
#ifndef _WIN32
    write_file(src / "x\xF3.txt", "x");  // a name that is not UTF-8
#endif
    // Returns a file's current mtime in nanoseconds as decimal text, reading the name as UTF-8, so
    // the cases can carry values that match the files exactly.
    auto m = [&](const char* name) {
        return std::to_string(
            _stat_mtime_ns(src / fs::path(std::u8string(name, name + std::strlen(name)))));
    };
    const std::string ma = m("a.txt"), mb = m("b.txt"), mc = m("sub/c.txt");
    const std::string mr = std::to_string(_stat_mtime_ns(src / fs::path(u8"relatório.txt")));
    // a, b and c are members that match the three ASCII files exactly; "twelve bytes" is 12 bytes
    // long.
    const std::string a = "\"a.txt\": {\"s\": 12, \"m\": " + ma + "}";
    const std::string b = "\"b.txt\": {\"s\": 1, \"m\": " + mb + "}";
    const std::string c = "\"sub/c.txt\": {\"s\": 2, \"m\": " + mc + "}";
    const std::string rest = b + ", " + c;

    // Each case name states what the reference makes of the text. For example, 12.9 truncates to
    // 12 and matches a.txt, 1e300 and 18446744073709551615 become -1 and count as changed, and
    // "doze" throws.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"valid", "{" + a + ", " + rest + "}"},
        {"empty object", "{}"},
        {"empty file", ""},
        {"array", "[]"},
        {"number", "12"},
        {"text", "\"abc\""},
        {"byte-order mark", "\xEF\xBB\xBF{" + a + "}"},
        {"cut short", "{" + a + ", " + b.substr(0, 10)},
        {"trailing garbage", "{" + a + "} x"},
        {"comment", "{/* c */" + a + "}"},
        {"raw byte that is not UTF-8", "{\"a\xF3.txt\": {\"s\": 1, \"m\": 1}, " + a + "}"},
        {"12.0 is 12", "{\"a.txt\": {\"s\": 12.0, \"m\": " + ma + "}, " + rest + "}"},
        {"exponent", "{\"a.txt\": {\"s\": 1.2e1, \"m\": " + ma + "}, " + rest + "}"},
        {"fraction cut", "{\"a.txt\": {\"s\": 12.9, \"m\": " + ma + "}, " + rest + "}"},
        {"negative fraction", "{\"a.txt\": {\"s\": -0.5, \"m\": " + ma + "}, " + rest + "}"},
        {"huge float", "{\"a.txt\": {\"s\": 1e300, \"m\": " + ma + "}, " + rest + "}"},
        {"beyond 64 bits",
         "{\"a.txt\": {\"s\": 18446744073709551615, \"m\": " + ma + "}, " + rest + "}"},
        {"digits as text", "{\"a.txt\": {\"s\": \" +12 \", \"m\": \"" + ma + "\"}, " + rest + "}"},
        {"true is 1", "{\"b.txt\": {\"s\": true, \"m\": " + mb + "}, " + c + "}"},
        {"letters fail", "{" + rest + ", \"a.txt\": {\"s\": \"doze\", \"m\": 1}}"},
        {"null fails", "{\"a.txt\": {\"s\": null, \"m\": 1}}"},
        {"array value fails", "{\"a.txt\": {\"s\": [1, \"x\", {\"k\": 2}], \"m\": 1}}"},
        {"object value fails, keys sorted",
         "{\"a.txt\": {\"s\": {\"z\": 1, \"b\": [true]}, \"m\": 1}}"},
        {"unreadable m after a matching s fails", "{\"a.txt\": {\"s\": 12, \"m\": \"agora\"}}"},
        {"unreadable m after another s does not",
         "{\"a.txt\": {\"s\": 11, \"m\": \"agora\"}, " + rest + "}"},
        {"letters in a file that is gone",
         "{\"gone.txt\": {\"s\": \"x\", \"m\": null}, " + rest + "}"},
        {"member not an object", "{\"a.txt\": 12, \"b.txt\": [1, 2], " + c + "}"},
        {"missing members", "{\"a.txt\": {\"s\": 12}, \"b.txt\": {\"m\": " + mb + "}, " + c + "}"},
        {"other members and nesting",
         "{\"a.txt\": {\"x\": {\"s\": [1]}, \"s\": 12, \"y\": [[{}]], \"m\": " + ma +
             "}, \"z\": {\"q\": {\"s\": 1}}, " + rest + "}"},
        {"duplicate keys, last wins",
         "{\"a.txt\": {\"s\": \"x\"}, \"a.txt\": {\"s\": 12, \"m\": " + ma +
             "}, \"b.txt\": {\"s\": 1, \"s\": \"y\", \"m\": " + mb + "}}"},
        {"duplicate key, last not an object", "{" + a + ", \"a.txt\": 5, " + rest + "}"},
        {"escapes", "{\"\\u0061.txt\": {\"s\": 12, \"m\": " + ma +
                        "}, \"sub\\/c.txt\": {\"s\": 2, \"m\": " + mc +
                        "}, \"relat\\u00f3rio.txt\": {\"s\": 1, \"m\": " + mr + "}}"},
        {"escaped key with a control character", "{\"a\\n.txt\": {\"s\": 1, \"m\": 1}, " + a + "}"},
#ifndef _WIN32
        {"key of a name that is not UTF-8",
         "{\"x\\u0000f3.txt\": {\"s\": 1, \"m\": " + m("x\xF3.txt") + "}, " + a + "}"},
        {"letters under a name that is not UTF-8",
         "{\"x\\u0000f3.txt\": {\"s\": \"um\", \"m\": 1}}"},
#endif
        {"compact, no blanks", "{\"a.txt\":{\"s\":12,\"m\":" + ma + "}}"},
        {"indented as written",
         manifest_text({{"a.txt", 12, std::stoll(ma)}, {"b.txt", 1, std::stoll(mb)}})},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Every case rewrites the same manifest path, so each run reads only that case's text.
        write_file(manifest, text);
        const Outcome expected = reference_selection(src, manifest);
        EXPECT_EQ(streamed_selection(src, manifest), expected);
    }
    // A missing file, and one that cannot be read as a file.
    fs::remove(manifest);
    EXPECT_EQ(streamed_selection(src, manifest), reference_selection(src, manifest));
    // A directory at the manifest path cannot be read as a file, and both readers must reach the
    // same outcome for it.
    fs::create_directory(manifest);
    EXPECT_EQ(streamed_selection(src, manifest), reference_selection(src, manifest));
}

// The cases whose outcome the reference alone would not show to be right.
TEST(ManifestStream, KeepsTheStoredValuesQuirks) {
    TempDir dir;
    const fs::path manifest = dir / "m.json";
    // Key a appears twice with equal members, so three keys are stored. The two a members, the
    // bare string "doze" and the array [1] exercise a float size, a numeric string, unreadable
    // text and a member that is not an object.
    write_file(manifest,
               "{\"a\": {\"s\": 12.0, \"m\": \"7\"}, \"b\": {\"s\": \"doze\"}, \"c\": [1], \"a\": "
               "{\"s\": 12.0, \"m\": \"7\"}}");
    const StoredManifest stored = read_stored_manifest(manifest);
    EXPECT_EQ(stored.size(), 3u);
    auto a = stored.find("a");
    ASSERT_TRUE(a && a->is_object);
    EXPECT_EQ(a->size.value, 12);
    // The float 12.0 reads as 12 and the string "7" reads as 7, as the reference reads them.
    EXPECT_EQ(a->mtime.value, 7);
    auto b = stored.find("b");
    ASSERT_TRUE(b && b->is_object);
    // The unreadable value is kept as its JSON text, quotes included. The absent m of b reads as
    // -1, the value a missing member gets.
    EXPECT_EQ(b->size.unreadable, "\"doze\"");
    EXPECT_EQ(b->mtime.value, -1);
    auto c = stored.find("c");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->is_object);
    // A key that was never written is absent, unlike c, which is present with is_object false.
    EXPECT_FALSE(stored.find("d"));
}

// Compares manifest_text with reference_text for zero, one and all entries. The keys hold spaces,
// accents, CJK, emoji, quotes, backslashes, every control character, DEL and NUL bytes.
TEST(ManifestStream, WritesTheTextTheDocumentPrinterWrote) {
    std::vector<ManifestEntry> entries;
    std::string every_control;
    // ch runs from 1 to 0x1F, covering every control character but NUL, which the last two keys
    // carry instead.
    for (char ch = 1; ch < 0x20; ++ch) every_control += ch;
    const std::vector<std::string> keys = {"a.txt",
                                           "sub/pasta com espaço/b.txt",
                                           "relatório.txt",
                                           "日本語/ファイル.txt",
                                           "emoji 🎉.txt",
                                           "aspas \"x\" e \\barra\\",
                                           every_control + "\x7F fim",
                                           "x\0f3.txt"s,
                                           "\0ff\0fe"s};
    std::int64_t n = 0;
    for (const auto& key : keys)
        entries.push_back({key, n, n * 1'000'000'007 - 3}), n += 4'000'000'000;
    // A negative size and the largest int64 mtime check the sign and full width of the written
    // numbers.
    entries.push_back({"negativo", -1, std::numeric_limits<std::int64_t>::max()});

    // A count of 0 checks the bare {} text and a count of 1 checks the entry with no trailing
    // comma.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, entries.size()}) {
        std::vector<ManifestEntry> part(entries.begin(),
                                        entries.begin() + static_cast<std::ptrdiff_t>(count));
        EXPECT_EQ(manifest_text(part), reference_text(part)) << count;
    }
    // Pieces that cross the writer's block boundary join up to the same text.
    std::vector<ManifestEntry> many;
    // 30000 entries give enough text to span more than one writer block, which pieces > 1 confirms
    // below.
    for (int i = 0; i < 30000; ++i)
        many.push_back({"pasta " + std::to_string(i % 97) + "/é" + std::to_string(i), i, i * 3});
    std::string pieced;
    std::size_t pieces = 0;
    // The joined pieces must equal the whole reference text, so no piece may drop, split badly or
    // repeat any text.
    ManifestTextWriter writer([&](std::string_view piece) { pieced += piece, ++pieces; });
    for (const auto& e : many) writer.add(e.key, e.size, e.mtime_ns);
    writer.finish();
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(pieced, reference_text(many));
}

namespace {

// Fixture for incremental zip runs. Every run in a test uses the one manifest path under the run
// directory, so each run sees the manifest the previous one wrote.
class LargeTree : public ZipRunFixture {
  protected:
    // Copies the fixture's base arguments, turns incremental mode on and points it at manifest.
    RunBackupArgs incremental_args() const {
        RunBackupArgs a = args();
        a.incremental_enabled = true;
        a.incremental_manifest_path = manifest;
        return a;
    }
    // The manifest of the source as it stands, built from the walk as a JSON document would print
    // it.
    std::vector<ManifestEntry> expected_manifest() const {
        std::vector<ManifestEntry> entries;
        // Keys, sizes and times come straight from the walk and stat, in walk order, without using
        // the engine's manifest code.
        for (const fs::path& file : list_files(src))
            entries.push_back({manifest_key(src, file), _stat_size(file), _stat_mtime_ns(file)});
        return entries;
    }
    fs::path manifest = dir / "app/manifest_Padrao.json";
};

// Opens the archive with Python's zip reader and stores the total entry count in count. It returns
// only the names that do not start with x; in this test every name starting with x is one of the
// odd names that Python reads back in another encoding.
std::vector<std::string> utf8_entry_names(const fs::path& archive, std::size_t& count) {
    const ZipFacts facts = python_zip_facts(archive);
    EXPECT_TRUE(facts.opened) << facts.error;
    EXPECT_FALSE(facts.bad_entry);
    count = facts.entries.size();
    std::vector<std::string> names;
    for (const auto& e : facts.entries)
        if (!e.name.starts_with("x"))
            names.push_back(e.name);  // Python shows other bytes as CP437
    return names;
}

// Applies the same x filter to the expected keys and keeps their order, so the two lists compare
// element by element.
std::vector<std::string> utf8_keys(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries)
        if (!e.key.starts_with("x"))
            keys.push_back(e.key);
    return keys;
}

}  // namespace

// Thousands of files in many folders, names with accents, quotes and control characters: the
// manifest is byte for byte the text of the walk, and the archive holds the files in walk order.
TEST_F(LargeTree, ManifestAndArchiveFollowTheWalk) {
    // Names with quotes, accents, CJK and emoji. On POSIX, double quotes, a backslash, a tab and a
    // newline, a byte that is not UTF-8 and raw control bytes are added.
    std::vector<std::string> odd = {"aspas 'x'.txt", "ação.txt", "日本語.txt", "emoji 🎉.txt"};
#ifndef _WIN32
    // Names Windows does not allow.
    odd.insert(odd.end(),
               {"aspas \"x\".txt", "barra\\invertida.txt", "tab\tlinha\nnova.txt", "x\xF3.txt", "x\x01\x1f.txt"});
#endif
    // Folder n is "pasta n/b", except when n is a multiple of 3 (0, 3, 6, ...), where the inner
    // folder is ção, so accents appear in directory names too.
    auto folder_of = [&](int folder) {
        return src / ("pasta " + std::to_string(folder)) /
               (folder % 3 ? fs::path("b") : fs::path(u8"ção"));
    };
    // A fixed seed gives the same file sizes, from 0 to 299 bytes, on every run.
    std::mt19937 rng(23);
    for (int folder = 0; folder < 40; ++folder) {
        const fs::path sub = folder_of(folder);
        for (int i = 0; i < 100; ++i)
            write_file(sub / ("arquivo " + std::to_string(i) + ".txt"),
                       std::string(rng() % 300, 'a' + i % 26));
    }
    for (const std::string& name : odd)
        write_file(src / fs::path(std::u8string(name.begin(), name.end())), name);

    std::vector<ManifestEntry> expected = expected_manifest();
    ZipRun first = run_zip(incremental_args());
    ASSERT_EQ(first.error, "");
    // The written manifest must equal the reference text of the walk byte for byte, which fixes
    // both entry order and formatting.
    EXPECT_EQ(read_file(manifest), reference_text(expected));
    std::size_t count = 0;
    // Archive entries must follow the manifest keys in order, and count confirms that the filtered
    // x names were stored as well.
    EXPECT_EQ(utf8_entry_names(first.out, count), utf8_keys(expected));
    EXPECT_EQ(count, expected.size());

    // Some files change size, one only its time, some go and some come.
    const auto old = expected;
    // Folders 0, 7, 14, 21, 28 and 35 get a new 4-byte arquivo 5.txt, giving six rewritten files.
    for (int folder = 0; folder < 40; folder += 7)
        write_file(folder_of(folder) / "arquivo 5.txt", "novo");
    const fs::path touched = folder_of(1) / "arquivo 9.txt";
    // Moving the time back by an hour changes only this file's mtime, not its size.
    fs::last_write_time(touched, fs::last_write_time(touched) - std::chrono::hours(1));
    // The removed pasta 2 drops 100 keys, which never appear in changed; novo/um.txt is the single
    // new file.
    fs::remove_all(src / "pasta 2");
    write_file(src / "novo/um.txt", "1");
    expected = expected_manifest();
    std::vector<std::string> changed;
    for (const auto& e : expected) {
        auto was = std::find_if(old.begin(), old.end(),
                                [&](const ManifestEntry& o) { return o.key == e.key; });
        if (was == old.end() || was->size != e.size || was->mtime_ns != e.mtime_ns)
            changed.push_back(e.key);
    }
    // The 8 changed files are 6 rewritten, 1 with a new time and 1 new; removed files add nothing.
    ASSERT_EQ(changed.size(), 6u + 1u + 1u);

    ZipRun second = run_zip(incremental_args());
    ASSERT_EQ(second.error, "");
    // The run must report the same count of 8 that the walk comparison found.
    EXPECT_TRUE(second.has_message("Incremental: 8 arquivo(s) alterado(s)."));
    EXPECT_EQ(read_file(manifest), reference_text(expected));
    // The second archive holds only the changed files, in walk order.
    EXPECT_EQ(utf8_entry_names(second.out, count), changed);
}
