#include <gtest/gtest.h>

#include <clocale>

#include "backup_app/job/number_text.h"

namespace tavorel::job {
namespace {

TEST(FmtBytes, Table) {
    const std::int64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB;
    const struct {
        std::int64_t n;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {MiB - 1, "1024.0 KB"},
        {MiB, "1.0 MB"},
        {GiB * 21 / 2, "10.5 GB"},
        {5 * TiB, "5.0 TB"},
        {TiB * KiB, "1024.0 TB"},
        {-10, "0 B"},
    };
    for (const auto& c : cases) EXPECT_EQ(_fmt_bytes(c.n), c.text) << c.n;
}

TEST(FmtBytes, DecimalPointIgnoresTheProcessLocale) {
    // The toolkit sets the C locale from the environment; a Portuguese one writes "1,5".
    const char* set = std::setlocale(LC_ALL, "pt_BR.UTF-8");
    if (!set) set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!set) GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(_fmt_bytes(1536), "1.5 KB");
    std::setlocale(LC_ALL, "C");
}

TEST(FmtEta, Table) {
    const struct {
        std::optional<double> seconds;
        const char* text;
    } cases[] = {
        {std::nullopt, "--:--:--"}, {-0.5, "--:--:--"}, {0.0, "00:00:00"},      {59.9, "00:00:59"},
        {61.0, "00:01:01"},         {3661.0, "01:01:01"}, {86399.0, "23:59:59"}, {360000.0, "100:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(_fmt_eta(c.seconds), c.text) << c.seconds.value_or(-999);
}

}  // namespace
}  // namespace tavorel::job
