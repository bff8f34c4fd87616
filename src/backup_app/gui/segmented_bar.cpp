/*
 * Draws a fixed-size bar of coloured segments for a percentage and lets assistive technology read
 * it as a progress bar. The constructor computes each segment's rectangle once and, the first time
 * a bar is built, registers a factory that wraps every SegmentedBar in AccessibleSegmentedBar.
 * set_value turns the percentage into a red count through segments_used, stores one colour per
 * rectangle in fills_, and asks for a repaint. paintEvent only replays rects_ and fills_. The
 * accessible wrapper reads value() on every query, so it never holds state of its own.
 */
#include "backup_app/gui/segmented_bar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFrame>
#include <QPainter>

#include "backup_app/gui_logic/formatting.h"
#include "backup_app/gui_logic/segments.h"

namespace tavorel::gui {

const QColor SegmentedBar::GREY{"#cccccc"};
const QColor SegmentedBar::RED{"#cc0000"};
const QColor SegmentedBar::GREEN{"#22aa22"};

namespace {

// Lets screen readers and UI automation read the bar like a progress bar.
class AccessibleSegmentedBar : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleSegmentedBar(SegmentedBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        // Handing out the value interface lets a screen reader ask for the current, minimum and
        // maximum values below, not just the text.
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            const auto v = bar()->value();
            // With no value the readout is an empty string rather than a formatted number.
            return v ? QString::fromStdString(gui_logic::readout_text(v)) : QString();
        }
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override {
        const auto v = bar()->value();
        // An absent value gives an empty QVariant, matching the all-grey bar.
        return v ? QVariant(gui_logic::clamp_percent(*v)) : QVariant();
    }
    // Assistive tools cannot set the bar; writes are dropped.
    void setCurrentValue(const QVariant&) override {}  // read-only
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }

private:
    // widget() is the SegmentedBar passed to the constructor, so this cast matches what the
    // factory handed in.
    SegmentedBar* bar() const { return static_cast<SegmentedBar*>(widget()); }
};

QAccessibleInterface* accessible_factory(const QString& class_name, QObject* object) {
    // The match is on the meta-object class name, namespace included; returning nullptr for
    // anything else lets Qt try its other factories.
    if (class_name == QLatin1String("tavorel::gui::SegmentedBar") && object && object->isWidgetType())
        return new AccessibleSegmentedBar(static_cast<SegmentedBar*>(object));
    return nullptr;
}

}  // namespace

SegmentedBar::SegmentedBar(QWidget* parent, int segments, int width, int height)
    : QWidget(parent), segments_(segments), bg_color_(lookup_bg_color()) {
    // A function-local static runs the lambda once per process, so building many bars installs the
    // factory only once.
    static const bool factory_installed = [] {
        QAccessible::installFactory(accessible_factory);
        return true;
    }();
    (void)factory_installed;
    setFixedSize(width, height);
    setFocusPolicy(Qt::NoFocus);
    // The rectangles depend only on segments, width and height, and the size is fixed above, so
    // they are computed once here and never again.
    for (const auto& r : gui_logic::segment_rects(segments, width, height))
        rects_.emplace_back(QPointF(r.x0, r.y0), QPointF(r.x1, r.y1));
    // Every segment starts grey, the same as set_value with no value.
    fills_.assign(rects_.size(), GREY);
}

QColor SegmentedBar::lookup_bg_color() {
    try {
        // Falls back to white when the palette lookup throws or yields an invalid colour.
        const QColor c = QApplication::palette("QFrame").color(QPalette::Window);
        if (c.isValid()) return c;
    } catch (...) {
    }
    return QColor(Qt::white);
}

void SegmentedBar::set_value(std::optional<double> percent) {
    const std::optional<double> before = value_;
    value_ = percent;
    if (!percent) {
        fills_.assign(rects_.size(), GREY);
    } else {
        // Segments below `used` are red, the rest green; with 10 segments and used = 3, indices 0
        // to 2 turn red and 3 to 9 green.
        const int used = gui_logic::segments_used(*percent, segments_);
        for (int i = 0; i < static_cast<int>(fills_.size()); ++i)
            fills_[static_cast<std::size_t>(i)] = i < used ? RED : GREEN;
    }
    update();
    // The accessibility event goes out only when the value really changed and a client is
    // listening, so repeated calls with the same value stay silent.
    if (before != value_ && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, value_ ? QVariant(gui_logic::clamp_percent(*value_)) : QVariant());
        QAccessible::updateAccessibility(&event);
    }
}

void SegmentedBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The frame colour is painted first so the gaps between rectangles show it; NoPen leaves the
    // rectangles without an outline.
    painter.fillRect(rect(), bg_color_);
    painter.setPen(Qt::NoPen);
    for (std::size_t i = 0; i < rects_.size(); ++i) painter.fillRect(rects_[i], fills_[i]);
}

}  // namespace tavorel::gui
