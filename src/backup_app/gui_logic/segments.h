#pragma once

#include <optional>
#include <vector>

namespace tavorel::gui_logic {

// One segment of a segmented bar, in pixels with fractions.
struct SegmentRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool operator==(const SegmentRect&) const = default;
};

inline constexpr double SEGMENT_PAD = 2.0;

// The segments of a bar of `width` × `height` pixels, left to right: 2 pixels apart and from the
// edges, each of the same fractional width.
std::vector<SegmentRect> segment_rects(int segments, int width, int height);

// How many segments show red for `percent` (brought into 0..100 first): the share of the
// segments taken to the nearest whole number, an exact half to the even neighbour.
int segments_used(double percent, int segments);

}  // namespace tavorel::gui_logic
