/*
 * Checks how byte counts, remaining times and end-of-job summaries become text. _fmt_bytes and
 * _fmt_eta write the live progress figures with a decimal point, whatever the process locale.
 * size_text, duration_text and backup_summary_line write the Portuguese summary with a decimal
 * comma. Each test is a table of inputs and the exact strings they must give.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "backup_app/job/backup_summary.h"
#include "backup_app/job/number_text.h"

namespace tavorel::job {
namespace {

TEST(FmtBytes, Table) {
    // Units are powers of 1024.
    const std::int64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB;
    // 1023 stays in bytes. MiB - 1 is 1023.999 KB, which prints as "1024.0 KB" rather than moving
    // up to MB. A size above a TiB stays in TB ("1024.0 TB"). Negative counts print as "0 B".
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
    // de_DE is a second locale with a decimal comma, used when pt_BR is not installed.
    if (!set) set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    // The skip comes only when neither setlocale call succeeded, so the locale has not changed.
    if (!set) GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(_fmt_bytes(1536), "1.5 KB");
    // Later tests in the same process would otherwise run under the comma locale.
    std::setlocale(LC_ALL, "C");
}

TEST(FmtEta, Table) {
    // An absent or negative time shows as "--:--:--". Seconds are cut, not rounded: 59.9 gives 59.
    // Hours do not wrap at a day, so 360000 s gives "100:00:00".
    const struct {
        std::optional<double> seconds;
        const char* text;
    } cases[] = {
        {std::nullopt, "--:--:--"}, {-0.5, "--:--:--"}, {0.0, "00:00:00"},      {59.9, "00:00:59"},
        {61.0, "00:01:01"},         {3661.0, "01:01:01"}, {86399.0, "23:59:59"}, {360000.0, "100:00:00"},
    };
    // value_or(-999) gives the failure message a number to print when the case has no time.
    for (const auto& c : cases) EXPECT_EQ(_fmt_eta(c.seconds), c.text) << c.seconds.value_or(-999);
}

TEST(SummaryTexts, SizesAndTimesWithADecimalComma) {
    EXPECT_EQ(size_text(512), "512 B");
    // 37958452 / 1048576 = 36.2, written with a comma.
    EXPECT_EQ(size_text(37958452), "36,2 MB");
    // Below a minute, one decimal is shown. 59.96 rounds up to 60.0, so it switches to minutes ("1
    // min 00 s"). From an hour up, seconds are dropped: 3725 s is 1 h 2 min 5 s, shown as "1 h 02
    // min".
    const struct {
        double seconds;
        const char* text;
    } times[] = {
        {1.23, "1,2 s"}, {0, "0,0 s"},           {-1, "0,0 s"},         {59.94, "59,9 s"},
        {59.96, "1 min 00 s"}, {125.4, "2 min 05 s"}, {3725, "1 h 02 min"},
    };
    for (const auto& c : times) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(SummaryTexts, BackupSummaryLine) {
    // A plain backup gives no mode tag. A complete incremental shows its file count, not
    // `changed`. A partial one shows changed and removed counts.
    EXPECT_EQ(backup_summary_line({.files = 335, .bytes = 37958452, .skipped = 0, .seconds = 1.2}),
              "Backup concluído: 335 arquivo(s), 36,2 MB em 1,2 s; 0 ignorado(s).");
    // The first archive of an incremental profile holds everything: it is not "335 alterado(s)".
    EXPECT_EQ(backup_summary_line({.files = 335, .bytes = 2048, .skipped = 1, .seconds = 0.4, .incremental = true,
                                   .complete = true, .changed = 336}),
              "Backup concluído (completo): 335 arquivo(s), 2,0 KB em 0,4 s; 1 ignorado(s).");
    EXPECT_EQ(backup_summary_line({.files = 3, .bytes = 10, .seconds = 0.1, .incremental = true, .complete = false,
                                   .changed = 3, .removed = 2}),
              "Backup concluído (incremental): 3 arquivo(s) alterado(s), 2 removido(s), 10 B em 0,1 s; 0 ignorado(s).");
}

}  // namespace
}  // namespace tavorel::job
