#include "backup_app/zip/chain_record.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/verify.h"
#include "backup_app/core/errors.h"
#include "restore_test_helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::zip;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

const std::string ID = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(ChainRecord, CommentRoundTripsAndIsCompactJson) {
    const ChainRecord rec{
        .chain_id = ID, .sequence = 7, .full = false, .source = "C:\\Usuários\\Ana \"docs\""};
    const std::string text = format_chain_comment(rec);
    EXPECT_EQ(text,
              "{\"tavorel_chain\":1,\"id\":\"" + ID +
                  "\",\"seq\":7,\"full\":false,\"source\":\"C:\\\\Usuários\\\\Ana \\\"docs\\\"\"}");
    auto back = parse_chain_comment(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->chain_id, ID);
    EXPECT_EQ(back->sequence, 7u);
    EXPECT_FALSE(back->full);
    EXPECT_EQ(back->source, rec.source);
}

TEST(ChainRecord, InvalidUtf8InSourceIsReplacedNotFatal) {
    const std::string text = format_chain_comment({.chain_id = ID,
                                                   .sequence = 1,
                                                   .full = true,
                                                   .source = "/a\xff"
                                                             "b"});
    auto back = parse_chain_comment(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->full);
    EXPECT_EQ(back->source,
              "/a\xef\xbf\xbd"
              "b");
}

TEST(ChainRecord, OtherCommentsAreNoRecord) {
    const std::string good_tail = "\"seq\":2,\"full\":false,\"source\":\"/s\"}";
    const std::vector<std::string> comments = {
        "",
        "Criado por outro programa",
        "{}",
        "[1,2]",
        "{\"tavorel_chain\":1",  // cut short
        "{\"tavorel_chain\":2,\"id\":\"" + ID + "\"," + good_tail,
        "{\"tavorel_chain\":\"1\",\"id\":\"" + ID + "\"," + good_tail,
        "{\"tavorel_chain\":1,\"id\":\"0123456789ABCDEF0123456789ABCDEF\"," + good_tail,
        "{\"tavorel_chain\":1,\"id\":\"0123456789abcdef0123456789abcde\"," + good_tail,
        "{\"tavorel_chain\":1,\"id\":\"0123456789abcdef0123456789abcdeg\"," + good_tail,
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\",\"seq\":0,\"full\":false,\"source\":\"/s\"}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\",\"seq\":-2,\"full\":false,\"source\":\"/s\"}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\",\"seq\":2.5,\"full\":false,\"source\":\"/s\"}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID +
            "\",\"seq\":\"2\",\"full\":false,\"source\":\"/s\"}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\",\"seq\":2,\"full\":\"no\",\"source\":\"/s\"}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\",\"seq\":2,\"full\":false}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\",\"seq\":2,\"full\":false,\"source\":7}",
        "{\"tavorel_chain\":1,\"id\":\"" + ID + "\"," + good_tail + "lixo",
    };
    for (const auto& c : comments) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse_chain_comment(c));
    }
    // The well-formed variant of the rows above is taken, so the refusals are the fields' doing.
    EXPECT_TRUE(parse_chain_comment("{\"tavorel_chain\":1,\"id\":\"" + ID + "\"," + good_tail));
}

TEST(ChainRecord, ReadFromArchiveEndRecords) {
    TempDir dir;
    // A comment written by another ZIP implementation.
    write_python_archive(dir / "py.zip", {{"a.txt", "a"}}, "deflated", chain_comment(ID, 3));
    auto rec = read_chain_record(dir / "py.zip");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->sequence, 3u);
    EXPECT_EQ(rec->chain_id, ID);

    // Our own archive, a comment patched into its end record.
    write_our_archive(dir / "our.zip", {{"b.txt", std::string(200000, 'b')}}, {},
                      chain_comment(ID, 1));
    rec = read_chain_record(dir / "our.zip");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->full);

    // Other tools' comments, none, and a comment that holds the end record's own signature.
    write_python_archive(dir / "other.zip", {{"a.txt", "a"}}, "stored", "feito à mão");
    EXPECT_FALSE(read_chain_record(dir / "other.zip"));
    write_python_archive(dir / "none.zip", {{"a.txt", "a"}});
    EXPECT_FALSE(read_chain_record(dir / "none.zip"));
}

TEST(ChainRecord, CommentOfMaximumLengthIsFound) {
    TempDir dir;
    std::string comment = chain_comment(ID, 4);
    comment += std::string(65535 - comment.size(), ' ');  // JSON allows trailing white space
    write_our_archive(dir / "big.zip", {{"x", std::string(100000, 'x')}}, {}, comment);
    auto rec = read_chain_record(dir / "big.zip");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->sequence, 4u);
}

TEST(ChainRecord, NonArchivesAndUnreadableFiles) {
    TempDir dir;
    write_file(dir / "empty.zip", "");
    write_file(dir / "text.zip", std::string(100000, 'z'));
    write_our_archive(dir / "cut.zip", {{"a", "a"}}, {}, chain_comment(ID, 2));
    fs::resize_file(dir / "cut.zip", fs::file_size(dir / "cut.zip") - 3);
    for (const char* name : {"empty.zip", "text.zip", "cut.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_chain_record(dir / name));
    }
    EXPECT_THROW(read_chain_record(dir / "missing.zip"), FileSystemError);
}

// Two different archives of one chain that claim one number leave open which of them a later
// member was made after: the chain is refused, naming both. A byte-for-byte copy of an archive is
// the same archive, and the number of the archive asked for is its own.
TEST(ChainRecord, ArchivesSharingASequenceNumber) {
    TempDir dir;
    const fs::path folder = dir / "backups";
    fs::create_directories(folder);
    write_our_archive(folder / "Backup_Docs.zip", {{"a.txt", "a1"}}, {}, chain_comment(ID, 1));
    write_our_archive(folder / "Backup_Docs_2.zip", {{"a.txt", "a2"}}, {}, chain_comment(ID, 2));
    write_our_archive(folder / "Backup_Docs_4.zip", {{"c.txt", "c4"}}, {}, chain_comment(ID, 3));
    fs::copy_file(folder / "Backup_Docs_2.zip", folder / "Backup_Docs_2_copia.zip");

    // A copy changes nothing: the chain is the first name of each number.
    EXPECT_EQ(resolve_chain(folder / "Backup_Docs_4.zip"),
              (std::vector<fs::path>{folder / "Backup_Docs.zip", folder / "Backup_Docs_2.zip",
                                     folder / "Backup_Docs_4.zip"}));
    EXPECT_TRUE(find_chain_members(folder / "Backup_Docs_4.zip").duplicates.empty());

    // Another archive with number 2, of the same size as the first.
    write_our_archive(folder / "Backup_Docs_3.zip", {{"a.txt", "a3"}}, {}, chain_comment(ID, 2));
    ASSERT_EQ(fs::file_size(folder / "Backup_Docs_3.zip"),
              fs::file_size(folder / "Backup_Docs_2.zip"));
    try {
        resolve_chain(folder / "Backup_Docs_4.zip");
        ADD_FAILURE() << "a chain with two archives numbered 2 was resolved";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cadeia incremental ambígua em " + folder.string() +
                      ": os arquivos Backup_Docs_2.zip e Backup_Docs_3.zip têm a mesma sequência 2"
                      " da cadeia de Backup_Docs_4.zip.");
    }
    // Either archive numbered 2 restores with the full archive alone.
    for (const char* name : {"Backup_Docs_2.zip", "Backup_Docs_3.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(resolve_chain(folder / name),
                  (std::vector<fs::path>{folder / "Backup_Docs.zip", folder / name}));
    }

    // The whole chain's members, for a check of it: one archive for each number and both claims.
    for (const char* name : {"Backup_Docs_4.zip", "Backup_Docs_3.zip"}) {
        SCOPED_TRACE(name);
        const ChainMembers members = find_chain_members(folder / name);
        EXPECT_TRUE(members.missing.empty());
        ASSERT_EQ(members.archives.size(), 3u);
        ASSERT_EQ(members.duplicates.size(), 1u);
        EXPECT_EQ(members.duplicates[0].sequence, 2u);
        const std::string asked = name;
        const fs::path first =
            folder / (asked == "Backup_Docs_3.zip" ? "Backup_Docs_3.zip" : "Backup_Docs_2.zip");
        const fs::path other =
            folder / (asked == "Backup_Docs_3.zip" ? "Backup_Docs_2.zip" : "Backup_Docs_3.zip");
        EXPECT_EQ(members.duplicates[0].archives, (std::vector<fs::path>{first, other}));
        EXPECT_EQ(members.archives[1], first);
    }
    EXPECT_EQ(
        duplicate_sequence_text(find_chain_members(folder / "Backup_Docs_4.zip").duplicates.at(0)),
        "Cadeia incremental: os arquivos Backup_Docs_2.zip e Backup_Docs_3.zip têm a mesma "
        "sequência 2.");

    // A check of the chain names both, as one of its problems.
    std::vector<std::string> problems;
    const VerifyResult checked =
        verify_backup({.backup = folder / "Backup_Docs_4.zip",
                       .chain = true,
                       .on_problem = [&](const std::string& line) { problems.push_back(line); }});
    EXPECT_EQ(checked.problems, static_cast<std::int64_t>(problems.size()));
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "Cadeia incremental: os arquivos Backup_Docs_2.zip e Backup_Docs_3.zip "
                        "têm a mesma sequência 2."),
              problems.end());

    // The folder's archives of a chain by number, for the next run to go on from.
    const auto found = chain_archives_in(folder, ID);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found.at(2).size(), 2u);
    EXPECT_EQ(found.at(3), std::vector<fs::path>{folder / "Backup_Docs_4.zip"});
    EXPECT_TRUE(chain_archives_in(dir / "nowhere", ID).empty());
    EXPECT_TRUE(chain_archives_in(folder, "ffeeddccbbaa99887766554433221100").empty());
}
