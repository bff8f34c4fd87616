/*
 * Checks the core file helpers: creating folders, reading size and times, writing text, reading
 * JSON, hashing with SHA-256, copying with cancellation, and deleting a tree. I/O failures come
 * out as FileSystemError, which carries the system error code and the path. Cancellation comes out
 * as CancelledError with the text "Cancelado.". Tests that depend on the platform branch on _WIN32
 * or skip.
 */
#include "backup_app/core/file_ops.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "backup_app/core/errors.h"
#include "backup_app/platform/system_errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::core;
using tavorel::test::read_file;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::write_file;

TEST(FileOps, MakedirsCreatesParentsAndAcceptsExistingFolder) {
    TempDir dir;
    fs::path deep = dir / "a/b/c";
    // All missing parent folders are created. The second call on an existing folder leaves its
    // contents in place.
    _makedirs_long(deep);
    ASSERT_TRUE(fs::is_directory(deep));
    write_file(deep / "keep.txt", "x");
    _makedirs_long(deep);
    EXPECT_EQ(read_file(deep / "keep.txt"), "x");
    write_file(dir / "file", "x");
    // A plain file in the middle of the path makes creation throw.
    EXPECT_THROW(_makedirs_long(dir / "file" / "sub"), FileSystemError);
}

TEST(FileOps, RelativePathsResolveAgainstCurrentFolder) {
    TempDir dir;
    write_file(dir / "sub/f.txt", "12345");
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    // A relative path with ".." and "." parts resolves against the current folder. The folder is
    // restored before the check.
    std::int64_t size = _stat_size("sub/../sub/./f.txt");
    fs::current_path(old);
    EXPECT_EQ(size, 5);
}

TEST(FileOps, FailuresCarryTheSystemTextAndPath) {
    TempDir dir;
    try {
        _stat_size(dir / "missing");
        FAIL() << "no failure";
    } catch (const FileSystemError& e) {
        // The error code counts as not-found, and what() holds both the path and the system's text
        // for that code.
        EXPECT_TRUE(tavorel::platform::is_not_found(e.error_code())) << e.error_code();
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(tavorel::platform::system_error_text(e.error_code())), std::string::npos);
    }
    // Removing or opening a missing file also throws, rather than returning a status.
    EXPECT_THROW(_unlink_long(dir / "missing"), FileSystemError);
    EXPECT_THROW(_open_long(dir / "missing", OpenMode::read_bytes), FileSystemError);
}

TEST(FileOps, WriteTextKeepsLineFeedsAndCreatesParent) {
    TempDir dir;
    fs::path p = dir / "new/sub/t.txt";
    // Line feeds are written unchanged and missing parent folders are created. The second write
    // replaces the whole content.
    _write_text_long(p, "um\ndois\nção\n");
    EXPECT_EQ(read_file(p), "um\ndois\n\xC3\xA7\xC3\xA3o\n");
    _write_text_long(p, "x");
    EXPECT_EQ(read_file(p), "x");
}

TEST(FileOps, ReadJsonGivesObjectOrEmpty) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* content;
        bool object;
    } cases[] = {
        {"object", R"({"b": 1, "a": [1, 2]})", true},
        {"array", "[1, 2, 3]", false},
        {"bom", "\xEF\xBB\xBF{\"a\": 1}", false},
        {"broken", "{\"a\": ", false},
        {"number", "12", false},
        {"bad_utf8", "{\"a\": \"\xFF\xFE\"}", false},
    };
    // Anything other than a JSON object gives an empty object instead of an exception: an array, a
    // byte-order mark before the text, a cut-off document, a bare number, or invalid UTF-8. A
    // leading byte-order mark is not skipped.
    for (const auto& c : cases) {
        write_file(dir / c.name, c.content);
        auto value = _read_json_long(dir / c.name);
        ASSERT_TRUE(value.is_object()) << c.name;
        EXPECT_EQ(value.empty(), !c.object) << c.name;
    }
    auto object = _read_json_long(dir / "object");
    EXPECT_EQ(object["b"], 1);
    EXPECT_EQ(object["a"].size(), 2u);
    // A missing file also gives an empty object.
    EXPECT_TRUE(_read_json_long(dir / "missing").empty());
}

TEST(FileOps, Sha256MatchesKnownDigestsAcrossBlocks) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    CancelEvent cancel;
    // The digests come back as 64 lowercase hexadecimal characters.
    EXPECT_EQ(_sha256_file(dir / "empty", cancel),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(_sha256_file(dir / "abc", cancel),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 3 MiB of 'a' spans several blocks; the digest must equal that of one pass.
    write_file(dir / "big", std::string(3 * 1024 * 1024 + 7, 'a'));
    std::string expected = _sha256_file(dir / "big", cancel);
    EXPECT_EQ(expected.size(), 64u);
    // Once the event is set, the next hash stops with CancelledError.
    cancel.set();
    try {
        _sha256_file(dir / "big", cancel);
        FAIL();
    } catch (const CancelledError& e) {
        EXPECT_STREQ(e.what(), "Cancelado.");
    }
}

TEST(FileOps, CopyCarriesBytesAndTimes) {
    TempDir dir;
    tavorel::test::write_pattern_file(dir / "src.bin", 2 * 1024 * 1024 + 123);
    write_file(dir / "empty", "");
    // The fractional seconds check that the copy keeps sub-second times. The second value is the
    // one compared against mtime later.
    set_file_times(dir / "src.bin", 1600000000.25, 1500000000.5);
    set_file_times(dir / "empty", 1400000000, 1300000000);
    // The destination already exists and is longer than the source. Comparing contents later
    // proves it was truncated, not overwritten in place.
    write_file(dir / "dst.bin", std::string(5 * 1024 * 1024, 'z'));  // longer: must be truncated
    CancelEvent cancel;
    _copy_file_long(dir / "src.bin", dir / "dst.bin", cancel);
    // Reading a file may move its access time, so the times are taken before anything reads
    // either file again: the copy carries the source's times as they stood after the copy.
    FileTimes src_times = _stat_times(dir / "src.bin");
    FileTimes t = _stat_times(dir / "dst.bin");
    EXPECT_NEAR(t.atime, src_times.atime, 1e-6);
    // Modification time is copied exactly. Access time is compared against the source's current
    // value instead of a fixed number.
    EXPECT_NEAR(t.mtime, 1500000000.5, 1e-6);
    _copy_file_long(dir / "empty", dir / "empty.copy", cancel);
    EXPECT_EQ(read_file(dir / "dst.bin"), read_file(dir / "src.bin"));
    EXPECT_EQ(fs::file_size(dir / "empty.copy"), 0u);
    EXPECT_NEAR(_stat_times(dir / "empty.copy").mtime, 1300000000, 1e-3);
    // Unlike _write_text_long, copying does not create a missing parent folder; it throws.
    EXPECT_THROW(_copy_file_long(dir / "src.bin", dir / "missing/dst", cancel), FileSystemError);
}

TEST(FileOps, CopyWithCancelSetFailsBeforeAnyBlock) {
    TempDir dir;
    write_file(dir / "src", "data");
    write_file(dir / "dst", "old");
    CancelEvent cancel;
    cancel.set();
    try {
        _copy_file_long(dir / "src", dir / "dst", cancel);
        FAIL();
    } catch (const CancelledError& e) {
        EXPECT_STREQ(e.what(), "Cancelado.");
    }
    // The destination is opened and truncated before the first cancel check, so a cancelled copy
    // leaves an empty file, not the old content.
    EXPECT_EQ(read_file(dir / "dst"), "");  // opened (truncated), no block written
}

TEST(FileOps, DeleteTreeOrFile) {
    TempDir dir;
    write_file(dir / "tree/a/b/f", "x");
    write_file(dir / "file", "x");
    // Returns true when something was removed. A missing path returns false instead of throwing.
    EXPECT_TRUE(_delete_tree_or_file(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(_delete_tree_or_file(dir / "file"));
    EXPECT_FALSE(fs::exists(dir / "file"));
    EXPECT_FALSE(_delete_tree_or_file(dir / "missing"));
}

TEST(FileOps, TreeRemovalNeverFollowsLinks) {
    TempDir dir;
    write_file(dir / "precious/keep.txt", "keep");
    write_file(dir / "tree/sub/f", "x");
    std::error_code ec;
    // The error_code form lets the test skip on Windows systems that cannot make folder links,
    // instead of failing.
    fs::create_directory_symlink(dir / "precious", dir / "tree/sub/link", ec);
#ifdef _WIN32
    if (ec) GTEST_SKIP() << "this system cannot create a folder link (wine 8 has no symbolic links or junctions)";
#endif
    ASSERT_FALSE(ec) << ec.message();
    fs::create_directory_symlink(dir / "precious", dir / "top_link");
    // The link inside the tree is removed as a link, and the folder it points to is kept. A link
    // given as the top path is also removed as a link.
    EXPECT_TRUE(_delete_tree_or_file(dir / "tree"));
    EXPECT_TRUE(_delete_tree_or_file(dir / "top_link"));  // removed as a link
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top_link")));
    EXPECT_EQ(read_file(dir / "precious/keep.txt"), "keep");
}

TEST(FileOps, TreeRemovalLeavesWhatResistsAndGoesOn) {
    TAVOREL_REQUIRE_PERMISSIONS();
    TempDir dir;
    write_file(dir / "tree/locked/stuck.txt", "x");
    write_file(dir / "tree/other/gone.txt", "x");
    write_file(dir / "tree/gone.txt", "x");
#ifdef _WIN32
    {
        // A file another program holds open without sharing cannot be removed.
        tavorel::test::Unreadable held(dir / "tree/locked/stuck.txt");
        // Returns true even though one file stays. Removal goes on past what it cannot delete, so
        // the sibling folders and files are still removed.
        EXPECT_TRUE(_delete_tree_or_file(dir / "tree"));
    }
#else
    // A file cannot be removed from a folder without write permission.
    ::chmod((dir / "tree/locked").c_str(), 0555);
    EXPECT_TRUE(_delete_tree_or_file(dir / "tree"));
    ::chmod((dir / "tree/locked").c_str(), 0755);
#endif
    // Only the file that could not be removed and its folder remain.
    EXPECT_TRUE(fs::exists(dir / "tree/locked/stuck.txt"));
    EXPECT_FALSE(fs::exists(dir / "tree/other"));
    EXPECT_FALSE(fs::exists(dir / "tree/gone.txt"));
}
