// The map's plane: spherical Mercator (as web maps draw), in metres, y down
// as a QGraphicsScene has it. Conformal, so a photograph keeps its shape at
// any latitude; longitude and latitude lines stay straight for the
// graticule.
#pragma once

#include <QPointF>

#include <cmath>

namespace ortholay::map {

inline constexpr double kEarthRadius = 6378137.0;
// Mercator runs to infinity at the poles; the map stops where web maps do.
inline constexpr double kMaxLatitude = 85.05112878;

inline QPointF ToScene(double longitude, double latitude) {
    const double lat = std::fmax(-kMaxLatitude, std::fmin(kMaxLatitude, latitude)) * M_PI / 180;
    return {kEarthRadius * longitude * M_PI / 180, -kEarthRadius * std::log(std::tan(M_PI / 4 + lat / 2))};
}

// x longitude, y latitude, degrees.
inline QPointF ToLonLat(QPointF scene) {
    return {scene.x() / kEarthRadius * 180 / M_PI,
            (2 * std::atan(std::exp(-scene.y() / kEarthRadius)) - M_PI / 2) * 180 / M_PI};
}

// Ground metres per scene unit at a latitude.
inline double GroundScale(double latitude) {
    return std::cos(latitude * M_PI / 180);
}

}  // namespace ortholay::map
