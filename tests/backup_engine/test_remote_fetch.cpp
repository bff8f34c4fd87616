// A backup brought from a destination into a temporary folder, then restored or verified there.
#include "backup_app/backup_engine/remote_fetch.h"

#include <gtest/gtest.h>

#include "backup_app/backup_engine/restore.h"
#include "backup_app/backup_engine/verify.h"
#include "backup_app/core/errors.h"
#include "backup_app/destination/ftp_destination.h"
#include "backup_app/destination/local_destination.h"
#include "backup_app/zip/chain_record.h"
#include "restore_test_helpers.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::test;
using tavorel::destination::ByteStream;
using tavorel::destination::LocalDestination;

namespace {

// Lists only the names directly inside `folder`, sorted so comparisons don't depend on listing
// order. A folder that does not exist gives an empty list, so a work folder that was removed and
// one never made both compare equal to {}.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A place whose reads give out after `limit` bytes of one file: quietly (the stream just ends) or
// with the words of a server that went away.
class FailingDestination : public LocalDestination {
public:
    // `limit` is copied into each stream that read() returns, so every read of a file starts with
    // a fresh budget of `limit` bytes. `quietly` decides what happens once the budget is spent: a
    // clean end of stream or a thrown BackupError.
    FailingDestination(fs::path folder, std::int64_t limit, bool quietly)
        : LocalDestination(std::move(folder)), limit_(limit), quietly_(quietly) {}

    std::unique_ptr<ByteStream> read(const std::string& name, std::uint64_t offset) const override {
        struct Cut : ByteStream {
            std::unique_ptr<ByteStream> inner;
            std::int64_t left;
            bool quietly;
            // Each request is capped to the bytes still left, so the total never exceeds `limit`.
            // For example, with limit 1,500,000 and 1,048,576-byte requests, the reads return
            // 1,048,576, then 451,424, and the next call reaches left <= 0.
            std::size_t read(void* buffer, std::size_t size) override {
                if (left <= 0) {
                    if (quietly) return 0;
                    throw tavorel::core::BackupError("Conexão encerrada pelo servidor.");
                }
                const std::size_t n = inner->read(buffer, std::min<std::size_t>(size, static_cast<std::size_t>(left)));
                left -= static_cast<std::int64_t>(n);
                return n;
            }
        };
        auto cut = std::make_unique<Cut>();
        // The offset goes straight to the base class, so the budget counts bytes from that offset
        // rather than from the start of the file.
        cut->inner = LocalDestination::read(name, offset);
        cut->left = limit_;
        cut->quietly = quietly_;
        return cut;
    }

private:
    std::int64_t limit_;
    bool quietly_;
};

// An incremental chain of three archives made by the program in dir/dest from dir/src.
std::vector<fs::path> make_chain(const fs::path& dir) {
    // Three runs of the incremental backup. The first holds a.txt and sub/b.txt, the second adds
    // c.txt, and the third records that b.txt is gone and a.txt has changed. The newest state
    // therefore differs from every earlier one.
    write_file(dir / "src/a.txt", random_text(300'000, 1));
    write_file(dir / "src/sub/b.txt", "b");
    EXPECT_EQ(cli(incremental_backup_args(dir)).exit_code, 0);
    write_file(dir / "src/c.txt", "novo");
    EXPECT_EQ(cli(incremental_backup_args(dir)).exit_code, 0);
    fs::remove(dir / "src/sub/b.txt");
    write_file(dir / "src/a.txt", "mudou");
    EXPECT_EQ(cli(incremental_backup_args(dir)).exit_code, 0);
    // Slots are filled by the sequence in each archive's chain record, not by name or listing
    // order, so sequence 1 lands at index 0. chain.at throws for a sequence outside 1..3, and a
    // slot with no archive stays an empty path.
    std::vector<fs::path> chain(3);
    for (const auto& e : fs::directory_iterator(dir / "dest"))
        if (e.path().extension() == ".zip") chain.at(tavorel::zip::read_chain_record(e.path())->sequence - 1) = e.path();
    return chain;
}

}  // namespace

TEST(RemoteFetch, IncrementalArchiveComesWithItsChainAndRestoresTheNewestState) {
    TempDir dir;
    const std::vector<fs::path> chain = make_chain(dir.path());
    // Checks that the newest member was found before its filename is used below.
    ASSERT_FALSE(chain[2].empty());
    // An archive of the same source but another chain, at an earlier sequence.
    write_our_archive(dir / "dest/Backup_src.zip", {{"x", "y"}}, {}, chain_comment(std::string(32, 'f'), 1));
    LocalDestination place(dir / "dest");
    const fs::path parent = dir / "work";
    std::vector<tavorel::core::ProgressInfo> reports;
    fs::path folder;
    {
        // Fetching the newest member with its chain must bring the two earlier members of the same
        // chain, but not Backup_src.zip, whose chain differs.
        FetchedBackup fetched = fetch_backup(place, {.name = chain[2].filename().string(),
                                                     .backup_prefix = "Backup_src",
                                                     .parent = parent,
                                                     .on_progress = [&](const auto& p) { reports.push_back(p); }});
        folder = fetched.folder();
        EXPECT_EQ(folder.parent_path(), parent);
        // The work folder is created inside `parent` with a leading dot in its name.
        EXPECT_EQ(folder.filename().string().front(), '.');
        std::vector<std::string> expected;
        for (const fs::path& member : chain) {
            expected.push_back(member.filename().string());
            // Each archive arrives with its .sha256 companion, so a three-member chain gives six
            // names.
            expected.push_back(member.filename().string() + ".sha256");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(folder), expected);
        // backup() points at the newest member inside the work folder. restore_backup and
        // verify_backup then use it like any local archive, and verify's chain option finds the
        // earlier members beside it.
        EXPECT_EQ(fetched.backup(), folder / chain[2].filename());

        const auto restored = restore_backup({.backup = fetched.backup(), .destination_dir = dir / "out"});
        EXPECT_EQ(restored.failed, 0);
        EXPECT_EQ(entry_tree(dir / "out"), entry_tree(dir / "src"));
        const auto verified = verify_backup({.backup = fetched.backup(), .chain = true, .source_dir = dir / "src"});
        EXPECT_EQ(verified.problems, 0);
    }
    // The FetchedBackup went out of scope at the closing brace, and with it the work folder: both
    // the folder and every trace of it under `parent` are gone.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(names_in(parent), std::vector<std::string>{});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().files_done, 3);
    // The last report has all three files done and every byte transferred.
    EXPECT_EQ(reports.back().transferred_bytes, reports.back().total_bytes);

    // Without the chain (a plain verify) only the archive and its checksum file come.
    FetchedBackup alone =
        fetch_backup(place, {.name = chain[2].filename().string(), .backup_prefix = "Backup_src", .parent = parent, .with_chain = false});
    // With with_chain false, only the newest archive and its checksum file arrive. `alone` is
    // still in scope, so its folder still exists to be listed.
    EXPECT_EQ(names_in(alone.folder()).size(), 2u);
}

// A folder backup is copied entry by entry. The nested file, the 3,000,000-byte file and the empty
// folder all match the source, and the work folder holds just the backup's own name.
TEST(RemoteFetch, FolderBackupComesFileByFile) {
    TempDir dir;
    write_file(dir / "dest/Backup_Docs_2024-01-01_10-00-00/a.txt", "alfa");
    write_file(dir / "dest/Backup_Docs_2024-01-01_10-00-00/sub/deep/b.txt", random_text(3'000'000, 2));
    fs::create_directories(dir / "dest/Backup_Docs_2024-01-01_10-00-00/empty");
    LocalDestination place(dir / "dest");
    FetchedBackup fetched =
        fetch_backup(place, {.name = "Backup_Docs_2024-01-01_10-00-00", .backup_prefix = "Backup_Docs", .parent = dir / "work"});
    EXPECT_EQ(entry_tree(fetched.backup()), entry_tree(dir / "dest/Backup_Docs_2024-01-01_10-00-00"));
    EXPECT_EQ(names_in(fetched.folder()), std::vector<std::string>{"Backup_Docs_2024-01-01_10-00-00"});
}

TEST(RemoteFetch, FailureAndCancelLeaveNothingBehind) {
    TempDir dir;
    fs::create_directories(dir / "dest");
    write_our_archive(dir / "dest/Backup_Docs.zip", {{"a", random_text(2'500'000, 3)}});
    const fs::path parent = dir / "work";
    // The same arguments serve all three failing attempts, so each must leave `parent` empty for
    // the next check to mean anything.
    const FetchBackupArgs args{.name = "Backup_Docs.zip", .backup_prefix = "Backup_Docs", .parent = parent};

    // A server gone mid-download fails with its words; one whose stream just stops, by the size.
    FailingDestination gone(dir / "dest", 1'500'000, /*quietly=*/false);
    // The catch checks the message and then rethrows, so EXPECT_THROW still sees the BackupError
    // type.
    EXPECT_THROW(
        try { fetch_backup(gone, args); } catch (const tavorel::core::BackupError& e) {
            EXPECT_STREQ(e.what(), "Conexão encerrada pelo servidor.");
            throw;
        },
        tavorel::core::BackupError);
    EXPECT_EQ(names_in(parent), std::vector<std::string>{});
    FailingDestination short_read(dir / "dest", 1'500'000, /*quietly=*/true);
    EXPECT_THROW(
        try { fetch_backup(short_read, args); } catch (const tavorel::core::BackupError& e) {
            // When the stream simply ends, the fetch compares the 1,500,000 bytes received with
            // the archive's size and raises its own message carrying that count.
            EXPECT_NE(std::string(e.what()).find("terminou com 1500000 de"), std::string::npos) << e.what();
            throw;
        },
        tavorel::core::BackupError);
    EXPECT_EQ(names_in(parent), std::vector<std::string>{});

    // Cancelled after the first block.
    FetchBackupArgs cancelled = args;
    cancelled.cancelled_text = "Restauração cancelada.";
    // The first progress report sets the cancel event, so the fetch stops after its first block
    // and throws CancelledError.
    cancelled.on_progress = [&](const tavorel::core::ProgressInfo&) { cancelled.cancel_event.set(); };
    LocalDestination place(dir / "dest");
    EXPECT_THROW(fetch_backup(place, cancelled), tavorel::core::CancelledError);
    EXPECT_EQ(names_in(parent), std::vector<std::string>{});
}

TEST(RemoteFetch, UnsafeOrForeignNamesAreRefusedBeforeAnyRead) {
    TempDir dir;
    fs::create_directories(dir / "dest");
    write_our_archive(dir / "dest/Backup_Docs.zip", {{"a", "b"}});
    // This archive sits one level above dest, where the "../" name below would reach it if that
    // name were followed.
    write_our_archive(dir / "Backup_Docs_2.zip", {{"a", "b"}});
    LocalDestination place(dir / "dest");
    for (const std::string name : {"../Backup_Docs_2.zip", "sub/Backup_Docs.zip", "Backup_Docs..zip", "..",
                                   "Backup_Docs\\x.zip", "Backup_Other.zip", "Backup_Docs.zip.sha256", ""}) {
        EXPECT_THROW(fetch_backup(place, {.name = name, .backup_prefix = "Backup_Docs", .parent = dir / "work"}),
                     tavorel::core::BackupError)
            << name;
        // refused_backup_name gives a reason for each of these names, matching the refusal from
        // fetch_backup, and no work folder is made for any of them.
        EXPECT_TRUE(refused_backup_name(name, "Backup_Docs").has_value()) << name;
    }
    EXPECT_EQ(names_in(dir / "work"), std::vector<std::string>{});
    // A well-formed name with a timestamp and counter gives no reason.
    EXPECT_FALSE(refused_backup_name("Backup_Docs_2024-01-01_10-00-00_2.zip", "Backup_Docs"));
    // A name that is not there.
    EXPECT_THROW(fetch_backup(place, {.name = "Backup_Docs_3.zip", .backup_prefix = "Backup_Docs", .parent = dir / "work"}),
                 tavorel::core::BackupError);
}

TEST(RemoteFetch, PrefixOfABackupNamedWithoutItsProfile) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Backup_Docs_2024-01-01_10-00-00.zip", "Backup_Docs"},
        {"Backup_Meus_Docs_2024-01-01_10-00-00_3.zip", "Backup_Meus_Docs"},
        {"Backup_Docs_2024-01-01_10-00-00", "Backup_Docs"},
        {"Backup_Docs.zip", "Backup_Docs"},
        {"Backup_Docs_2.zip", "Backup_Docs"},
        {"Backup_.zip", std::nullopt},
        {"Foto.zip", std::nullopt},
    };
    // backup_prefix_of keeps "Backup_" plus the profile and drops any timestamp, counter and
    // ".zip". For example, "Backup_Meus_Docs_2024-01-01_10-00-00_3.zip" gives "Backup_Meus_Docs".
    // A name with nothing after "Backup_", or without that start, gives nullopt.
    for (const auto& [name, prefix] : cases) EXPECT_EQ(backup_prefix_of(name), prefix) << name;
}

// From a real server: a cancel after the first block, and the server going away mid-download.
TEST(RemoteFetch, FromAServerCancelAndAServerThatStopsLeaveNothingBehind) {
    // Each helper returns an empty string when its requirement is met; otherwise the text is the
    // reason for skipping.
    if (const std::string why = pyftpdlib_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = own_server_folder_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    // The archive written next is 24,000,000 bytes, so the download is still running when the
    // first progress report arrives.
    auto server = start_pyftpdlib();
    // Larger than what the sockets between the two ends can hold.
    write_our_archive(server->root() / "Backup_Docs.zip", {{"a", random_text(24'000'000, 5)}});
    const tavorel::destination::FtpTarget target{
        .host = "127.0.0.1", .port = server->port(), .user = server->user(), .password = server->password()};
    const fs::path parent = dir / "work";

    tavorel::destination::FtpDestination cancelled_place(target);
    // `cancel` is passed as the cancel event and set from on_progress, so the cancel arrives
    // during the FTP transfer itself.
    tavorel::core::CancelEvent cancel;
    EXPECT_THROW(fetch_backup(cancelled_place, {.name = "Backup_Docs.zip",
                                                .backup_prefix = "Backup_Docs",
                                                .parent = parent,
                                                .cancelled_text = "Restauração cancelada.",
                                                .on_progress = [&](const auto&) { cancel.set(); },
                                                .cancel_event = cancel}),
                 tavorel::core::CancelledError);
    EXPECT_EQ(names_in(parent), std::vector<std::string>{});

    tavorel::destination::FtpDestination place(target);
    std::string message;
    try {
        // Resetting `server` on the first report stops it while the download is under way.
        fetch_backup(place, {.name = "Backup_Docs.zip",
                             .backup_prefix = "Backup_Docs",
                             .parent = parent,
                             .on_progress = [&](const auto&) { server.reset(); }});
        // Reached only if the fetch returns normally despite the server stopping.
        ADD_FAILURE() << "the copy went on without its server";
    } catch (const tavorel::core::BackupError& e) {
        message = e.what();
    }
    // The client's words for the server that went away, not a short copy taken for whole.
    EXPECT_NE(message.find("conex"), std::string::npos) << message;
    // Even after a cancel or a lost connection on a real server, no work folder remains under
    // `parent`.
    EXPECT_EQ(names_in(parent), std::vector<std::string>{});
}
