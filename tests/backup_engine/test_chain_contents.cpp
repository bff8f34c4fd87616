/*
 * Tests chain_contents, which merges the entry directories of a chain's archives (index 0 the
 * oldest) into the entries a restore keeps, and tests printable_name, which escapes names for
 * display. The helper directory turns plain names into directory entries, and state_of runs
 * chain_contents over them. state_of renders each kept item as "archive:name", adds " x " and the
 * other entry's name when the item clashes with one, and can also collect the names reported as
 * repeated. The table tests then compare these renderings with the expected lists, in order.
 */
#include "backup_app/backup_engine/chain_contents.h"

#include <gtest/gtest.h>

#include "backup_app/backup_engine/restore_names.h"

using namespace tavorel::backup_engine;
using namespace tavorel::zip;

namespace {

// Only the name is filled in, since the cases here differ in nothing else.
std::vector<ZipReaderEntry> directory(const std::vector<std::string>& names) {
    std::vector<ZipReaderEntry> entries;
    for (const auto& n : names) entries.push_back({.name = n});
    return entries;
}

// The state as "archive:name" texts, a clash marked with the name it clashes with.
std::vector<std::string> state_of(const std::vector<std::vector<std::string>>& archives,
                                  std::vector<std::string>* repeated = nullptr) {
    // All directories are built before any pointer is taken, because a push_back into dirs after
    // taking &d could reallocate and leave the earlier pointers dangling.
    std::vector<std::vector<ZipReaderEntry>> dirs;
    for (const auto& a : archives) dirs.push_back(directory(a));
    std::vector<const std::vector<ZipReaderEntry>*> pointers;
    for (const auto& d : dirs) pointers.push_back(&d);
    const ChainContents contents = chain_contents(pointers);
    std::vector<std::string> out;
    // r.archive indexes the list of archives and r.entry the position within that archive's
    // directory; with {{"a","b"},{"a"}}, the ref {1,0} renders as "1:a".
    auto name = [&](const ChainEntryRef& r) {
        return std::to_string(r.archive) + ":" + dirs[r.archive][r.entry].name;
    };
    for (const auto& item : contents.items)
        out.push_back(name(item.ref) + (item.clashes_with ? " x " + name(*item.clashes_with) : ""));
    // Repeated names are only gathered when the caller passes a vector to receive them.
    if (repeated)
        for (const auto& r : contents.repeated) repeated->push_back(name(r));
    return out;
}

}  // namespace

// A newer member's entry replaces every older entry that clashes with it; what it does not touch
// stays; clashes within one archive that no newer member resolves are marked.
TEST(ChainContents, NewerPathsReplaceClashingOlderEntries) {
    using Names = std::vector<std::string>;
    struct Case {
        std::string label;
        std::vector<Names> archives;
        Names expected;
    };
    // Each expected list is the full surviving set in output order; in "same path, newest copy",
    // archive 2's "a" replaces archive 1's copy, which had replaced archive 0's.
    const std::vector<Case> cases = {
        {"file became folder, folder became file",
         {{"a", "b/c", "b/d/e", "keep"}, {"a/x", "b"}},
         {"0:keep", "1:a/x", "1:b"}},
        {"folder entry became file", {{"d/", "d/e"}, {"d"}}, {"1:d"}},
        {"file became empty folder", {{"d"}, {"d/"}}, {"1:d/"}},
        {"folder emptied since: its newer entry replaces what lay below it",
         {{"f/g", "f/h/", "k"}, {"f/"}},
         {"0:k", "1:f/"}},
        {"folder entry with entries below it in one archive", {{"f/", "f/g"}}, {"0:f/", "0:f/g"}},
        {"emptied folder filled again", {{"f/g"}, {"f/"}, {"f/n"}}, {"1:f/", "2:f/n"}},
        {"same path, newest copy", {{"a", "z"}, {"a"}, {"a"}}, {"0:z", "2:a"}},
        {"names that write to one path", {{"./a//b", "a/c"}, {"a/b"}}, {"0:a/c", "1:a/b"}},
        {"deep file became folder", {{"p/q", "p/r"}, {"p/q/s/t"}}, {"0:p/r", "1:p/q/s/t"}},
        {"file and folder of one name in one archive", {{"a", "a/"}}, {"0:a", "0:a/ x 0:a"}},
        {"file with entries below it in one archive",
         {{"a/x", "a", "a/y"}},
         {"0:a/x", "0:a x 0:a/x", "0:a/y"}},
        {"a newer member resolves an older clash", {{"a", "a/x"}, {"a"}}, {"1:a"}},
        {"a clash in the newest member stays", {{"a"}, {"a", "a/x"}}, {"1:a", "1:a/x x 1:a"}},
    };
    // The label names the failing case, since all of them run in one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(state_of(c.archives), c.expected);
    }
}

// The same name twice in one archive gives the last copy; the earlier one is reported.
TEST(ChainContents, RepeatedNamesKeepTheLastCopy) {
    std::vector<std::string> repeated;
    // The first "a" is dropped for the later copy at index 2, which keeps its own place after "b";
    // "a/" still clashes with that kept "a" inside the same archive, so it is marked.
    EXPECT_EQ(state_of({{"a", "b", "a", "a/"}}, &repeated),
              (std::vector<std::string>{"0:b", "0:a", "0:a/ x 0:a"}));
    EXPECT_EQ(repeated, (std::vector<std::string>{"0:a"}));
}

// Names shown on a terminal or in the log carry no control character.
TEST(RestoreNames, PrintableNamesCarryNoControlCharacter) {
    // Control and C1 code points, and the bidirectional override, are escaped while valid accented
    // UTF-8 passes through; the stray byte of invalid UTF-8 is shown as \x, and the NUL case is
    // built with an explicit length so the string is not cut at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/ação.txt", "plain/ação.txt"},
        {"x\x1b[2J\rforged\n", "x\\x1b[2J\\rforged\\n"},
        {"tab\there\x7f", "tab\\there\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"},
        {"bidi \xe2\x80\xae"
         "txt.exe",
         "bidi \\u202etxt.exe"},
        {"latin1 caf\xe9", "latin1 caf\\xe9"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(printable_name(name), shown);
}
