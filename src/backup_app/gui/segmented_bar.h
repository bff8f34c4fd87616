#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QRectF>
#include <QWidget>

namespace tavorel::gui {

// A bar of segments that shows a percentage: used segments red, free ones green, all grey when
// there is no value. Fixed size; screen readers read it as a value from 0 to 100.
class SegmentedBar : public QWidget {
    Q_OBJECT

public:
    explicit SegmentedBar(QWidget* parent, int segments = 10, int width = 240, int height = 16);

    // Recolours every segment; absent turns them all grey.
    void set_value(std::optional<double> percent);

    // The background colour of plain frames in the current style, looked up once at creation.
    QColor _bg_color() const { return bg_color_; }

    std::optional<double> value() const { return value_; }
    const std::vector<QRectF>& _rects() const { return rects_; }
    const std::vector<QColor>& fills() const { return fills_; }
    int _segments() const { return segments_; }

    static const QColor GREY, RED, GREEN;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QColor lookup_bg_color();

    int segments_;
    QColor bg_color_;
    std::vector<QRectF> rects_;
    std::vector<QColor> fills_;
    std::optional<double> value_;
};

}  // namespace tavorel::gui
