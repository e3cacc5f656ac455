#include "georef/ground_quad.h"

#include <cmath>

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

GeoPoint GroundTransform::FromWgs84(GeoPoint lonLat, GeoPoint guess) const {
    // The Jacobian by differences over a metre: the grids are smooth on that
    // scale, and a few steps bring the residual to the last digits.
    constexpr long double kStep = 1.0L;
    GeoPoint grid = guess;
    for (int i = 0; i < 8; ++i) {
        const GeoPoint at = ToWgs84(grid);
        const GeoPoint dx = ToWgs84({grid.x + kStep, grid.y});
        const GeoPoint dy = ToWgs84({grid.x, grid.y + kStep});
        const long double a = (dx.x - at.x) / kStep, b = (dy.x - at.x) / kStep;
        const long double c = (dx.y - at.y) / kStep, d = (dy.y - at.y) / kStep;
        const long double det = a * d - b * c;
        if (det == 0 || !std::isfinite(det)) {
            break;
        }
        const long double rx = lonLat.x - at.x, ry = lonLat.y - at.y;
        const long double sx = (d * rx - b * ry) / det, sy = (a * ry - c * rx) / det;
        grid.x += sx;
        grid.y += sy;
        if (std::fabs(sx) < 1e-9L && std::fabs(sy) < 1e-9L) {
            break;
        }
    }
    return grid;
}

GroundQuad ToWgs84(const GroundTransform& transform, const GroundQuad& grid) {
    return {transform.ToWgs84(grid.lowerLeft), transform.ToWgs84(grid.lowerRight),
            transform.ToWgs84(grid.upperRight), transform.ToWgs84(grid.upperLeft)};
}

}  // namespace ortholay
