/*
 * Lays out the rectangles of the segmented bar and counts how many of them a percentage fills.
 */
#include "backup_app/gui_logic/segments.h"

#include "backup_app/gui_logic/formatting.h"
#include "backup_app/job/number_text.h"

namespace tavorel::gui_logic {

std::vector<SegmentRect> segment_rects(int segments, int width, int height) {
    std::vector<SegmentRect> rects;
    if (segments <= 0) return rects;
    // SEGMENT_PAD is a double, so the width keeps its fraction: 10 segments in 200 pixels give
    // (200 − 11 × 2) / 10 = 17.8 each.
    const double sw = (width - (segments + 1) * SEGMENT_PAD) / segments;
    for (int i = 0; i < segments; ++i) {
        const double x0 = SEGMENT_PAD + i * (sw + SEGMENT_PAD);
        rects.push_back({x0, SEGMENT_PAD, x0 + sw, height - SEGMENT_PAD});
    }
    return rects;
}

int segments_used(double percent, int segments) {
    if (segments <= 0) return 0;
    const double p = clamp_percent(percent);
    // With 10 segments, 45% gives 45 / 10 = 4.5, which goes to the even 4, while 55% gives 5.5,
    // which goes to 6.
    const long long used = job::round_half_even(p / (100.0 / segments));
    return static_cast<int>(used < 0 ? 0 : (used > segments ? segments : used));
}

}  // namespace tavorel::gui_logic
