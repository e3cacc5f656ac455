// Where a rectangle of pixels lies: its four corners in the world file's grid
// and, converted one by one, on the ground in WGS84 degrees. This is what the
// document writers of the kml family are handed; how a grid point becomes
// longitude and latitude (the built-in TM2 series, or a coordinate library)
// hides behind GroundTransform.
#pragma once

#include <cstdint>
#include <optional>

#include "georef/world_file.h"

namespace ortholay {

// A point: grid x and y (easting, northing) in the grid's units, or
// longitude (x) and latitude (y) in degrees, as the context says.
struct GeoPoint {
    long double x = 0;
    long double y = 0;
};

inline bool operator==(const GeoPoint& a, const GeoPoint& b) { return a.x == b.x && a.y == b.y; }

// The corners of an image in the order of gx:LatLonQuad: lower-left,
// lower-right, upper-right, upper-left of the image as it is seen.
struct GroundQuad {
    GeoPoint lowerLeft;
    GeoPoint lowerRight;
    GeoPoint upperRight;
    GeoPoint upperLeft;
};

// Which point of the upper-left pixel the world file's C and F name: its
// centre (the ESRI and GDAL convention) or its outer corner.
enum class WorldFileOrigin { Centre, Corner };

// The grid position of the pixel-edge point (column, row): column and row
// count pixel edges, so (0, 0) is the outer corner of the upper-left pixel
// and (width, height) that of the lower-right one.
GeoPoint PixelEdgeToGrid(const WorldFile& world, WorldFileOrigin origin, std::int64_t column,
                         std::int64_t row);

// The grid corners of the pixel rectangle columns x0 to x1 - 1, rows y0 to
// y1 - 1. Neighbouring rectangles share corners bit for bit, since a corner
// depends only on its own pixel-edge position.
GroundQuad PixelRectGridQuad(const WorldFile& world, WorldFileOrigin origin, std::int64_t x0,
                             std::int64_t y0, std::int64_t x1, std::int64_t y1);

// From a source grid to WGS84 longitude and latitude in degrees. Created
// once per run and source grid; ToWgs84 may be called from several threads
// at once. Throws an ortholay::Error when a point cannot be converted.
class GroundTransform {
public:
    virtual ~GroundTransform() = default;
    virtual GeoPoint ToWgs84(GeoPoint grid) const = 0;
    // The inverse: WGS84 degrees back to the grid. This default solves
    // ToWgs84(grid) = lonLat by Newton's method from `guess` (a grid point
    // near the answer), to well below a micrometre; a transform with an
    // inverse of its own (PROJ's) overrides it.
    virtual GeoPoint FromWgs84(GeoPoint lonLat, GeoPoint guess) const;
};

// Each corner converted on its own.
GroundQuad ToWgs84(const GroundTransform& transform, const GroundQuad& grid);

// The grid point that `transform` takes to `wgs84` (longitude, latitude in
// degrees): the same transformation run backwards by Newton's method from
// `start`, a grid point near the answer (a photograph's corner), so that a
// position read back and converted again lands where it was to well under a
// millimetre. Nothing when it does not settle or the transformation refuses
// a point on the way (far outside the grid's area).
std::optional<GeoPoint> GridFromWgs84(const GroundTransform& transform, GeoPoint wgs84,
                                      GeoPoint start);

}  // namespace ortholay
