/*
 * Tests that the ZIP backup stores file names so that other readers accept them and restore them
 * exactly. Each test writes files under a temporary folder, runs the backup through run_zip and
 * reads the archive's entries with python_zip_facts, keyed by each entry's raw name bytes. The
 * first test uses names whose bytes are not UTF-8 and checks them with 7-Zip, unzip and bsdtar.
 * The second uses Unicode names and checks that they carry the UTF-8 flag.
 */
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "support/archive_readers.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::test;

namespace {

// Every file below `root`, by its path relative to `root` (as bytes), with its content.
}  // namespace

// A backup of files whose names are bytes that are not UTF-8 (as Linux allows) must open in every
// reader, and the readers that restore files must restore those exact names.
TEST(ZipNames, NamesThatAreNotUtf8OpenInEveryReaderAndComeBackExactly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16 text: there are no names of arbitrary bytes "
                    "(UnicodeNamesAreStoredAsUtf8 covers Windows names)";
#endif
    // Every reader is needed for the checks below, so one missing tool skips the whole test rather
    // than part of it.
    for (const char* tool : {"python3", "unzip", "bsdtar"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";

    TempDir dir;
    const fs::path src = dir / "Docs";
    const std::map<std::string, std::string> source = {
        {"relat\xF3rio.txt", "latin-1\n"},
        {"relat\xF4rio.txt", "one byte apart\n"},
        {"relatório.txt", "utf-8\n"},
        {"pasta\xE7/a\xED\xA0\x80.txt", "surrogate in a Latin-1 folder\n"},
        {"%F3.txt", "looks like an escape\n"},
        {"plain.txt", "ascii\n"},
    };
    for (const auto& [name, content] : source) write_file(src / name, content);

    ZipRun run = run_zip({.source_dir = src, .destination_dir = dir / "dest", .compress_zip = true,
                          .include_timestamp = false});
    ASSERT_EQ(run.error, "");
    // A file the backup could not store would show up as a message with this prefix, so none may
    // appear.
    EXPECT_TRUE(run.messages_starting("Arquivo ignorado").empty());

    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_FALSE(facts.bad_entry);
    std::map<std::string, std::uint16_t> flags;
    // Keying by raw bytes keeps the two names that differ by one byte apart. The size check below
    // then proves each source name became its own entry.
    for (const auto& e : facts.entries) flags[e.raw_name] = e.flag_bits & 0x800;
    ASSERT_EQ(flags.size(), source.size());
    for (const auto& [name, content] : source) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(flags.count(name));
        // Only the name that is valid UTF-8 and not plain ASCII may carry bit 0x800. "%F3.txt" and
        // "plain.txt" are ASCII, and the other names are stored as their raw bytes without the
        // flag.
        EXPECT_EQ(flags[name] != 0, name == "relatório.txt");
    }

    // The integrity tests run before any extraction, so a reader that rejects the archive fails
    // here even if extracting would still work.
    auto t = seven_zip_test(run.out);
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
    auto u = run_command({"unzip", "-t", run.out.string()});
    EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
    auto b = run_command({"bsdtar", "-tf", run.out.string()});
    EXPECT_EQ(b.exit_code, 0) << b.err;

    const CommandResult seven = seven_zip_extract(run.out, dir / "7zz");
    ASSERT_EQ(seven.exit_code, 0) << seven.out << seven.err;
    // Comparing whole maps checks the exact restored names, their contents and that no extra files
    // appear.
    EXPECT_EQ(files_below(dir / "7zz"), source);
    const CommandResult unzip = unzip_extract(run.out, dir / "unzip");
    ASSERT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
    EXPECT_EQ(files_below(dir / "unzip"), source);
    const CommandResult bsdtar = bsdtar_extract(run.out, dir / "bsdtar");
    ASSERT_EQ(bsdtar.exit_code, 0) << bsdtar.err;
    EXPECT_EQ(files_below(dir / "bsdtar"), source);
}

// Names the system keeps as UTF-16 (Windows) or as UTF-8 bytes reach the archive as UTF-8 with
// the language-encoding flag, whatever the system's code page, folders joined with "/".
TEST(ZipNames, UnicodeNamesAreStoredAsUtf8) {
    if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const fs::path src = dir / "Docs";
    const std::vector<std::u8string> names = {u8"relatório ção.txt", u8"日本/資料.txt", u8"emoji 😀.txt",
                                              u8"plain.txt"};
    // Converting through fs::path gives the system's native name, which is UTF-16 on Windows. The
    // "/" in the second name also creates a folder.
    for (const auto& name : names) write_file(src / fs::path(name), "x");

    ZipRun run = run_zip({.source_dir = src, .destination_dir = dir / "dest", .compress_zip = true,
                          .include_timestamp = false});
    ASSERT_EQ(run.error, "");
    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_TRUE(facts.opened) << facts.error;
    std::map<std::string, bool> flagged;
    for (const auto& e : facts.entries) flagged[e.raw_name] = (e.flag_bits & 0x800) != 0;
    ASSERT_EQ(flagged.size(), names.size());
    for (const auto& name : names) {
        // The UTF-8 code units are copied byte for byte, so the string matches raw_name exactly.
        const std::string utf8(name.begin(), name.end());
        SCOPED_TRACE(utf8);
        ASSERT_TRUE(flagged.count(utf8));
        // "plain.txt" is pure ASCII, so it is expected without the flag; every other name must
        // have it.
        EXPECT_EQ(flagged[utf8], utf8 != "plain.txt");
    }
}
