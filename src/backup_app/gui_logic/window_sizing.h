#pragma once

namespace tavorel::gui_logic {

struct PixelSize {
    int w = 0;
    int h = 0;

    bool operator==(const PixelSize&) const = default;
};

struct WindowFit {
    PixelSize size;
    PixelSize minimum;

    bool operator==(const WindowFit&) const = default;
};

// The main window's size for the size its controls request on a screen of the given size: at
// least 520 × 520, at most the screen less 80 × 120 (never below 360), and a minimum size of
// up to 420 × 420.
WindowFit fit_window(PixelSize requested, PixelSize screen);

struct PixelPoint {
    int x = 0;
    int y = 0;

    bool operator==(const PixelPoint&) const = default;
};

// Top-left corner that centres a dialog of `dialog` size on the screen, never off its top or left edge.
PixelPoint center_on_screen(PixelSize dialog, PixelSize screen);

}  // namespace tavorel::gui_logic
