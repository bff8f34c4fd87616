/*
 * Checks the geometry behind the window: its fitted size and minimum, its centred position, the
 * segmented bars' rectangles and how many segments a percentage fills. Also checks the activity
 * log's entry text and its trimming rule.
 */
#include <gtest/gtest.h>

#include "backup_app/gui_logic/activity_log.h"
#include "backup_app/gui_logic/segments.h"
#include "backup_app/gui_logic/window_sizing.h"

namespace tavorel::gui_logic {
namespace {

TEST(FitWindow, ScreenExamples) {
    const struct {
        PixelSize req, screen;
        WindowFit expected;
    } cases[] = {
        {{700, 650}, {1366, 768}, {{700, 648}, {420, 420}}},
        {{300, 200}, {2560, 1440}, {{520, 520}, {420, 420}}},
        {{700, 650}, {400, 300}, {{360, 360}, {360, 360}}},
        {{1800, 1200}, {1920, 1080}, {{1800, 960}, {420, 420}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_window(c.req, c.screen), c.expected) << c.req.w << "x" << c.req.h;
    }
}

TEST(CenterOnScreen, CentresAndNeverGoesOffTheTopLeft) {
    // (1366 - 401) / 2 = 482.5 gives 482, and (768 - 300) / 2 = 234. An offset that would be
    // negative becomes 0, one axis at a time.
    EXPECT_EQ(center_on_screen({401, 300}, {1366, 768}), (PixelPoint{482, 234}));
    EXPECT_EQ(center_on_screen({1600, 900}, {1366, 768}), (PixelPoint{0, 0}));
    EXPECT_EQ(center_on_screen({1367, 100}, {1366, 768}), (PixelPoint{0, 334}));
}

// segments_used rounds percent × count / 100 half to even within 0..count. With 10 segments, 5% is
// 0.5 and gives 0, 15% is 1.5 and gives 2, and 25% is 2.5 and gives 2. 150% is capped at 10, and
// -5% gives 0.
TEST(Segments, CountTable) {
    const struct {
        double percent;
        int used;
    } cases[] = {{0, 0},   {4.9, 0},   {5, 0},   {14.9, 1}, {15, 2},   {25, 2},  {35, 4},
                 {45, 4},  {50, 5},    {94.9, 9}, {95, 10},  {150, 10}, {-5, 0}};
    for (const auto& c : cases) EXPECT_EQ(segments_used(c.percent, 10), c.used) << c.percent;
}

TEST(Segments, FourSegmentBar) {
    // Segments sit 2 px in from each edge with 2 px gaps, so each is (100 - 4 - 3 × 2) / 4 = 22.5
    // wide and the last ends at 100 - 2 = 98.
    const auto rects = segment_rects(4, 100, 10);
    ASSERT_EQ(rects.size(), 4u);
    for (const auto& r : rects) EXPECT_DOUBLE_EQ(r.x1 - r.x0, 22.5);
    EXPECT_DOUBLE_EQ(rects[3].x1, 98.0);
    EXPECT_EQ(segments_used(40, 4), 2);  // 1.6 to the nearest
    EXPECT_EQ(segments_used(37.5, 4), 2);  // 1.5: half to even
    EXPECT_EQ(segments_used(62.5, 4), 2);  // 2.5: half to even
}

TEST(Segments, GeometryOfTheWindowsBars) {
    // (300 - 4 - 9 × 2) / 10 = 27.8, so the first segment spans 2 to 29.8 and the last starts at 2
    // + 9 × 29.8 = 270.2. Heights run from 2 to the bar height less 2.
    const auto progress = segment_rects(10, 300, 16);
    EXPECT_NEAR(progress[0].x0, 2.0, 1e-9);
    EXPECT_NEAR(progress[0].x1, 29.8, 1e-9);
    EXPECT_NEAR(progress[9].x0, 270.2, 1e-9);
    EXPECT_NEAR(progress[9].x1, 298.0, 1e-9);
    EXPECT_EQ(progress[9].y0, 2.0);
    EXPECT_EQ(progress[9].y1, 14.0);
    const auto load = segment_rects(10, 200, 14);
    EXPECT_NEAR(load[0].x1 - load[0].x0, 17.8, 1e-9);
    EXPECT_EQ(load[0].y1, 12.0);
}

TEST(ActivityLog, EntryTextAndTrimRule) {
    EXPECT_EQ(log_entry_text(scheduler::make_local(2024, 3, 5, 14, 7, 9), "Aplicativo aberto."),
              "[14:07:09] Aplicativo aberto.");
    EXPECT_EQ(log_entry_text(scheduler::make_local(2024, 3, 5, 0, 0, 0), "x"), "[00:00:00] x");
    // Trimming drops 100 lines once the log holds 300 or more.
    EXPECT_EQ(log_lines_to_trim(299), 0);
    EXPECT_EQ(log_lines_to_trim(300), 100);
    EXPECT_EQ(log_lines_to_trim(301), 100);
}

// Trimming a burst at once must drop as many lines as trimming after each entry. 12 lines plus 288
// one-line entries reach 300 once and drop 100. 1012 lines added one by one drop 100 eight times
// and leave 212, while a single 450-line entry crosses 300 just once.
TEST(ActivityLog, TrimOfABurstEqualsTrimmingAfterEachEntry) {
    const struct {
        int before;
        std::vector<int> entries;
        int dropped;
    } cases[] = {
        {12, std::vector<int>(287, 1), 0},    // up to 299
        {12, std::vector<int>(288, 1), 100},  // the 300th line
        {298, {2}, 100},                      // a two-line entry crossing 300
        {12, std::vector<int>(1000, 1), 800}, // 1012 lines appended one by one end at 212
        {0, {450}, 100},                      // one huge entry: trimmed once
    };
    for (const auto& c : cases) EXPECT_EQ(log_lines_to_trim(c.before, c.entries), c.dropped) << c.before;
    // An entry counts its newlines plus one, so empty text is still one line.
    EXPECT_EQ(log_entry_line_count("a\nb"), 2);
    EXPECT_EQ(log_entry_line_count(""), 1);
}

}  // namespace
}  // namespace tavorel::gui_logic
