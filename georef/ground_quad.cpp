#include "georef/ground_quad.h"

#include <cmath>

#include "common/error.h"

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

std::optional<GeoPoint> GridFromWgs84(const GroundTransform& transform, GeoPoint wgs84,
                                      GeoPoint start) {
    try {
        GeoPoint grid = start;
        for (int step = 0; step < 30; ++step) {
            const GeoPoint at = transform.ToWgs84(grid);
            const long double dLon = wgs84.x - at.x;
            const long double dLat = wgs84.y - at.y;
            // A micrometre on the ground; the last steps of a transformation
            // computed in double may wander within a few times that.
            const long double miss = std::fmax(std::fabs(dLon), std::fabs(dLat));
            if (miss < 1e-11L || (step >= 8 && miss < 1e-9L)) {
                return grid;
            }
            // The Jacobian by differences, over a step of a millionth of the
            // coordinate (a third of a metre in a TM2 grid).
            const long double hx = std::fmax(std::fabs(grid.x) * 1e-6L, 1e-6L);
            const long double hy = std::fmax(std::fabs(grid.y) * 1e-6L, 1e-6L);
            const GeoPoint ax = transform.ToWgs84({grid.x + hx, grid.y});
            const GeoPoint ay = transform.ToWgs84({grid.x, grid.y + hy});
            const long double j11 = (ax.x - at.x) / hx, j12 = (ay.x - at.x) / hy;
            const long double j21 = (ax.y - at.y) / hx, j22 = (ay.y - at.y) / hy;
            const long double det = j11 * j22 - j12 * j21;
            if (!std::isfinite(det) || det == 0) {
                return std::nullopt;
            }
            grid.x += (j22 * dLon - j12 * dLat) / det;
            grid.y += (j11 * dLat - j21 * dLon) / det;
            if (!std::isfinite(grid.x) || !std::isfinite(grid.y)) {
                return std::nullopt;
            }
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

}  // namespace ortholay
