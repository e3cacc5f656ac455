// One photograph on the map, as one chip in Qt's 40000 Chips example: its
// footprint's four corners, its state and, once made, its thumbnail, drawn
// with a level of detail: a dot when it is a few pixels on screen, the
// outlined footprint when small, the thumbnail in its footprint when large
// enough to be seen.
#pragma once

#include <QGraphicsItem>
#include <QImage>
#include <QPolygonF>

namespace ortholay {

class FootprintItem : public QGraphicsItem {
public:
    enum { Type = UserType + 21 };
    enum class State { Ticked, Unticked, Failed };

    // `corners`: lower-left, lower-right, upper-right, upper-left of the
    // photograph, in scene coordinates.
    FootprintItem(int index, const QPolygonF& corners);

    int type() const override { return Type; }
    int index() const { return index_; }
    const QPolygonF& corners() const { return corners_; }

    State state() const { return state_; }
    void setTicked(bool ticked);
    // A photograph whose thumbnail or run failed; `why` goes to its tooltip.
    void setFailed(const QString& why);
    bool failed() const { return failed_; }
    void setCurrent(bool current);
    bool isCurrent() const { return current_; }
    // `repaint` false: the caller repaints the view itself (many at once).
    void setThumbnail(const QImage& image, bool repaint = true);
    bool hasThumbnail() const { return !thumbnail_.isNull(); }
    const QImage& thumbnail() const { return thumbnail_; }

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    // The screen size (pixels, longer side) above which the thumbnail is
    // drawn; below it the outline alone, below kDotSize a dot.
    static constexpr double kThumbnailSize = 24;
    static constexpr double kDotSize = 3;

private:
    void updateState();

    int index_;
    QPolygonF corners_;
    QRectF bounds_;
    bool ticked_ = true;
    bool failed_ = false;
    bool current_ = false;
    State state_ = State::Ticked;
    QImage thumbnail_;
};

}  // namespace ortholay
