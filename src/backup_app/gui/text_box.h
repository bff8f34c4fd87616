#pragma once

#include <memory>

#include <QString>

class QDialog;
class QWidget;

namespace tavorel::gui {

// The tallest a text box gets: with its title bar and a task bar it still fits a laptop screen of
// 768 pixels.
inline constexpr int TEXT_BOX_MAX_HEIGHT = 560;

// An information box for a text too long for a message box: the title, the text in a read-only
// view that scrolls, and "OK". As tall as the text needs, but at most TEXT_BOX_MAX_HEIGHT and no
// taller than the screen's free height less a margin; as wide as its longest line, within the
// screen.
std::unique_ptr<QDialog> make_text_box(QWidget* parent, const QString& title, const QString& text);

}  // namespace tavorel::gui
