#include "backup_app/backup_engine/long_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;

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
    // Streaming the input after the check names the failing row of the table in the test output.
    for (const auto& c : cases) EXPECT_EQ(_to_long_path(c.in, PathStyle::windows), c.out) << c.in;
}

TEST(LongPath, PosixFormIsUnchanged) {
    for (const char* p : {"/home/u/x", "relative/y", R"(\\server\share)", "C:/data/x", ""})
        EXPECT_EQ(_to_long_path(p, PathStyle::posix), p);
    EXPECT_EQ(_to_long_path("/a/b"), "/a/b");  // native form on this system
}

TEST(LongPath, AbsoluteIsLexicallyNormal) {
    EXPECT_EQ(_absolute("/a/./b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(_absolute("/"), fs::path("/"));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative path is resolved against the current working directory, so x/../y ends up as that
    // directory joined with y.
    EXPECT_EQ(_absolute("x/../y"), fs::path(cwd) / "y");
}
