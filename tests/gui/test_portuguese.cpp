// The window speaks Portuguese in Qt's own dialogs too, and the system's texts come in the user's
// language, while the numbers the program writes keep their decimal point.
#include <clocale>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tavorel::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Portuguese, QtDialogsAndSystemTextsInTheUsersLanguage) {
    // scripts/install-deps.sh generates the locale; without it the C library has no Portuguese.
    ASSERT_NE(std::setlocale(LC_ALL, "pt_BR.UTF-8"), nullptr) << "the pt_BR.UTF-8 locale is not installed";
    std::setlocale(LC_ALL, "C");
    TempDir dir;
    const CommandResult r =
        run_command({GUI_PROBE, "texts", dir.path().string()},
                    {{"LC_ALL", "pt_BR.UTF-8"}, {"LANGUAGE", ""}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_EQ(got[0], "Cancelar");
    EXPECT_NE(got[1], "Look in:");
    EXPECT_FALSE(got[1].empty());
    EXPECT_EQ(got[2], "1.500000");
    EXPECT_EQ(got[3], "Permissão negada");
}

}  // namespace
}  // namespace tavorel::test
