// The retention plan on listed backups, and retention through a destination that is not a folder.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/backup_engine/retention.h"
#include "backup_app/backup_engine/retention_plan.h"

using namespace tavorel::backup_engine;
using tavorel::zip::ChainRecord;
using tavorel::destination::BackupKind;
using tavorel::destination::ByteStream;
using tavorel::destination::ListBackupsArgs;
using tavorel::destination::StoreArgs;
using tavorel::destination::StoredBackup;
using tavorel::destination::StoredFile;
using testing::ElementsAre;

namespace {

// All times are offsets from this value, which is also handed to the plan as its now.
constexpr double NOW = 1'700'000'000.0;
constexpr double DAY = 86400.0;

// Builds a listed backup, where nullopt means the time is unknown. A nonzero chain attaches a
// record whose id is that character 32 times, with sequence 1 marking the full archive.
StoredBackup backup(std::string name, std::optional<double> time, char chain = 0, std::uint64_t seq = 1) {
    StoredBackup b{.name = std::move(name), .time = time};
    if (chain) b.chain = ChainRecord{.chain_id = std::string(32, chain), .sequence = seq, .full = seq == 1};
    return b;
}

// An archive whose chain could not be read (a server that refuses REST).
StoredBackup unknown_chain(std::string name, std::optional<double> time) {
    StoredBackup b{.name = std::move(name), .time = time};
    b.chain_unknown = true;
    return b;
}

// plan_retention returns indices into backups. They are turned into names in the order returned,
// so each case also fixes that order.
std::vector<std::string> removed_names(const std::vector<StoredBackup>& backups, int keep_last, int keep_days,
                                       const std::string& keep_name = "") {
    std::vector<std::string> names;
    for (std::size_t i : plan_retention({.backups = backups, .keep_last = keep_last, .keep_days = keep_days,
                                         .now = NOW, .keep_name = keep_name}))
        names.push_back(backups[i].name);
    return names;
}

// A destination whose backups are a list in memory, as a server's listing would give them.
class ListedDestination : public tavorel::destination::Destination {
public:
    // The test controls what list_backups returns and whether it throws, and can read back the
    // name of every remove call, whether it failed or not.
    std::vector<StoredBackup> backups;
    bool listing_fails = false;
    std::vector<std::string> removed;

    std::string where() const override { return "ftp"; }
    std::string describe() const override { return "ftp://host/base"; }
    std::vector<StoredBackup> list_backups(const ListBackupsArgs&) const override {
        if (listing_fails) throw std::runtime_error("listing failed");
        return backups;
    }
    tavorel::destination::StoreResult store(const StoreArgs&) override { return {}; }
    std::unique_ptr<ByteStream> read(const std::string&, std::uint64_t) const override {
        throw std::runtime_error("no reads");
    }
    bool reads_ranges() const override { return false; }
    std::vector<StoredFile> folder_files(const std::string&) const override { return {}; }
    // Every attempt is recorded, but stuck.zip reports failure, so the reported count can differ
    // from the number of attempts.
    bool remove(const StoredBackup& b) override {
        removed.push_back(b.name);
        return b.name != "stuck.zip";
    }
};

}  // namespace

// Unknown times (which a server may not report) never count as old and go first under the count
// rule; the output just stored stays whatever the rules say; chains hold their earlier members.
TEST(RetentionPlan, AppliesAgeCountOutputAndChainRules) {
    struct Case {
        const char* label;
        std::vector<StoredBackup> backups;
        int keep_last;
        int keep_days;
        std::string keep_name;
        std::vector<std::string> removed;
    };
    // Worked case "a kept incremental keeps its chain": keep_last 1 keeps i3, which needs i2 and
    // f1 of chain a although f1 is 40 days old. other falls to the count rule, and g1, a separate
    // chain, to both rules. In the last case u is past 7 days and newer than i2, so it cannot be
    // an earlier member of i2's chain; it goes while i2 stays as keep_name.
    const Case cases[] = {
        {"unknown time is never old",
         {backup("new", NOW - 1 * DAY), backup("unknown", std::nullopt), backup("old", NOW - 30 * DAY)}, 0, 7, "",
         {"old"}},
        {"unknown time goes first by count",
         {backup("unknown", std::nullopt), backup("new", NOW - 1 * DAY), backup("older", NOW - 2 * DAY)}, 2, 0, "",
         {"unknown"}},
        {"equal times keep the listing order", {backup("a", NOW), backup("b", NOW), backup("c", NOW)}, 1, 0, "",
         {"b", "c"}},
        {"the output just stored stays, even with a clock gone back",
         {backup("ahead", NOW + 10 * DAY), backup("stored", NOW - 50 * DAY)}, 1, 7, "stored", {}},
        {"keep_last 0 and keep_days 0 remove nothing", {backup("a", NOW - 900 * DAY), backup("b", std::nullopt)}, 0, 0,
         "", {}},
        {"a kept incremental keeps its chain back to the full archive",
         {backup("i3", NOW - 1 * DAY, 'a', 3), backup("other", NOW - 2 * DAY), backup("i2", NOW - 3 * DAY, 'a', 2),
          backup("f1", NOW - 40 * DAY, 'a', 1), backup("g1", NOW - 41 * DAY, 'b', 1)},
         1, 7, "", {"other", "g1"}},
        {"negative limits count as 0", {backup("a", NOW - 900 * DAY)}, -3, -1, "", {}},
        {"unknown chains below a kept unknown chain all stay",
         {unknown_chain("u3", NOW - 1 * DAY), unknown_chain("u2", NOW - 2 * DAY), backup("folder", NOW - 2.5 * DAY),
          unknown_chain("u1", NOW - 3 * DAY)},
         1, 0, "", {"folder"}},
        {"a kept unknown chain keeps older unknown ones, not known full archives",
         {unknown_chain("un", NOW - 1 * DAY), backup("f2", NOW - 10 * DAY, 'b', 1),
          unknown_chain("u_old", NOW - 20 * DAY), unknown_chain("u_no_time", std::nullopt)},
         0, 7, "", {"f2"}},
        {"a complete kept chain needs no unknown archive",
         {backup("i2", NOW - 1 * DAY, 'a', 2), backup("f1", NOW - 2 * DAY, 'a', 1), unknown_chain("u", NOW - 3 * DAY)},
         1, 0, "", {"u"}},
        {"an incremental missing earlier members keeps the older unknown ones",
         {backup("i3", NOW - 1 * DAY, 'a', 3), unknown_chain("u", NOW - 2 * DAY), backup("f1", NOW - 3 * DAY, 'a', 1),
          backup("g1", NOW - 4 * DAY, 'b', 1)},
         1, 0, "", {"g1"}},
        {"an unknown archive newer than every archive that could need it goes",
         {unknown_chain("u", NOW - 8 * DAY), backup("i2", NOW - 9 * DAY, 'a', 2)}, 0, 7, "i2", {"u"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(removed_names(c.backups, c.keep_last, c.keep_days, c.keep_name), c.removed) << c.label;
}

// Retention on any destination: it removes through the destination, counts what is gone, names the
// FTP destination in its line, and leaves a destination that cannot be listed alone.
TEST(RetentionPlan, AppliesThroughAnyDestination) {
    // keep_last 1 keeps new.zip. stuck.zip and old.zip are both attempted in that order, but
    // stuck.zip's remove fails, so the line counts only 1.
    ListedDestination ftp;
    ftp.backups = {backup("new.zip", NOW - 1 * DAY), backup("stuck.zip", NOW - 20 * DAY),
                   backup("old.zip", NOW - 30 * DAY)};
    std::vector<std::string> lines;
    // There is no destination_dir because apply_retention takes the destination object itself; the
    // same args are reused for the failing run.
    const ApplyRetentionArgs args{.backup_prefix = "Backup_Docs", .keep_last = 1, .keep_days = 0,
                                  .on_message = [&](const std::string& line) { lines.push_back(line); },
                                  .now = [] { return NOW; }};
    apply_retention(ftp, args);
    EXPECT_THAT(ftp.removed, ElementsAre("stuck.zip", "old.zip"));
    EXPECT_THAT(lines, ElementsAre("Retenção FTP: removidos 1."));

    ftp.removed.clear();
    lines.clear();
    // A listing error stops the run before any removal. The line carries describe() and the
    // exception's message.
    ftp.listing_fails = true;
    apply_retention(ftp, args);
    EXPECT_TRUE(ftp.removed.empty());
    EXPECT_THAT(lines, ElementsAre("Retenção FTP: não foi possível ler os backups em ftp://host/base (listing failed); nada foi "
                                   "removido."));
}
