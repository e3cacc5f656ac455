/*
 * A pannable, zoomable QGraphicsView over the Mercator scene. Panning always goes through the
 * hidden scroll bars, whether by dragging or by the arrow keys. Zooming scales the view's
 * transform within limits measured in ground metres per pixel at the view's centre. A left press
 * becomes a click (footprintClicked) or a drag depending on how far the pointer travels before
 * release. The graticule and scale bar are painted last, in viewport pixels. viewChanged reports
 * the new centre after each home, zoom, resize or scroll.
 */
#include "window/map_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

#include "window/footprint_item.h"
#include "window/map_projection.h"

namespace ortholay {

namespace {

const QColor kSea(0xdd, 0xea, 0xf3);
const QColor kGraticule(0x40, 0x60, 0x80, 90);
const QColor kLabel(0x30, 0x40, 0x50);

// The whole Mercator world, so that any place can be panned to.
const double kWorld = map::kEarthRadius * M_PI;

// Zoom limits: the world in a few hundred pixels to a few centimetres a pixel.
constexpr double kMinMetresPerPixel = 0.02;
// At the other limit, 200 km a pixel puts the whole Mercator width, about 40,000 km at the
// equator, in some 200 pixels.
constexpr double kMaxMetresPerPixel = 200000;

// Graticule steps in degrees, from 10° to one second.
const double kSteps[] = {10, 5, 2, 1, 30 / 60.0, 15 / 60.0, 10 / 60.0, 5 / 60.0, 2 / 60.0, 1 / 60.0,
                         30 / 3600.0, 15 / 3600.0, 10 / 3600.0, 5 / 3600.0, 2 / 3600.0, 1 / 3600.0};

// 121°30′ or 25°02′30″, as the step needs.
QString DegreesText(double value, double step, QChar positive, QChar negative) {
    const QChar hemisphere = value < 0 ? negative : positive;
    // Rounding to whole seconds before splitting lets 59.9996″ carry into the minutes. For
    // example, 121.5 is 437400 seconds, which splits into 121°, 30′ and 0″.
    const long long seconds = std::llround(std::fabs(value) * 3600);
    const long long d = seconds / 3600;
    const long long m = seconds / 60 % 60;
    const long long s = seconds % 60;
    QString text = QString::number(d) + QChar(0x00B0);
    // The epsilon keeps a step of exactly 1° from showing minutes, and one of exactly 1/60° from
    // showing seconds. With step 30/3600, 25.041667 reads 25°02′30″N.
    if (step < 1 - 1e-9) {
        text += QString::asprintf("%02lld", m) + QChar(0x2032);
    }
    if (step < 1 / 60.0 - 1e-9) {
        text += QString::asprintf("%02lld", s) + QChar(0x2033);
    }
    return text + hemisphere;
}

}  // namespace

MapView::MapView(QGraphicsScene* scene, QWidget* parent) : QGraphicsView(scene, parent) {
    // ToScene puts longitude ±180 at ±kWorld, and kMaxLatitude gives nearly the same y, so this
    // square holds all of the map.
    setSceneRect(-kWorld, -kWorld, 2 * kWorld, 2 * kWorld);
    // The bars stay hidden but still exist: panning sets their values.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRenderHint(QPainter::Antialiasing, true);
    // The graticule and the scale bar stand over the whole view: every
    // change repaints it whole. The scene's index keeps that cheap.
    setViewportUpdateMode(FullViewportUpdate);
    setTransformationAnchor(AnchorUnderMouse);
    setDragMode(NoDrag);
    setMouseTracking(true);
    // The view takes the keys; its viewport is no stop of its own. The
    // viewport's focus proxy is the view, which a policy set on the
    // viewport reaches too: the view's own comes last.
    viewport()->setFocusPolicy(Qt::NoFocus);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    // Start on Taiwan until there are photographs to show.
    setHome(QRectF(map::ToScene(119.3, 25.4), map::ToScene(122.1, 21.8)));
}

void MapView::setHome(const QRectF& sceneRect) {
    // Normalising makes the corners' order irrelevant; the constructor passes north-west then
    // south-east.
    home_ = sceneRect.normalized();
    goHome();
}

void MapView::goHome() {
    // A zero-width or zero-height home, such as a single point, leaves the view where it is.
    if (home_.isEmpty()) {
        return;
    }
    // The margin is 5% of the longer side plus 10 scene metres. A home 2000 m wide gets 110 m on
    // each side.
    const double margin = std::max(home_.width(), home_.height()) * 0.05 + 10;
    fitInView(home_.adjusted(-margin, -margin, margin, margin), Qt::KeepAspectRatio);
    emit viewChanged(mapToScene(viewport()->rect().center()));
}

double MapView::metresPerPixel() const {
    const QPointF centre = mapToScene(viewport()->rect().center());
    // m11 is pixels per scene unit. The transform only scales, so this one entry is enough, and
    // the max keeps a zero from dividing.
    const double sceneUnitsPerPixel = 1.0 / std::max(1e-12, transform().m11());
    // Mercator stretches scene metres by 1/cos(latitude). At 60° and m11 = 1, this gives 0.5
    // ground metres per pixel.
    return sceneUnitsPerPixel * map::GroundScale(map::ToLonLat(centre).y());
}

void MapView::zoomBy(double factor) {
    zoomAt(factor, viewport()->rect().center());
}

void MapView::zoomAt(double factor, QPoint viewportPos) {
    const double now = metresPerPixel();
    const double next = now / factor;
    // A step that would cross a limit is refused whole, not clamped. At 0.024 m/px, zooming in by
    // 1.25 would give 0.0192, so nothing happens. The limit follows the centre's latitude, so the
    // same scale can pass at one place and not at another.
    if ((factor > 1 && next < kMinMetresPerPixel) || (factor < 1 && next > kMaxMetresPerPixel)) {
        return;
    }
    // The scene point under viewportPos is measured before and after scaling, and the view is
    // recentred by the difference. That point then stays under viewportPos, to the pixel, whatever
    // anchor scale() used.
    const QPointF before = mapToScene(viewportPos);
    scale(factor, factor);
    const QPointF after = mapToScene(viewportPos);
    const QPointF shift = after - before;
    centerOn(mapToScene(viewport()->rect().center()) - shift);
    emit viewChanged(mapToScene(viewport()->rect().center()));
}

FootprintItem* MapView::footprintAt(QPoint viewportPos) const {
    // items() lists the items topmost first, so the first FootprintItem found is the topmost one.
    // Items of other types are passed over.
    for (QGraphicsItem* item : items(viewportPos)) {
        if (item->type() == FootprintItem::Type) {
            return static_cast<FootprintItem*>(item);
        }
    }
    return nullptr;
}

void MapView::wheelEvent(QWheelEvent* event) {
    // A wheel notch is 120 units and zooms by 1.25. Finer wheels give fractions, so 60 units zooms
    // by about 1.118.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0) {
        zoomAt(std::pow(1.25, steps), event->position().toPoint());
    }
    // The event is accepted even when it has no vertical part, and the base class never sees it,
    // so the wheel never scrolls the view.
    event->accept();
}

void MapView::keyPressEvent(QKeyEvent* event) {
    const QRect r = viewport()->rect();
    // Arrow keys pan by a fifth of the viewport through the scroll bars, which also brings
    // scrollContentsBy and viewChanged.
    const auto pan = [&](int dx, int dy) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + dx);
        verticalScrollBar()->setValue(verticalScrollBar()->value() + dy);
    };
    switch (event->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            zoomBy(1.5);
            break;
        case Qt::Key_Minus:
            zoomBy(1 / 1.5);
            break;
        case Qt::Key_Left:
            pan(-r.width() / 5, 0);
            break;
        case Qt::Key_Right:
            pan(r.width() / 5, 0);
            break;
        case Qt::Key_Up:
            pan(0, -r.height() / 5);
            break;
        case Qt::Key_Down:
            pan(0, r.height() / 5);
            break;
        case Qt::Key_Home:
            goHome();
            break;
        default:
            QGraphicsView::keyPressEvent(event);
            return;
    }
    event->accept();
}

void MapView::mousePressEvent(QMouseEvent* event) {
    // The base class never gets a left press, so scene items cannot grab it. The press is only
    // recorded and may still become a click or a drag.
    if (event->button() != Qt::LeftButton) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    dragging_ = false;
    pressPos_ = lastPos_ = event->position().toPoint();
    event->accept();
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (pressed_) {
        // Until the pointer travels startDragDistance (counted as the Manhattan distance), the
        // press can still be a click.
        if (!dragging_ && (pos - pressPos_).manhattanLength() >= QApplication::startDragDistance()) {
            dragging_ = true;
            viewport()->setCursor(Qt::ClosedHandCursor);
        }
        if (dragging_) {
            const QPoint delta = pos - lastPos_;
            // The bars move against the pointer's motion so the map follows the hand. The step is
            // measured from the previous move, not from the press.
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
            verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        }
        lastPos_ = pos;
    }
    FootprintItem* item = footprintAt(pos);
    const int hovered = item != nullptr ? item->index() : -1;
    // footprintHovered fires only when the index changes. pointerMoved fires on every move, drags
    // included.
    if (hovered != hovered_) {
        hovered_ = hovered;
        emit footprintHovered(hovered);
    }
    emit pointerMoved(mapToScene(pos));
    QGraphicsView::mouseMoveEvent(event);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
    // A release with no matching press recorded here, for example after a press on another widget,
    // goes to the base class.
    if (event->button() != Qt::LeftButton || !pressed_) {
        QGraphicsView::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    if (dragging_) {
        dragging_ = false;
        viewport()->unsetCursor();
    } else if (FootprintItem* item = footprintAt(event->position().toPoint())) {
        emit footprintClicked(item->index());
    }
    event->accept();
}

void MapView::leaveEvent(QEvent* event) {
    // Leaving the view clears the hover and tells listeners the pointer is gone, so the status
    // line can blank both texts.
    if (hovered_ != -1) {
        hovered_ = -1;
        emit footprintHovered(-1);
    }
    emit pointerLeft();
    QGraphicsView::leaveEvent(event);
}

void MapView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    emit viewChanged(mapToScene(viewport()->rect().center()));
}

void MapView::scrollContentsBy(int dx, int dy) {
    QGraphicsView::scrollContentsBy(dx, dy);
    emit viewChanged(mapToScene(viewport()->rect().center()));
}

void MapView::drawBackground(QPainter* painter, const QRectF& rect) {
    painter->fillRect(rect, kSea);
}

void MapView::drawForeground(QPainter* painter, const QRectF&) {
    painter->save();
    // With the transform reset, the drawing below is in viewport pixels. The rect argument is
    // ignored because the whole viewport is repainted each time.
    painter->resetTransform();
    drawGraticule(painter);
    drawScaleBar(painter);
    painter->restore();
}

double MapView::graticuleStep() const {
    const QRect r = viewport()->rect();
    const QPointF west = map::ToLonLat(mapToScene(r.topLeft()));
    const QPointF east = map::ToLonLat(mapToScene(r.topRight()));
    // The span is the longitude across the top edge.
    const double span = std::fabs(east.x() - west.x());
    // About four to ten lines across.
    for (const double step : kSteps) {
        // The first step, from coarse to fine, that gives at least four lines. For a 3° span this
        // is 0.5°, six lines. Spans under four seconds fall through to one second, with fewer
        // lines.
        if (span / step >= 4) {
            return step;
        }
    }
    return kSteps[std::size(kSteps) - 1];
}

void MapView::drawGraticule(QPainter* painter) {
    const QRect r = viewport()->rect();
    const QPointF nw = map::ToLonLat(mapToScene(r.topLeft()));
    const QPointF se = map::ToLonLat(mapToScene(r.bottomRight()));
    const double step = graticuleStep();
    QPen pen(kGraticule, 1);
    painter->setPen(pen);
    QFont font = painter->font();
    font.setPointSizeF(8);
    painter->setFont(font);
    const QFontMetrics metrics(font);
    // This rounds up to the next multiple of the step, with a tolerance so a line lying on the
    // edge is kept. From 121.27 with step 0.25 it gives 121.5.
    const auto firstLine = [step](double from) { return std::ceil(from / step - 1e-9) * step; };
    // Lines are clamped to the valid longitudes and, below, to Mercator's latitude limit.
    // Latitudes run from the bottom edge up.
    for (double lon = firstLine(std::max(-180.0, nw.x())); lon <= std::min(180.0, se.x()); lon += step) {
        const int x = mapFromScene(map::ToScene(lon, 0)).x();
        // The pen is set again on each pass because the label changes it.
        painter->setPen(pen);
        painter->drawLine(x, r.top(), x, r.bottom());
        painter->setPen(kLabel);
        painter->drawText(x + 3, r.top() + metrics.ascent() + 2, DegreesText(lon, step, QLatin1Char('E'), QLatin1Char('W')));
    }
    for (double lat = firstLine(std::max(-map::kMaxLatitude, se.y())); lat <= std::min(map::kMaxLatitude, nw.y());
         lat += step) {
        const int y = mapFromScene(map::ToScene(0, lat)).y();
        painter->setPen(pen);
        painter->drawLine(r.left(), y, r.right(), y);
        painter->setPen(kLabel);
        painter->drawText(r.left() + 3, y - 3, DegreesText(lat, step, QLatin1Char('N'), QLatin1Char('S')));
    }
}

void MapView::drawScaleBar(QPainter* painter) {
    const double metres = metresPerPixel();
    // This test also rejects NaN.
    if (!(metres > 0)) {
        return;
    }
    // The longest of 1, 2 or 5 times a power of ten that fits in 120 pixels.
    const double most = metres * 120;
    // For 3.7 m a pixel, the bar may span 444 m. The power of ten is 100, 500 is too long, so the
    // bar is 200 m and 54 pixels.
    double length = std::pow(10.0, std::floor(std::log10(most)));
    if (length * 5 <= most) {
        length *= 5;
    } else if (length * 2 <= most) {
        length *= 2;
    }
    const int pixels = static_cast<int>(std::lround(length / metres));
    const QString text = length >= 1000 ? QString::number(length / 1000) + QStringLiteral(" km")
                                        : QString::number(length) + QStringLiteral(" m");
    const QRect r = viewport()->rect();
    const int x = r.left() + 12;
    const int y = r.bottom() - 14;
    // Antialiasing is switched off so the lines are crisp. drawForeground's save/restore undoes
    // this afterwards.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->fillRect(QRect(x - 4, y - 18, pixels + 8, 24), QColor(255, 255, 255, 190));
    painter->setPen(QPen(Qt::black, 2));
    painter->drawLine(x, y, x + pixels, y);
    painter->drawLine(x, y - 5, x, y);
    painter->drawLine(x + pixels, y - 5, x + pixels, y);
    painter->drawText(QRect(x, y - 18, pixels, 14), Qt::AlignCenter, text);
}

}  // namespace ortholay
