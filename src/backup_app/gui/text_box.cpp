/*
 * Builds an information dialog that holds a read-only, unwrapped text view and an OK button, then
 * sizes it from the text: the widest line and the line count in the view's font, plus the frame,
 * margins, scroll bars and button row, all kept within limits taken from the screen's free area.
 * The caller owns the returned dialog and decides whether to show it or run it.
 */
#include "backup_app/gui/text_box.h"

#include <algorithm>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tavorel::gui {

namespace {

constexpr int MIN_WIDTH = 360;
constexpr int MAX_WIDTH = 900;
constexpr int SCREEN_MARGIN = 80;

QSize free_screen_size(const QWidget* parent) {
    // Uses the parent's screen when there is one, and the primary screen otherwise; when there is
    // no screen at all, a fixed 1024×768 is assumed.
    const QScreen* screen =
        parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableSize() : QSize(1024, 768);
}

}  // namespace

std::unique_ptr<QDialog> make_text_box(QWidget* parent, const QString& title, const QString& text) {
    auto box = std::make_unique<QDialog>(parent);
    box->setWindowTitle(title);
    auto* layout = new QVBoxLayout(box.get());
    auto* view = new QPlainTextEdit(box.get());
    view->setReadOnly(true);
    // With no wrapping, the box's width has to come from the longest line.
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setPlainText(text);
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, box.get());
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, box.get(), &QDialog::accept);
    layout->addWidget(buttons);

    // The text's own size, then the view's frame, the scroll bars that may appear and the rest of
    // the box around it.
    const QFontMetrics metrics(view->font());
    const QStringList lines = text.split(QLatin1Char('\n'));
    int text_width = 0;
    for (const QString& line : lines)
        text_width = std::max(text_width, metrics.horizontalAdvance(line));
    // Room for a scroll bar is reserved in both directions, since the view may need either one.
    const int scroll_bar = view->verticalScrollBar()->sizeHint().width();
    const int view_extra =
        2 * view->frameWidth() + 2 * static_cast<int>(view->document()->documentMargin());
    const QMargins margins = layout->contentsMargins();
    const int around_w = margins.left() + margins.right() + view_extra + scroll_bar;
    const int around_h = margins.top() + margins.bottom() + layout->spacing() +
                         buttons->sizeHint().height() + view_extra + scroll_bar;

    const QSize screen = free_screen_size(parent);
    // On a 1366×768 free area, the width limit is min(900, 1286) = 900 and the height limit is
    // min(560, 688) = 560; a free height under 280 pixels still gets 200.
    const int max_w = std::max(MIN_WIDTH, std::min(MAX_WIDTH, screen.width() - SCREEN_MARGIN));
    const int max_h = std::max(200, std::min(TEXT_BOX_MAX_HEIGHT, screen.height() - SCREEN_MARGIN));
    const int w = std::clamp(text_width + around_w, MIN_WIDTH, max_w);
    // Only a cap applies here, with no floor: three lines at 17 pixels give 51 plus the
    // surrounding height.
    const int h =
        std::min(static_cast<int>(lines.size()) * metrics.lineSpacing() + around_h, max_h);
    box->resize(w, h);
    return box;
}

}  // namespace tavorel::gui
