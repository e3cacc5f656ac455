/*
 * Reads the GeoJSON land data compiled into the program and turns it into painter paths in the
 * map's scene coordinates. Every Polygon feature, and every member polygon of a MultiPolygon,
 * becomes one QPainterPath, with each of its rings as a closed subpath. Features of any other
 * geometry type are skipped. A resource that cannot be opened yields an empty list.
 */
#include "window/coastline.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "window/map_projection.h"

namespace ortholay {

namespace {

// Each position's first two numbers go to map::ToScene in GeoJSON order, longitude then latitude;
// the first position starts the subpath and the rest draw lines to it.
void AddRing(const QJsonArray& ring, QPainterPath& path) {
    for (qsizetype i = 0; i < ring.size(); ++i) {
        const QJsonArray position = ring[i].toArray();
        const QPointF p = map::ToScene(position[0].toDouble(), position[1].toDouble());
        if (i == 0) {
            path.moveTo(p);
        } else {
            path.lineTo(p);
        }
    }
    // The subpath is closed even if the ring does not repeat its first position at the end.
    path.closeSubpath();
}

// A polygon's rings: the outer one and its holes (lakes, inland seas).
QPainterPath PolygonPath(const QJsonArray& rings) {
    QPainterPath path;
    // Odd-even fill leaves a hole unfilled: a point inside both the outer ring and a hole is
    // crossed twice.
    path.setFillRule(Qt::OddEvenFill);
    for (const QJsonValue& ring : rings) {
        AddRing(ring.toArray(), path);
    }
    return path;
}

}  // namespace

QList<QPainterPath> LoadCoastline() {
    QFile file(QStringLiteral(":/map/land.geojson"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Text that does not parse gives a null document, whose object has no "features", so the loop
    // runs zero times and the list comes back empty.
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    QList<QPainterPath> polygons;
    for (const QJsonValue& feature : document.object().value(QStringLiteral("features")).toArray()) {
        const QJsonObject geometry = feature.toObject().value(QStringLiteral("geometry")).toObject();
        const QString type = geometry.value(QStringLiteral("type")).toString();
        const QJsonArray coordinates = geometry.value(QStringLiteral("coordinates")).toArray();
        if (type == QLatin1String("Polygon")) {
            polygons.append(PolygonPath(coordinates));
        } else if (type == QLatin1String("MultiPolygon")) {
            for (const QJsonValue& polygon : coordinates) {
                polygons.append(PolygonPath(polygon.toArray()));
            }
        }
    }
    return polygons;
}

}  // namespace ortholay
