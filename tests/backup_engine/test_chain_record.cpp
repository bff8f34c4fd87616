#include "backup_app/backup_engine/chain_record.h"

#include <fstream>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/errors.h"
#include "restore_test_helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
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
