#include "georef/ground_quad.h"

namespace ortholay {

GeoPoint PixelEdgeToGrid(const WorldFile& world, WorldFileOrigin origin, std::int64_t column,
                         std::int64_t row) {
    // With C and F at the centre of the upper-left pixel, its outer corner
    // lies half a pixel up and to the left.
    const long double shift = origin == WorldFileOrigin::Centre ? 0.5L : 0.0L;
    const long double c = static_cast<long double>(column) - shift;
    const long double r = static_cast<long double>(row) - shift;
    return {world.A * c + world.B * r + world.C, world.D * c + world.E * r + world.F};
}

GroundQuad PixelRectGridQuad(const WorldFile& world, WorldFileOrigin origin, std::int64_t x0,
                             std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return {PixelEdgeToGrid(world, origin, x0, y1), PixelEdgeToGrid(world, origin, x1, y1),
            PixelEdgeToGrid(world, origin, x1, y0), PixelEdgeToGrid(world, origin, x0, y0)};
}

GroundQuad ToWgs84(const GroundTransform& transform, const GroundQuad& grid) {
    return {transform.ToWgs84(grid.lowerLeft), transform.ToWgs84(grid.lowerRight),
            transform.ToWgs84(grid.upperRight), transform.ToWgs84(grid.upperLeft)};
}

}  // namespace ortholay
