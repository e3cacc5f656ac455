// The map's view: pan by dragging or with the arrow keys, zoom with the
// wheel or + and - (Home shows every photograph), a graticule in degrees
// and a scale bar drawn over the scene. A click that is not a drag names
// the photograph under it; so does the pointer as it moves.
#pragma once

#include <QGraphicsView>
#include <QPoint>
#include <QRectF>

namespace ortholay {

class FootprintItem;

class MapView : public QGraphicsView {
    Q_OBJECT

public:
    explicit MapView(QGraphicsScene* scene, QWidget* parent = nullptr);

    // Shows `sceneRect` whole (with a margin), as Home does.
    void setHome(const QRectF& sceneRect);
    void goHome();
    // Zooms by `factor` about the centre of the view.
    void zoomBy(double factor);
    // Metres on the ground per screen pixel at the centre of the view.
    double metresPerPixel() const;
    // The topmost photograph at a point of the viewport, or null.
    FootprintItem* footprintAt(QPoint viewportPos) const;
    // The graticule's step in degrees at the present zoom.
    double graticuleStep() const;

signals:
    void footprintClicked(int index);
    // -1 when the pointer is over no photograph.
    void footprintHovered(int index);
    void pointerMoved(QPointF scenePos);
    void pointerLeft();
    // The view moved or zoomed: its centre in scene coordinates.
    void viewChanged(QPointF centre);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    void drawGraticule(QPainter* painter);
    void drawScaleBar(QPainter* painter);
    void zoomAt(double factor, QPoint viewportPos);

    QRectF home_;
    QPoint pressPos_;
    QPoint lastPos_;
    bool pressed_ = false;
    bool dragging_ = false;
    int hovered_ = -1;
};

}  // namespace ortholay
