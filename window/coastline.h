// The land of the world for orientation on the map: Natural Earth's 1:50m
// land polygons (public domain), from npm's world-atlas, converted to GeoJSON
// by the build (window/CMakeLists.txt) and compiled into the program as the
// resource :/map/land.geojson.
#pragma once

#include <QList>
#include <QPainterPath>

namespace ortholay {

// Every polygon of the land, in the map's scene coordinates. Empty when the
// program was built without the data.
QList<QPainterPath> LoadCoastline();

}  // namespace ortholay
