/*
 * Checks how the main window turns progress records and CPU/RAM readings into labels and
 * SegmentedBar fills, and the bar's own geometry and colours. Progress goes through
 * _handle_progress and load readings through show_stats or a _tick_stats tick. The two helpers
 * count fill colours so each case can say how many segments are red. The red count is value/100
 * times the segment count, rounded half to even: 25% of 10 gives 2.5, so 2 red.
 */
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "backup_app/gui/segmented_bar.h"
#include "window_fixture.h"

namespace tavorel::test {
namespace {

using core::ProgressInfo;
using gui::SegmentedBar;
using Readouts = WindowTest;

// Adds one per red segment, since the bool comparison converts to 0 or 1.
int red_count(const SegmentedBar& bar) {
    int n = 0;
    for (const QColor& c : bar.fills()) n += c == SegmentedBar::RED;
    return n;
}

bool all_grey(const SegmentedBar& bar) {
    for (const QColor& c : bar.fills())
        if (c != SegmentedBar::GREY) return false;
    return true;
}

TEST_F(Readouts, ProgressRecords) {
    auto& w = make_window();
    // 3661 s is 1 h, 1 min and 1 s, hence 01:01:01; 45.678% of 10 segments is 4.57, so 5 red.
    w._handle_progress({45.678, 1536, 1048576, 3661.0, "", 1, 2});
    EXPECT_EQ(w._lbl_prog->text(), "45.7% • 1.5 KB / 1.0 MB • ETA 01:01:01");
    EXPECT_EQ(w._lbl_status->text(), "Pronto.");  // no file named: unchanged
    EXPECT_EQ(red_count(*w._seg_progress), 5);

    // 120% is clamped to 100 and a missing ETA prints as dashes; the status shows only the file
    // name of the path.
    w._handle_progress({120, 2048, 1024, std::nullopt, "/home/ana/Fotos/2024/praia.jpg", 3, 3});
    EXPECT_EQ(w._progress->value(), 100);
    EXPECT_EQ(red_count(*w._seg_progress), 10);
    EXPECT_TRUE(w._lbl_prog->text().startsWith("100.0% • "));
    EXPECT_TRUE(w._lbl_prog->text().endsWith("ETA --:--:--"));
    EXPECT_EQ(w._lbl_status->text(), "Copiando: praia.jpg");

    // -4% clamps to 0, so no segment is red, yet the segments are not grey because a reading is
    // present.
    w._handle_progress({-4, 0, 0, 1.0, "", 0, 0});
    EXPECT_EQ(w._progress->value(), 0);
    EXPECT_EQ(red_count(*w._seg_progress), 0);
    EXPECT_FALSE(all_grey(*w._seg_progress));
    EXPECT_EQ(w._lbl_status->text(), "Copiando: praia.jpg");
}

TEST_F(Readouts, LoadLabelsRoundHalfToEvenAndBarsUseTheReading) {
    auto& w = make_window();
    const struct {
        std::optional<double> reading;
        const char* label;
        int red;
    } cases[] = {
        {12.5, "12%", 1}, {13.5, "14%", 1}, {14.6, "15%", 1}, {99.6, "100%", 10}, {150.2, "150%", 10},
        {std::nullopt, "--%", 0},
    };
    for (const auto& c : cases) {
        w.show_stats({c.reading, c.reading});
        EXPECT_EQ(w._lbl_cpu_pct->text(), c.label);
        EXPECT_EQ(w._lbl_ram_pct->text(), c.label);
        EXPECT_EQ(red_count(*w._seg_cpu), c.red);
        EXPECT_EQ(all_grey(*w._seg_ram), !c.reading.has_value());
    }
}

TEST_F(Readouts, TickWithoutSystemMetricsLeavesMemoryGreyAndReArms) {
    // A reader pointed at an empty folder has no system metrics: the fallback gives a CPU value
    // of this process's own share and no memory value.
    double now = 100.0;
    // Both roots point at missing folders. Process time is now/4, so from 100 to 101 s it grows
    // from 25 to 25.25 s, a 0.25 s share of 1 s, hence 25%.
    auto& w = make_window({.proc_root = dir / "no-proc", .sys_root = dir / "no-sys", .clock = [&now] { return now; },
                           .process_times = [&now] { return system_stats::ProcessTimes{now / 4, 0}; }});
    now = 101.0;
    w._tick_stats();
    EXPECT_EQ(w._lbl_ram_pct->text(), "--%");
    EXPECT_TRUE(all_grey(*w._seg_ram));
    EXPECT_EQ(w._lbl_cpu_pct->text(), "25%");
    EXPECT_EQ(red_count(*w._seg_cpu), 2);  // 25 → 2.5 → 2
    EXPECT_TRUE(w._stats_timer->isActive());
    EXPECT_EQ(w._stats_timer->interval(), 1000);
}

TEST(SegmentedBarWidget, ValuesGeometryAndBackground) {
    ensure_qt_app();
    // Four segments; the numbers fit a 2-pixel inset and 2-pixel gaps: (100 - 4 - 6) / 4 = 22.5
    // wide, and the next one starts at 2 + 22.5 + 2 = 26.5.
    SegmentedBar bar(nullptr, 4, 100, 10);
    ASSERT_EQ(bar._rects().size(), 4u);
    EXPECT_DOUBLE_EQ(bar._rects()[0].width(), 22.5);
    EXPECT_DOUBLE_EQ(bar._rects()[1].left(), 26.5);
    EXPECT_DOUBLE_EQ(bar._rects()[0].top(), 2.0);
    EXPECT_DOUBLE_EQ(bar._rects()[0].bottom(), 8.0);
    EXPECT_TRUE(all_grey(bar));
    bar.set_value(40);
    EXPECT_EQ(red_count(bar), 2);
    EXPECT_EQ(bar.fills()[2], SegmentedBar::GREEN);
    bar.set_value(std::nullopt);
    EXPECT_TRUE(all_grey(bar));
    EXPECT_TRUE(bar._bg_color().isValid());

    // With ten segments, 5% is 0.5 and 15% is 1.5, and half to even gives 0 and 2.
    SegmentedBar ten(nullptr);
    EXPECT_EQ(ten.size(), QSize(240, 16));
    ten.set_value(5);
    EXPECT_EQ(red_count(ten), 0);
    ten.set_value(15);
    EXPECT_EQ(red_count(ten), 2);
}

}  // namespace
}  // namespace tavorel::test
