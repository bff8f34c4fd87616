/*
 * Fits the main window to the screen and centres dialogs, in whole pixels.
 */
#include "backup_app/gui_logic/window_sizing.h"

#include <algorithm>

namespace tavorel::gui_logic {

WindowFit fit_window(PixelSize requested, PixelSize screen) {
    const int max_w = std::max(screen.w - 80, 360);
    const int max_h = std::max(screen.h - 120, 360);
    // The cap wins over the 520 floor: a 600 × 900 request on a 1366 × 768 screen allows 1286 ×
    // 648, so the result is 600 × 648 with a 420 × 420 minimum.
    const int w = std::min(std::max(requested.w, 520), max_w);
    const int h = std::min(std::max(requested.h, 520), max_h);
    return {{w, h}, {std::min(420, w), std::min(420, h)}};
}

PixelPoint center_on_screen(PixelSize dialog, PixelSize screen) {
    // Integer division cuts toward zero, as the placement rule asks.
    return {std::max(0, (screen.w - dialog.w) / 2), std::max(0, (screen.h - dialog.h) / 2)};
}

}  // namespace tavorel::gui_logic
