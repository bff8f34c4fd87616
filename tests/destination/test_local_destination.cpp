// LocalDestination: what it lists of a backup folder, and storing, reading and removing backups.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/zip/chain_record.h"
#include "backup_app/zip/zip_writer.h"
#include "backup_app/destination/archive_facts.h"
#include "backup_app/destination/local_destination.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::destination;
using tavorel::zip::format_chain_comment;
using tavorel::zip::ZipWriter;
using tavorel::test::files_below;
using tavorel::test::read_file;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using testing::ElementsAre;
using testing::Pair;

namespace {

// A fixed reference time in seconds: file times are set relative to it, so the expected times in
// the listings are exact and do not depend on the clock.
constexpr double NOW = 1'700'000'000.0;

// The ways make_archive may vary an archive. With no fields set, it has no comment, no password
// and no folder entry.
struct ArchiveSpec {
    std::string comment;
    bool encrypted = false;
    bool folder_first = false;  // an (unencrypted) folder entry before the file
};

// Each archive holds one entry, "a.txt", with 5 bytes. The password is set before any entry is
// added, so it covers the file entry. The comment is set only when non-empty, after the entry is
// closed and before close().
void make_archive(const fs::path& path, const ArchiveSpec& spec = {}) {
    ZipWriter zip(path);
    if (spec.encrypted) zip.set_password("segredo");
    if (spec.folder_first) zip.add_folder_entry({.name = "vazia/"});
    zip.open_entry({.name = "a.txt"});
    zip.write("alpha", 5);
    zip.close_entry();
    if (!spec.comment.empty()) zip.set_comment(spec.comment);
    zip.close();
}

// The chain id is the letter repeated 32 times, and full is true only for sequence 1. So ('a', 1)
// marks the full backup of chain 'a', and ('a', 2) the incremental that follows it.
std::string chain_comment(char id, std::uint64_t seq) {
    return format_chain_comment({.chain_id = std::string(32, id), .sequence = seq, .full = seq == 1, .source = "/s/Docs"});
}

// Keeps the listing's order, so that ElementsAre checks the newest-first order as well as the
// names.
std::vector<std::string> names_of(const std::vector<StoredBackup>& backups) {
    std::vector<std::string> names;
    for (const auto& b : backups) names.push_back(b.name);
    return names;
}

// Throws instead of returning end(), so a backup missing from the listing fails the test with its
// name rather than dereferencing an invalid iterator.
const StoredBackup& named(const std::vector<StoredBackup>& backups, const std::string& name) {
    auto it = std::find_if(backups.begin(), backups.end(), [&](const StoredBackup& b) { return b.name == name; });
    if (it == backups.end()) throw std::runtime_error("not listed: " + name);
    return *it;
}

}  // namespace

// Own names only, newest first; an archive with its checksum file is one backup, a checksum file
// without its archive is one of its own; folders and links (followed for kind and time) count.
TEST(LocalDestination, ListsOwnBackupsNewestFirstWithTheirChecksumFiles) {
    TempDir dir;
    const fs::path d = dir.path();
    make_archive(d / "Backup_Docs_2024-01-03_10-00-00.zip", {.comment = chain_comment('a', 2)});
    write_file(d / "Backup_Docs_2024-01-03_10-00-00.zip.sha256", "x");
    make_archive(d / "Backup_Docs_2024-01-02_10-00-00.zip", {.comment = chain_comment('a', 1), .encrypted = true});
    write_file(d / "Backup_Docs_2024-01-01_10-00-00.zip.sha256", "x");  // its archive is gone
    // A folder backup: a name without ".zip" that holds a nested file.
    write_file(d / "Backup_Docs_2024-01-04_10-00-00/sub/f.txt", "folder backup");
    // "Backup_Docs2" starts with the string "Backup_Docs" yet is left out of every listing below.
    // The .part file, Notes.txt and Mirror_Docs are left out as well.
    write_file(d / "Backup_Docs2_2024-01-05_10-00-00.zip", "another source");
    write_file(d / "Backup_Docs_2024-01-05_10-00-00.zip.part", "not an output name");
    write_file(d / "Notes.txt", "n");
    fs::create_directory(d / "Mirror_Docs");
    set_file_times(d / "Backup_Docs_2024-01-03_10-00-00.zip", NOW - 300, NOW - 300);
    set_file_times(d / "Backup_Docs_2024-01-03_10-00-00.zip.sha256", NOW - 299, NOW - 299);
    set_file_times(d / "Backup_Docs_2024-01-02_10-00-00.zip", NOW - 400, NOW - 400);
    set_file_times(d / "Backup_Docs_2024-01-01_10-00-00.zip.sha256", NOW - 500, NOW - 500);
    // The half second checks that folder times keep their fraction.
    set_file_times(d / "Backup_Docs_2024-01-04_10-00-00", NOW - 200.5, NOW - 200.5);
#ifndef _WIN32
    write_file(dir / "elsewhere/Backup.zip", "zip");
    set_file_times(dir / "elsewhere/Backup.zip", NOW - 100, NOW - 100);
    fs::create_directory(dir / "links");
    // The links point outside the listed folder; each is reported with its target's kind, size and
    // time.
    fs::create_symlink(dir / "elsewhere/Backup.zip", dir / "links/Backup_Docs_7.zip");
    fs::create_directory_symlink(d / "Backup_Docs_2024-01-04_10-00-00", dir / "links/Backup_Docs_8");
    fs::create_symlink(dir / "nowhere", dir / "links/Backup_Docs_9");  // dangling: passed over
    const auto linked = LocalDestination(dir / "links").list_backups({.backup_prefix = "Backup_Docs"});
    // Backup_Docs_7.zip (NOW - 100) comes before Backup_Docs_8 (NOW - 200.5), although "8" sorts
    // after "7" by name. So the order follows time, not name.
    ASSERT_THAT(names_of(linked), ElementsAre("Backup_Docs_7.zip", "Backup_Docs_8"));
    EXPECT_EQ(linked[0].kind, BackupKind::archive);
    // 3 is the length of the target's text "zip", not the size of the link itself.
    EXPECT_EQ(linked[0].size, 3);
    EXPECT_DOUBLE_EQ(*linked[0].time, NOW - 100);
    EXPECT_EQ(linked[1].kind, BackupKind::folder);
    EXPECT_DOUBLE_EQ(*linked[1].time, NOW - 200.5);
#endif

    LocalDestination local(d);
    EXPECT_EQ(local.where(), "local");
    // Without read_chains or read_encryption, the archives are not opened, so chain and encrypted
    // stay unset.
    const auto plain = local.list_backups({.backup_prefix = "Backup_Docs"});
    // Times run NOW - 200.5, -300, -400, -500, giving this newest-first order. The lone checksum
    // file takes its place by its own time.
    EXPECT_THAT(names_of(plain),
                ElementsAre("Backup_Docs_2024-01-04_10-00-00", "Backup_Docs_2024-01-03_10-00-00.zip",
                            "Backup_Docs_2024-01-02_10-00-00.zip", "Backup_Docs_2024-01-01_10-00-00.zip.sha256"));
    for (const auto& b : plain) EXPECT_FALSE(b.chain || b.encrypted) << b.name;  // not asked for

    const auto full = local.list_backups({.backup_prefix = "Backup_Docs", .read_chains = true, .read_encryption = true});
    const StoredBackup& folder = named(full, "Backup_Docs_2024-01-04_10-00-00");
    EXPECT_EQ(folder.kind, BackupKind::folder);
    // A folder has no single size, so size stays empty rather than zero.
    EXPECT_FALSE(folder.size);
    EXPECT_EQ(folder.encrypted, false);
    const StoredBackup& incremental = named(full, "Backup_Docs_2024-01-03_10-00-00.zip");
    EXPECT_TRUE(incremental.has_checksum);
    EXPECT_FALSE(incremental.checksum_only);
    EXPECT_DOUBLE_EQ(*incremental.time, NOW - 300);  // the archive's time, not its checksum file's
    // The size is the archive's alone; the checksum file's bytes are not added to it.
    EXPECT_EQ(incremental.size, static_cast<std::int64_t>(fs::file_size(d / incremental.name)));
    ASSERT_TRUE(incremental.chain);
    EXPECT_EQ(incremental.chain->sequence, 2u);
    EXPECT_EQ(incremental.encrypted, false);
    const StoredBackup& encrypted = named(full, "Backup_Docs_2024-01-02_10-00-00.zip");
    EXPECT_FALSE(encrypted.has_checksum);
    ASSERT_TRUE(encrypted.chain);
    EXPECT_TRUE(encrypted.chain->full);
    EXPECT_EQ(encrypted.encrypted, true);
    const StoredBackup& lone = named(full, "Backup_Docs_2024-01-01_10-00-00.zip.sha256");
    // With no archive to read, a checksum-only entry gets no chain record and no encryption value
    // even when both are asked for.
    EXPECT_TRUE(lone.checksum_only);
    EXPECT_FALSE(lone.chain || lone.encrypted);

    // A destination folder that does not exist lists as empty rather than throwing.
    EXPECT_TRUE(LocalDestination(dir / "missing").list_backups({.backup_prefix = "Backup_Docs"}).empty());
}

// The archive facts come from a few bytes read through the contract: the end records (a comment up
// to its 64 KiB limit) and the first file entry's header, past unencrypted folder entries.
TEST(LocalDestination, ReadsChainRecordAndEncryptionThroughRangeReads) {
    TempDir dir;
    LocalDestination local(dir.path());
    struct Case {
        const char* name;
        ArchiveSpec spec;
        bool has_chain;
        std::optional<bool> encrypted;
    };
    // 60000 source characters make the formatted comment a little over 60000 bytes, close to the
    // 64 KiB comment limit. This checks that the whole comment is found from the end of the file.
    std::string long_source(60000, 'x');
    const std::string long_comment = format_chain_comment(
        {.chain_id = std::string(32, 'c'), .sequence = 3, .full = false, .source = long_source});
    // The folder_first cases check that an unencrypted folder entry placed first is skipped.
    // Encryption is then judged by the file entry behind it.
    const Case cases[] = {
        {"plain.zip", {}, false, false},
        {"aes.zip", {.encrypted = true}, false, true},
        {"aes_folder_first.zip", {.encrypted = true, .folder_first = true}, false, true},
        {"plain_folder_first.zip", {.folder_first = true}, false, false},
        {"long_comment.zip", {.comment = long_comment, .encrypted = true}, true, true},
    };
    for (const Case& c : cases) {
        make_archive(dir / c.name, c.spec);
        const auto size = fs::file_size(dir / c.name);
        // The file size is passed in so that the end records can be read from the tail of the
        // file.
        const auto chain = read_stored_chain_record(local, c.name, size);
        EXPECT_EQ(chain.has_value(), c.has_chain) << c.name;
        if (chain) {
            // Only the long-comment case has a chain, so this compares against long_source.
            EXPECT_EQ(chain->source, long_source) << c.name;
        }
        EXPECT_EQ(read_stored_encryption(local, c.name), c.encrypted) << c.name;
    }
    write_file(dir / "text.zip", "not an archive at all, just some text");
    EXPECT_FALSE(read_stored_chain_record(local, "text.zip", fs::file_size(dir / "text.zip")));
    // Encryption is std::nullopt (unknown) for a file that is not an archive, where a real
    // unencrypted archive gives false.
    EXPECT_EQ(read_stored_encryption(local, "text.zip"), std::nullopt);

    // read takes a start offset; the two bytes read must be bytes 4 and 5 of the file.
    const auto stream = local.read("plain.zip", 4);
    char bytes[2];
    ASSERT_TRUE(read_fully(*stream, bytes, 2));
    EXPECT_EQ(std::string(bytes, 2), read_file(dir / "plain.zip").substr(4, 2));
    EXPECT_THROW(local.read("absent.zip"), std::exception);
}

// Storing puts a copy under the final name (never over a taken one) and leaves an output already in
// place alone; removing takes the checksum file or the folder tree with the backup.
TEST(LocalDestination, StoresAndRemovesFilesWithChecksumsAndFolderTrees) {
    TempDir dir;
    write_file(dir / "out/Backup_Docs.zip", "archive");
    write_file(dir / "out/Backup_Docs.zip.sha256", "sum");
    write_file(dir / "out/Backup_Docs_2/a.txt", "a");
    write_file(dir / "out/Backup_Docs_2/sub/b.txt", "bb");
    fs::create_directories(dir / "out/Backup_Docs_2/empty");
    fs::create_directories(dir / "dest");
    LocalDestination local(dir / "dest");

    // with_checksum also copies "Backup_Docs.zip.sha256" next to the archive.
    local.store({.output = dir / "out/Backup_Docs.zip", .with_checksum = true});
    local.store({.output = dir / "out/Backup_Docs_2", .name = "Backup_Docs_3"});
    EXPECT_THAT(files_below(dir / "dest"),
                ElementsAre(Pair("Backup_Docs.zip", "archive"), Pair("Backup_Docs.zip.sha256", "sum"),
                            Pair("Backup_Docs_3/a.txt", "a"), Pair("Backup_Docs_3/sub/b.txt", "bb")));
    EXPECT_TRUE(fs::is_directory(dir / "dest/Backup_Docs_3/empty"));
    EXPECT_THROW(local.store({.output = dir / "out/Backup_Docs_2", .name = "Backup_Docs.zip"}), std::exception);
    EXPECT_EQ(read_file(dir / "dest/Backup_Docs.zip"), "archive");

    LocalDestination out(dir / "out");
    // The output already sits in this destination under its name, so storing neither copies nor
    // fails. The four files (zip, checksum, a.txt, sub/b.txt) stay as they were.
    out.store({.output = dir / "out/Backup_Docs.zip", .with_checksum = true});  // already there
    EXPECT_EQ(files_below(dir / "out").size(), 4u);

    const auto listed = local.list_backups({.backup_prefix = "Backup_Docs"});
    const auto files = local.folder_files("Backup_Docs_3");
    std::vector<std::string> paths;
    // Folders are marked with "/" and files with ":size". The paths are sorted because
    // folder_files' order is not checked.
    for (const auto& f : files) paths.push_back(f.path + (f.folder ? "/" : ":" + std::to_string(f.size)));
    std::sort(paths.begin(), paths.end());
    EXPECT_THAT(paths, ElementsAre("a.txt:1", "empty/", "sub/", "sub/b.txt:2"));

    // Removing the archive also removes its checksum file, and removing the folder removes its
    // whole tree, which leaves dest empty.
    EXPECT_TRUE(local.remove(named(listed, "Backup_Docs.zip")));
    EXPECT_TRUE(local.remove(named(listed, "Backup_Docs_3")));
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
    EXPECT_FALSE(local.remove(named(listed, "Backup_Docs.zip")));  // already gone
}
