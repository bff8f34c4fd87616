/*
 * Tests the history log kept as one JSON object per line. append_history writes a compact line,
 * creating missing folders, and trims the file to its newest lines once a limit is passed;
 * read_history returns the records in the newest window of lines. The helpers build failure
 * records that differ only in their profile "pN", so a test can read order and survivors from the
 * profile names. The tests also cover the line splitter, the UTF-8 check and the timestamp text
 * that the reader, the trimming and the records use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup_app/history/history.h"
#include "backup_app/history/history_lines.h"
#include "support/temp_dir.h"

namespace tavorel::history {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Times and error are fixed, so the profile "p" + n is the only thing that tells two records
// apart.
Record numbered(int n) {
    return to_record(FailureRecord{.started_at = "2024-01-01T00:00:00", .ended_at = "2024-01-01T00:00:01",
                                   .profile = "p" + std::to_string(n), .error = "x"});
}

// The range is inclusive and every line, the last one too, ends with eol; for example (1, 3,
// "\r\n") gives three records, each ending in CR LF.
std::string numbered_lines(int from, int to, const char* eol = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i) text += serialize_history_line(numbered(i)) + eol;
    return text;
}

// A record without a profile shows as "?", so a missing member still leaves a comparable name in
// the list.
std::vector<std::string> profiles(const std::vector<Record>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.value("profile", std::string("?")));
    return names;
}

TEST(HistoryAppend, CreatesMissingFolderAndWritesOneCompactLine) {
    TempDir dir;
    const auto path = dir / "sub" / "deeper" / "history.jsonl";
    append_history({.path = path,
                    .entry = to_record(SuccessRecord{.started_at = "2024-05-31T23:58:00",
                                                     .ended_at = "2024-05-31T23:59:07",
                                                     .profile = "Padrão",
                                                     .local_output = "C:\\Backups\\Backup_fotos \"novo\".zip",
                                                     .ftp_output = "",
                                                     .skipped = 2,
                                                     .zip = true,
                                                     .incremental = false,
                                                     .sha256 = true,
                                                     .encrypted = false,
                                                     .files = 335,
                                                     .bytes = 37958452,
                                                     .duration_s = 1.2344})});
    // Separators are ", " and ": "; non-ASCII text stays raw UTF-8, while backslashes and quotes
    // are escaped; 1.2344 is written as 1.234.
    EXPECT_EQ(read_file(path),
              "{\"started_at\": \"2024-05-31T23:58:00\", \"ended_at\": \"2024-05-31T23:59:07\", \"success\": true, "
              "\"profile\": \"Padrão\", \"local_output\": \"C:\\\\Backups\\\\Backup_fotos \\\"novo\\\".zip\", "
              "\"ftp_output\": \"\", \"skipped\": 2, \"zip\": true, \"incremental\": false, \"sha256\": true, "
              "\"encrypted\": false, \"files\": 335, \"bytes\": 37958452, \"duration_s\": 1.234}\n");

    // Reading back undoes the escaping and gives the original strings.
    const auto back = read_history({.path = path});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["profile"], "Padrão");
    EXPECT_EQ(back[0]["local_output"], "C:\\Backups\\Backup_fotos \"novo\".zip");
}

TEST(HistoryAppend, FailureRecordHasFiveMembersAndControlCharactersEscaped) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    append_history({.path = path,
                    .entry = to_record(FailureRecord{.started_at = "2024-01-02T03:04:05",
                                                     .ended_at = "2024-01-02T03:04:06",
                                                     .profile = "Trabalho",
                                                     .error = "linha 1\nlinha\t2"})});
    // A failure record has no output, flag or count members, and the newline and tab are escaped
    // so the record stays on one line.
    EXPECT_EQ(read_file(path),
              "{\"started_at\": \"2024-01-02T03:04:05\", \"ended_at\": \"2024-01-02T03:04:06\", \"success\": false, "
              "\"profile\": \"Trabalho\", \"error\": \"linha 1\\nlinha\\t2\"}\n");
}

TEST(HistoryAppend, NestedValuesUseTheSameSeparators) {
    Record r = Record::object();
    r["a"] = Record::array({1, 2});
    r["b"] = Record::object();
    r["b"]["c"] = nullptr;
    // Nested arrays and objects use the same separators as the top level.
    EXPECT_EQ(serialize_history_line(r), "{\"a\": [1, 2], \"b\": {\"c\": null}}");
}

TEST(HistoryAppend, TrimsToTheNewestLinesWhenTheLimitIsPassed) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    // With 999 lines already in the file, the new record makes exactly 1000, the default limit, so
    // nothing is dropped yet.
    write_file(path, numbered_lines(1, 999));
    append_history({.path = path, .entry = numbered(1000)});
    auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_NE(lines.front().find("\"p1\""), std::string_view::npos);  // at the limit nothing is dropped

    append_history({.path = path, .entry = numbered(1001)});
    const std::string text = read_file(path);
    lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_NE(lines.front().find("\"p2\""), std::string_view::npos);
    EXPECT_NE(lines.back().find("\"p1001\""), std::string_view::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(HistoryAppend, CrLfFileReadsAndIsRewrittenWithLf) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    // The reader treats CR LF as one line break.
    write_file(path, numbered_lines(1, 3, "\r\n"));
    EXPECT_EQ(profiles(read_history({.path = path})), (std::vector<std::string>{"p1", "p2", "p3"}));

    // With limit 3, adding p4 forces a trim, and the rewrite uses LF only, so the file equals
    // numbered_lines(2, 4).
    append_history({.path = path, .entry = numbered(4), .limit = 3});
    const std::string text = read_file(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text, numbered_lines(2, 4));
}

TEST(HistoryAppend, LineCutShortIsNotJoinedToTheNewRecord) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    // The file ends in a fragment with no newline; the new record must start on its own line,
    // giving three lines: p1, the fragment and p2.
    write_file(path, numbered_lines(1, 1) + "{\"started_at\": \"2024-");
    append_history({.path = path, .entry = numbered(2)});
    // The reader skips the fragment, so only p1 and p2 come back.
    EXPECT_EQ(profiles(read_history({.path = path})), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(split_lines(read_file(path)).size(), 3u);
}

TEST(HistoryAppend, InvalidUtf8KeepsAppendingWithoutTrimming) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    // The third line holds a byte that is not valid UTF-8.
    write_file(path, numbered_lines(1, 2) + "{\"profile\": \"\xff\"}\n");
    append_history({.path = path, .entry = numbered(3), .limit = 2});
    append_history({.path = path, .entry = numbered(4), .limit = 2});
    // Neither append trims even though limit 2 is passed, so the file grows from 3 to 5 lines.
    EXPECT_EQ(split_lines(read_file(path)).size(), 5u);
    // With the invalid line present, the reader returns no records at all.
    EXPECT_TRUE(read_history({.path = path}).empty());
}

TEST(HistoryAppend, NeverFails) {
    TempDir dir;
    write_file(dir / "file", "x");
    // The folder cannot be created: a file stands in the way.
    EXPECT_NO_THROW(append_history({.path = dir / "file" / "history.jsonl", .entry = numbered(1)}));
    EXPECT_EQ(read_file(dir / "file"), "x");
    // The path is a folder: it cannot be opened for appending.
    std::filesystem::create_directories(dir / "folder");
    // Opening a folder for appending fails, and the folder is left as it was.
    EXPECT_NO_THROW(append_history({.path = dir / "folder", .entry = numbered(1)}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(HistoryAppend, UnwritableFileDropsTheRecord) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    const auto path = dir / "history.jsonl";
    write_file(path, numbered_lines(1, 2));
    {
        test::Unreadable locked(path);
        // Limit 1 would call for a trim, but the locked file cannot be read; the record is dropped
        // instead of being written some other way.
        EXPECT_NO_THROW(append_history({.path = path, .entry = numbered(3), .limit = 1}));
        EXPECT_TRUE(read_history({.path = path}).empty());
    }
    // Once the lock is gone the file still holds its two lines, with nothing partly written.
    EXPECT_EQ(read_file(path), numbered_lines(1, 2));
}

TEST(HistoryRead, MissingFileGivesNothing) {
    TempDir dir;
    EXPECT_TRUE(read_history({.path = dir / "none.jsonl"}).empty());
    // A folder path is treated like a missing file.
    EXPECT_TRUE(read_history({.path = dir.path()}).empty());
}

TEST(HistoryRead, WindowCountsLinesAndSkipsWhatIsNotAnObject) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    // 50 lines: 40 records, then 10 damaged ones of every kind.
    std::string text = numbered_lines(1, 40);
    // Each bad line is a different kind: empty, array, string, number, null, a cut object, blanks,
    // broken syntax, true and trailing text.
    for (const char* bad : {"", "[1, 2]", "\"text\"", "42", "null", "{\"cut\": ", "   ", "{]", "true", "{}x"})
        text += std::string(bad) + "\n";
    write_file(path, text);

    std::vector<std::string> expected;
    for (int i = 21; i <= 40; ++i) expected.push_back("p" + std::to_string(i));
    EXPECT_EQ(profiles(read_history({.path = path, .limit = 30})), expected);
    EXPECT_EQ(read_history({.path = path}).size(), 40u);
}

TEST(HistoryRead, SuccessAndFailureRecordsTogether) {
    TempDir dir;
    const auto path = dir / "history.jsonl";
    // Fields that are not set keep their defaults; skipped appears only in the success record.
    append_history({.path = path, .entry = to_record(SuccessRecord{.profile = "a", .skipped = 3})});
    append_history({.path = path, .entry = to_record(FailureRecord{.profile = "b", .error = "Backup cancelado."})});
    const auto records = read_history({.path = path});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["skipped"], 3);
    EXPECT_TRUE(records[0]["success"].get<bool>());
    EXPECT_FALSE(records[1].contains("skipped"));
    EXPECT_EQ(records[1]["error"], "Backup cancelado.");
}

TEST(HistoryLines, SplitsOnLfCrLfAndLoneCr) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    // A lone CR is a break, a final terminator adds no empty line, "\n\r" is two breaks, and VT,
    // FF and the multi-byte separator are not breaks.
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"\n\n", {"", ""}},
        {"a\r", {"a"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\vb\fc\xe2\x80\xa8" "d", {"a\vb\fc\xe2\x80\xa8" "d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
}

TEST(HistoryLines, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Each invalid case fails for a different reason, given in the comments beside it; mixed one-
    // to four-byte text is valid.
    const std::vector<Case> cases = {
        {"Padrão ✓ 😀", true},       {"\xc3", false},        {"\xc0\xaf", false},  // cut, overlong
        {"\xed\xa0\x80", false},       {"\xf4\x90\x80\x80", false},                    // surrogate, past U+10FFFF
        {"\xe0\x80\xaf", false},       {"\xff", false},        {"\xf4\x8f\xbf\xbf", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(HistoryTime, LocalTimeToTheSecond) {
    // Local time to the second, in 19 characters with no fraction or zone; only the separator
    // positions are checked, since the value follows the clock.
    const auto text = history_time_text(std::chrono::system_clock::now());
    ASSERT_EQ(text.size(), 19u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text[16], ':');
}

}  // namespace
}  // namespace tavorel::history
