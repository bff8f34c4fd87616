/*
 * Checks how paths are put into a long form. In Windows style, a drive path gains the `\\?\`
 * prefix with backslashes, a `\\server\share` path becomes `\\?\UNC\...`, and an already prefixed
 * path stays as it is. In POSIX style every string is left unchanged. `_absolute` gives a
 * lexically normal absolute path, and `_long` combines both, so feeding its result back changes
 * nothing.
 */
#include "backup_app/core/long_path.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tavorel::core;

TEST(LongPath, WindowsFormTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/data/x", R"(\\?\C:\data\x)"},
        {R"(C:\data\x)", R"(\\?\C:\data\x)"},
        {R"(\\?\C:\data\x)", R"(\\?\C:\data\x)"},
        {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
        {R"(\\server\share\a)", R"(\\?\UNC\server\share\a)"},
        {"//server/share/a", R"(\\?\UNC\server\share\a)"},
        {R"(D:\)", R"(\\?\D:\)"},
        {R"(C:\Usuários\José\relatório ç.txt)", R"(\\?\C:\Usuários\José\relatório ç.txt)"},
    };
    // Each failure names its input.
    for (const auto& c : cases) EXPECT_EQ(_to_long_path(c.in, PathStyle::windows), c.out) << c.in;
}

TEST(LongPath, PosixFormIsUnchanged) {
    // Even Windows-looking and empty strings pass through POSIX style untouched.
    for (const char* p : {"/home/u/x", "relative/y", R"(\\server\share)", "C:/data/x", ""})
        EXPECT_EQ(_to_long_path(p, PathStyle::posix), p);
#ifdef _WIN32
    EXPECT_EQ(_to_long_path("C:/a/b"), R"(\\?\C:\a\b)");  // native form on this system
#else
    EXPECT_EQ(_to_long_path("/a/b"), "/a/b");  // native form on this system
#endif
}

TEST(LongPath, AbsoluteIsLexicallyNormal) {
#ifdef _WIN32
    EXPECT_EQ(_absolute("C:/a/./b/../c/"), fs::path("C:/a/c"));
    EXPECT_EQ(_absolute("C:\\"), fs::path("C:\\"));
#else
    EXPECT_EQ(_absolute("/a/./b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(_absolute("/"), fs::path("/"));
#endif
    // A relative path is taken against the current directory before `..` is removed.
    EXPECT_EQ(_absolute("x/../y"), fs::current_path() / "y");
}

TEST(LongPath, SystemFormKeepsEveryCharacterAndIsFinal) {
    // The `u8` literal makes the path decode as UTF-8, so the accented and CJK names survive
    // whatever the local code page is.
    const fs::path given(u8"dados/açaí 日本/../relatório ç.txt");
    const fs::path expected = fs::current_path() / fs::path(u8"dados/relatório ç.txt");
    const fs::path once = _long(given);
#ifdef _WIN32
    EXPECT_EQ(once.native(), L"\\\\?\\" + expected.lexically_normal().native());
#else
    EXPECT_EQ(once, expected);
#endif
    // Handing the system form in again changes nothing: it is never taken for a relative path.
    EXPECT_EQ(_long(once), once);
    EXPECT_EQ(_absolute(once), once);
}
