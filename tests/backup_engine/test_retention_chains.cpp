/*
 * Checks that retention on a local destination respects incremental chains. make_archive writes a
 * small real zip whose comment carries a chain record and sets its time. Each case then runs
 * apply_retention_local with a fixed clock and compares the archives left and the reported count.
 * Archives without a record act as plain backups.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/retention.h"
#include "backup_app/zip/chain_record.h"
#include "backup_app/zip/zip_writer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::zip;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;

namespace {

constexpr double NOW = 1'700'000'000.0;
constexpr double HOUR = 3600.0;
constexpr double DAY = 86400.0;

// The chain character is repeated 32 times to form the chain id, and seq 1 marks the full archive
// that starts the chain.
struct Archive {
    int number;        // Backup_Docs_{number}.zip (1: Backup_Docs.zip)
    double age;        // seconds before NOW
    char chain;        // 0 for an archive without a chain record
    std::uint64_t seq;
};

// Number 1 maps to the unnumbered name because a _1 suffix is not an own backup name.
std::string name_of(int number) {
    return number == 1 ? "Backup_Docs.zip" : "Backup_Docs_" + std::to_string(number) + ".zip";
}

void make_archive(const fs::path& dest, const Archive& a) {
    const fs::path path = dest / name_of(a.number);
    {
        // The writer is closed and destroyed inside this block before set_file_times runs, so no
        // later write to the archive can change its time.
        ZipWriter zip(path);
        zip.open_entry({.name = "a.txt"});
        zip.write("a", 1);
        zip.close_entry();
        // Only archives given a chain character get the record; the rest carry no comment.
        if (a.chain)
            zip.set_comment(format_chain_comment(
                {.chain_id = std::string(32, a.chain), .sequence = a.seq, .full = a.seq == 1, .source = "/src/Docs"}));
        zip.close();
    }
    set_file_times(path, NOW - a.age, NOW - a.age);
}

}  // namespace

// A kept incremental archive keeps its chain back to the full archive; the rules apply as before to
// everything no kept archive needs, and archives without a chain record are plain backups.
TEST(RetentionChains, KeptArchivesKeepTheirChainBackToTheFullArchive) {
    struct Case {
        const char* label;
        std::vector<Archive> archives;
        int keep_last;
        int keep_days;
        std::set<int> left;
    };
    // Worked case "a newer chain releases the old one": keep_last 2 keeps 5 and 4, chain b's
    // increment and its full archive, which need nothing from chain a, so 1 to 3 go. With
    // keep_last 3, archive 3 is kept, and as sequence 3 of chain a it holds 2 and 1, so nothing
    // goes. In the last case keep_last 1 keeps 4, which holds 3; plain archive 1 and chain c's 2
    // go.
    const Case cases[] = {
        {"one chain, count", {{1, 4 * HOUR, 'a', 1}, {2, 3 * HOUR, 'a', 2}, {3, 2 * HOUR, 'a', 3}, {4, 1 * HOUR, 'a', 4}}, 2, 0,
         {1, 2, 3, 4}},
        {"a newer chain releases the old one",
         {{1, 5 * HOUR, 'a', 1}, {2, 4 * HOUR, 'a', 2}, {3, 3 * HOUR, 'a', 3}, {4, 2 * HOUR, 'b', 1}, {5, 1 * HOUR, 'b', 2}}, 2, 0,
         {4, 5}},
        {"the old chain's tail still counted",
         {{1, 5 * HOUR, 'a', 1}, {2, 4 * HOUR, 'a', 2}, {3, 3 * HOUR, 'a', 3}, {4, 2 * HOUR, 'b', 1}, {5, 1 * HOUR, 'b', 2}}, 3, 0,
         {1, 2, 3, 4, 5}},
        {"age keeps the full archive of a young increment",
         {{1, 20 * DAY, 'a', 1}, {2, 10 * DAY, 'a', 2}, {3, 1 * DAY, 'a', 3}}, 0, 7, {1, 2, 3}},
        {"age releases a whole old chain",
         {{1, 20 * DAY, 'a', 1}, {2, 10 * DAY, 'a', 2}, {3, 2 * DAY, 'b', 1}, {4, 1 * DAY, 'b', 2}}, 0, 7, {3, 4}},
        {"other chains and plain archives are not kept for a chain",
         {{1, 5 * HOUR, 0, 0}, {2, 4 * HOUR, 'c', 1}, {3, 3 * HOUR, 'a', 1}, {4, 1 * HOUR, 'a', 2}}, 1, 0, {3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dest;
        for (const Archive& a : c.archives) make_archive(dest.path(), a);
        std::vector<std::string> lines;
        apply_retention_local({
            .destination_dir = dest.path(),
            .backup_prefix = "Backup_Docs",
            .keep_last = c.keep_last,
            .keep_days = c.keep_days,
            .on_message = [&](const std::string& line) { lines.push_back(line); },
            .now = [] { return NOW; },
        });
        std::set<std::string> expected, left;
        for (int n : c.left) expected.insert(name_of(n));
        for (const auto& entry : fs::directory_iterator(dest.path())) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, expected);
        // Each archive is one file, so the reported count equals the number of archives gone.
        const std::size_t removed = c.archives.size() - c.left.size();
        if (removed == 0)
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines, std::vector<std::string>{"Retenção: removidos " + std::to_string(removed) + "."});
    }
}
