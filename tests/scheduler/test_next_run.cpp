/*
 * Checks compute_next_run and its helpers against fixed local times. Each case parses its moments
 * with parse_local through at() and builds an enabled config with schedule(). It then compares the
 * format_local text of the result, and a null expected value means no next run. Later tests pin
 * down three things: invalid time text throws config::InvalidTimeError only for the kinds that
 * read it, a next run is strictly later than now even by a fraction of a second, and the local
 * time type has fixed parse and format rules.
 */
#include <gtest/gtest.h>

#include "backup_app/scheduler/next_run.h"

namespace tavorel::scheduler {
namespace {

using config::BackupConfig;
using namespace std::chrono_literals;

// A failed parse records a test failure but still returns a default LocalDateTime, so the
// remaining cases keep running.
LocalDateTime at(const char* text) {
    auto t = parse_local(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(LocalDateTime{});
}

// Every config built here is switched on, and hhmm defaults to 09:00, which the expected times
// below rely on.
BackupConfig schedule(const char* kind, const char* hhmm = "09:00") {
    BackupConfig cfg;
    cfg.schedule_enabled = true;
    cfg.schedule_type = kind;
    cfg.daily_time_hhmm = hhmm;
    return cfg;
}

struct NextRunCase {
    const char* what;
    BackupConfig cfg;
    const char* now;
    // Both times use the text form that parse_local accepts.
    const char* last_run;  // nullptr: none
    const char* expected;  // nullptr: no next run
};

// Weekly day numbers run from 0 for Monday (the 11th with {0}) to 6 for Sunday. Monthly days below
// 1 become the 1st, and days past the month's end become its last day. Intervals below 1 become
// one minute. With a last run, an interval counts from it even when the result is already past:
// 10:00 plus 60 minutes gives 11:00 with now at 12:00.
TEST(NextRun, Rules) {
    auto weekly = [](std::vector<int> days) {
        auto c = schedule("weekly");
        c.weekly_days = std::move(days);
        return c;
    };
    auto monthly = [](int day) {
        auto c = schedule("monthly");
        c.monthly_day = day;
        return c;
    };
    auto interval = [](int minutes) {
        auto c = schedule("interval", "25:00");  // never read for this kind
        c.interval_minutes = minutes;
        return c;
    };
    // The nonsense time text shows that a switched-off config yields no next run without the time
    // being parsed, since daily with bad text otherwise throws.
    auto off = schedule("daily", "nonsense");
    off.schedule_enabled = false;

    // 2024-03-11 is a Monday.
    const std::vector<NextRunCase> cases = {
        {"daily just before", schedule("daily"), "2024-03-10T08:59:59", nullptr, "2024-03-10T09:00:00"},
        {"daily exactly at the time", schedule("daily"), "2024-03-10T09:00:00", nullptr, "2024-03-11T09:00:00"},
        {"daily over a month end", schedule("daily", "23:59"), "2024-01-31T23:59:30", nullptr, "2024-02-01T23:59:00"},
        {"daily over a year end", schedule("daily", "0:0"), "2024-12-31T00:00:01", nullptr, "2025-01-01T00:00:00"},
        {"daily, blanks in the text", schedule("daily", " 7 : 30 "), "2024-03-10T07:00:00", nullptr,
         "2024-03-10T07:30:00"},
        {"weekly Monday, later on a Monday", weekly({0}), "2024-03-11T10:00:00", nullptr, "2024-03-18T09:00:00"},
        {"weekly Monday, earlier on a Monday", weekly({0}), "2024-03-11T08:00:00", nullptr, "2024-03-11T09:00:00"},
        {"weekly Mon+Fri from Saturday", weekly({4, 0}), "2024-03-16T12:00:00", nullptr, "2024-03-18T09:00:00"},
        {"weekly Sunday", weekly({6}), "2024-03-11T12:00:00", nullptr, "2024-03-17T09:00:00"},
        {"weekly without days is daily", weekly({}), "2024-03-11T10:00:00", nullptr, "2024-03-12T09:00:00"},
        {"weekly with only bad days is daily", weekly({7, 8}), "2024-03-11T08:00:00", nullptr, "2024-03-11T09:00:00"},
        {"monthly 31 in April", monthly(31), "2024-04-15T10:00:00", nullptr, "2024-04-30T09:00:00"},
        {"monthly 31 after April's last", monthly(31), "2024-04-30T10:00:00", nullptr, "2024-05-31T09:00:00"},
        {"monthly 31 over the year end", monthly(31), "2024-12-31T10:00:00", nullptr, "2025-01-31T09:00:00"},
        {"monthly 31 from January into February", monthly(31), "2024-01-31T10:00:00", nullptr,
         "2024-02-29T09:00:00"},
        {"monthly 30 in a common February", monthly(30), "2023-02-01T10:00:00", nullptr, "2023-02-28T09:00:00"},
        {"monthly 30 in a leap February", monthly(30), "2024-02-01T10:00:00", nullptr, "2024-02-29T09:00:00"},
        {"monthly day 0 is the 1st", monthly(0), "2024-03-15T10:00:00", nullptr, "2024-04-01T09:00:00"},
        {"monthly negative day is the 1st", monthly(-3), "2024-03-01T08:00:00", nullptr, "2024-03-01T09:00:00"},
        {"monthly day 40 is the last", monthly(40), "2024-06-02T10:00:00", nullptr, "2024-06-30T09:00:00"},
        {"monthly later the same day", monthly(15), "2024-03-15T08:00:00", nullptr, "2024-03-15T09:00:00"},
        {"interval from now", interval(60), "2024-03-11T10:30:00", nullptr, "2024-03-11T11:30:00"},
        {"interval 0 is one minute", interval(0), "2024-03-11T10:30:00", nullptr, "2024-03-11T10:31:00"},
        {"interval negative is one minute", interval(-5), "2024-03-11T10:30:00", nullptr, "2024-03-11T10:31:00"},
        {"interval after the last run", interval(60), "2024-03-11T10:30:00", "2024-03-11T10:00:00",
         "2024-03-11T11:00:00"},
        {"interval already past", interval(60), "2024-03-11T12:00:00", "2024-03-11T10:00:00", "2024-03-11T11:00:00"},
        {"switched off", off, "2024-03-11T12:00:00", nullptr, nullptr},
        {"manual", schedule("manual", "nonsense"), "2024-03-11T12:00:00", nullptr, nullptr},
        {"unknown kind", schedule("hourly", "nonsense"), "2024-03-11T12:00:00", nullptr, nullptr},
    };
    // ASSERT_TRUE returns from the test function, so a missing result stops every later case,
    // while EXPECT_FALSE lets them continue.
    for (const auto& c : cases) {
        // last_run stays empty unless the case gives one, which makes an interval count from now.
        ComputeNextRunArgs args{.now = at(c.now)};
        if (c.last_run) args.last_run = at(c.last_run);
        const auto next = compute_next_run(c.cfg, args);
        if (!c.expected) {
            EXPECT_FALSE(next.has_value()) << c.what;
        } else {
            ASSERT_TRUE(next.has_value()) << c.what;
            EXPECT_EQ(format_local(*next), c.expected) << c.what;
        }
    }
}

// The six malformed texts are hour 25, minute 60, no minutes, a seconds part, empty text and
// letters. Each throws for the three kinds that use the time, while interval ignores the text
// entirely.
TEST(NextRun, InvalidTimeTextFailsOnlyTheKindsThatReadIt) {
    for (const char* kind : {"daily", "weekly", "monthly"})
        for (const char* text : {"25:00", "12:60", "12", "12:30:00", "", "ab:cd"})
            EXPECT_THROW(compute_next_run(schedule(kind, text), {.now = at("2024-03-11T08:00:00")}),
                         config::InvalidTimeError)
                << kind << " " << text;
    EXPECT_TRUE(compute_next_run(schedule("interval", "25:00"), {.now = at("2024-03-11T08:00:00")}).has_value());
}

// 08:59:59.999999 still gets 09:00 the same day, but 09:00:00.000001 is past the slot and moves to
// the next day, so the comparison includes the fraction.
TEST(NextRun, StrictlyLaterWithFractionsOfASecond) {
    const LocalDateTime just_before = at("2024-03-10T08:59:59") + 999999us;
    EXPECT_EQ(format_local(_next_daily(just_before, "09:00")), "2024-03-10T09:00:00");
    const LocalDateTime just_after = at("2024-03-10T09:00:00") + 1us;
    EXPECT_EQ(format_local(_next_daily(just_after, "09:00")), "2024-03-11T09:00:00");
}

// _with_time replaces hours and minutes, zeroes seconds and microseconds, and keeps the 2024-02-29
// date. It throws on 24:00.
TEST(NextRun, WithTimeKeepsTheDateAndClearsSecondsAndFraction) {
    const LocalDateTime d = at("2024-02-29T17:45:12") + 123456us;
    EXPECT_EQ(_with_time(d, "6:5"), make_local(2024, 2, 29, 6, 5, 0));
    EXPECT_THROW(_with_time(d, "24:00"), config::InvalidTimeError);
}

// Brackets the result between the clock read before and after the call, plus ten minutes, because
// compute_next_run without args reads now_local itself in between.
TEST(NextRun, NowDefaultsToTheLocalClock) {
    const auto before = now_local();
    auto cfg = schedule("interval");
    cfg.interval_minutes = 10;
    const auto next = compute_next_run(cfg);
    ASSERT_TRUE(next.has_value());
    EXPECT_GE(*next, before + 10min);
    EXPECT_LE(*next, now_local() + 10min);
}

// format_local drops the microseconds and zero-pads a three-digit year to four digits. parse_local
// rejects impossible dates and hours, a space instead of T, a missing seconds part and an unpadded
// month.
TEST(LocalTime, ParseAndFormat) {
    EXPECT_EQ(format_local(make_local(2024, 2, 29, 23, 59, 7) + 999999us), "2024-02-29T23:59:07");
    EXPECT_EQ(format_local(at("0999-01-02T03:04:05")), "0999-01-02T03:04:05");
    for (const char* bad : {"2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-01-01T24:00:00",
                            "2024-01-01 10:00:00", "2024-01-01T10:00", "2024-1-01T10:00:00", "x"})
        EXPECT_FALSE(parse_local(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavorel::scheduler
