#include "window/footprint_item.h"

#include <QPainter>
#include <QStyleOptionGraphicsItem>

namespace ortholay {

namespace {

const QColor kTickedLine(0x1f, 0x5f, 0xd0);
const QColor kTickedFill(0x1f, 0x5f, 0xd0, 70);
const QColor kUntickedLine(0x70, 0x70, 0x70);
const QColor kUntickedFill(0x90, 0x90, 0x90, 60);
const QColor kFailedLine(0xd0, 0x20, 0x20);
const QColor kCurrentLine(0xff, 0xa0, 0x00);

}  // namespace

FootprintItem::FootprintItem(int index, const QPolygonF& corners)
    : index_(index), corners_(corners), bounds_(corners.boundingRect()) {
    setAcceptHoverEvents(false);
    // Thousands of footprints: the view finds what is on screen through the
    // scene's index, and each draws only what its size on screen shows.
    setFlag(ItemIsSelectable, false);
    setZValue(1);
}

QRectF FootprintItem::boundingRect() const {
    return bounds_;
}

QPainterPath FootprintItem::shape() const {
    QPainterPath path;
    path.addPolygon(corners_);
    path.closeSubpath();
    return path;
}

void FootprintItem::setTicked(bool ticked) {
    ticked_ = ticked;
    updateState();
}

void FootprintItem::setFailed(const QString& why) {
    failed_ = true;
    setToolTip(toolTip().section(QLatin1Char('\n'), 0, 0) + QLatin1Char('\n') + why);
    updateState();
}

void FootprintItem::setCurrent(bool current) {
    current_ = current;
    // The current photograph stands above its neighbours.
    setZValue(current ? 2 : 1);
    update();
}

void FootprintItem::setThumbnail(const QImage& image, bool repaint) {
    thumbnail_ = image;
    if (repaint) {
        update();
    }
}

void FootprintItem::updateState() {
    state_ = failed_ ? State::Failed : ticked_ ? State::Ticked : State::Unticked;
    update();
}

void FootprintItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
    const qreal lod = option->levelOfDetailFromTransform(painter->worldTransform());
    const qreal onScreen = std::max(bounds_.width(), bounds_.height()) * lod;
    const QColor line = state_ == State::Failed     ? kFailedLine
                        : state_ == State::Unticked ? kUntickedLine
                                                    : kTickedLine;
    if (onScreen < kDotSize) {
        // A dot of a fixed size, so that a county seen whole still shows
        // every photograph.
        const QPointF centre = bounds_.center();
        const qreal r = 1.5 / lod;
        painter->fillRect(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r),
                          current_ ? kCurrentLine : line);
        return;
    }
    const bool drawThumbnail = onScreen >= kThumbnailSize && !thumbnail_.isNull();
    if (drawThumbnail) {
        // The thumbnail's rectangle onto the footprint's four corners
        // (upper-left of the image at the footprint's upper-left).
        const QPolygonF imageRect({QPointF(0, thumbnail_.height()), QPointF(thumbnail_.width(), thumbnail_.height()),
                                   QPointF(thumbnail_.width(), 0), QPointF(0, 0)});
        QTransform toFootprint;
        if (QTransform::quadToQuad(imageRect, corners_, toFootprint)) {
            painter->save();
            painter->setRenderHint(QPainter::SmoothPixmapTransform, onScreen < 4 * thumbnail_.width());
            if (state_ == State::Unticked) {
                painter->setOpacity(0.35);
            }
            painter->setTransform(toFootprint, true);
            painter->drawImage(QPointF(0, 0), thumbnail_);
            painter->restore();
        }
    }
    // The outline and its fill in screen pixels: a hatch pattern would
    // otherwise grow with the zoom.
    const QPolygonF onDevice = painter->worldTransform().map(corners_);
    painter->save();
    painter->resetTransform();
    QPen pen(current_ ? kCurrentLine : line, current_ ? 3 : (state_ == State::Ticked ? 1.5 : 1));
    if (state_ == State::Unticked) {
        pen.setStyle(Qt::DashLine);
    }
    painter->setPen(pen);
    if (state_ == State::Failed) {
        painter->setBrush(QBrush(kFailedLine, Qt::BDiagPattern));
    } else if (!drawThumbnail) {
        painter->setBrush(state_ == State::Ticked ? kTickedFill : kUntickedFill);
    } else {
        painter->setBrush(Qt::NoBrush);
    }
    painter->drawPolygon(onDevice);
    painter->restore();
}

}  // namespace ortholay
