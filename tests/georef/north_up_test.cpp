// The north-up grid and the mapping into it, with PROJ's TWD97 TM2 zone 121:
// the steps keep the photograph's ground resolution, the box holds the
// photograph, and the interpolated mapping stays within 0.1 mm of the exact
// one everywhere.
#include "georef/north_up.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "georef/crs.h"

#include "test_support.h"

namespace ortholay {
namespace {

constexpr long double kRadian = 3.141592653589793238462643383279502884L / 180;

struct GridCase {
    const char* what;
    WorldFile world;
    std::int64_t width;
    std::int64_t height;
};

using testing::World;

// The reference photograph (6000 x 4000 at 0.25 m, 90 km and 0 km from the
// central meridian) and one turned by 30 degrees.
const GridCase kCases[] = {
    {"E 160 km", World(0.25L, 0, 0, -0.25L, 160000, 2700000), 6000, 4000},
    {"E 250 km", World(0.25L, 0, 0, -0.25L, 250000, 2650000), 6000, 4000},
    {"turned 30 degrees", World(0.5L * 0.8660254037844386L, 0.5L * 0.5L, 0.5L * 0.5L,
                                -0.5L * 0.8660254037844386L, 200000, 2750000),
     3000, 2000},
};

TEST(NorthUpGrid, KeepsTheResolutionHoldsThePhotographAndMapsWithin0p1Millimetre) {
    const SourceGrid source = CreateSourceGrid("EPSG:3826");
    for (const GridCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto grid = PlanNorthUp(c.world, WorldFileOrigin::Centre, c.width, c.height,
                                      *source.transform);
        ASSERT_TRUE(grid.has_value());
        const long double res = std::sqrt(std::fabs(c.world.A * c.world.E - c.world.B * c.world.D));
        // Ground resolution: the grid's, divided by TM2's scale there (0.9999
        // on the central meridian, a little more away from it).
        EXPECT_NEAR(grid->resolution / res, 1.0L, 1e-3L);
        const long double phi = grid->north - grid->latStep * grid->height / 2;
        EXPECT_NEAR(grid->latStep * kRadian * MeridianRadius(phi), grid->resolution, 1e-4L);
        EXPECT_NEAR(grid->lonStep * kRadian * PrimeVerticalRadius(phi) * std::cos(phi * kRadian),
                    grid->resolution, 1e-4L);
        // Every corner of the photograph inside the box, within a pixel of
        // its edge on each side.
        const GeoPoint corners[] = {
            source.transform->ToWgs84(PixelEdgeToGrid(c.world, WorldFileOrigin::Centre, 0, 0)),
            source.transform->ToWgs84(PixelEdgeToGrid(c.world, WorldFileOrigin::Centre, c.width, 0)),
            source.transform->ToWgs84(PixelEdgeToGrid(c.world, WorldFileOrigin::Centre, 0, c.height)),
            source.transform->ToWgs84(
                PixelEdgeToGrid(c.world, WorldFileOrigin::Centre, c.width, c.height))};
        const GeoPoint northWest = grid->PixelEdge(0, 0);
        const GeoPoint southEast = grid->PixelEdge(grid->width, grid->height);
        long double west = 1e9L, east = -1e9L, south = 1e9L, north = -1e9L;
        for (const GeoPoint& p : corners) {
            EXPECT_GE(p.x, northWest.x);
            EXPECT_LE(p.x, southEast.x);
            EXPECT_GE(p.y, southEast.y);
            EXPECT_LE(p.y, northWest.y);
            west = std::min(west, p.x);
            east = std::max(east, p.x);
            south = std::min(south, p.y);
            north = std::max(north, p.y);
        }
        EXPECT_LT(southEast.x - east, grid->lonStep);
        EXPECT_LE(southEast.y - south, 0);
        EXPECT_GT(southEast.y - south, -grid->latStep);
        // North-west at the outline (its edges bow past the corners by far
        // less than 0.1 mm).
        EXPECT_NEAR(northWest.x, west, 1e-9L);
        EXPECT_NEAR(northWest.y, north, 1e-9L);

        // The mapping: interpolated against exact on a lattice that falls
        // between control points, in metres on the ground.
        const NorthUpMapping mapping(*grid, c.world, WorldFileOrigin::Centre, *source.transform);
        std::vector<double> u(static_cast<std::size_t>(grid->width));
        std::vector<double> v(static_cast<std::size_t>(grid->width));
        double worst = 0;
        for (std::int64_t row = 37; row < grid->height; row += 97) {
            mapping.Row(row, u.data(), v.data());
            for (std::int64_t column = 61; column < grid->width; column += 89) {
                const auto [eu, ev] = mapping.Exact(column, row);
                worst = std::max(worst, std::hypot(eu - u[static_cast<std::size_t>(column)],
                                                   ev - v[static_cast<std::size_t>(column)]));
            }
        }
        EXPECT_LE(worst * static_cast<double>(res), 0.0001);
        // And exact means exact: an output pixel centre taken back into the
        // photograph (pixel k's centre at k, C and F naming pixel 0's centre)
        // and forward again lands on itself.
        const auto [pu, pv] = mapping.Exact(1000, 700);
        const GeoPoint there = source.transform->ToWgs84(
            {c.world.A * pu + c.world.B * pv + c.world.C, c.world.D * pu + c.world.E * pv + c.world.F});
        EXPECT_NEAR(there.x, grid->west + 1000.5L * grid->lonStep, 1e-11L);
        EXPECT_NEAR(there.y, grid->north - 700.5L * grid->latStep, 1e-11L);
    }
}

// A world file that places nothing gives no grid.
TEST(NorthUpGrid, NoGridForAPixelOfNoArea) {
    const SourceGrid source = CreateSourceGrid("EPSG:3826");
    EXPECT_FALSE(PlanNorthUp(World(0.25L, 0.25L, 0.25L, 0.25L, 250000, 2650000),
                             WorldFileOrigin::Centre, 100, 100, *source.transform)
                     .has_value());
    EXPECT_FALSE(PlanNorthUp(World(0.25L, 0, 0, -0.25L, 250000, 2650000), WorldFileOrigin::Centre,
                             0, 100, *source.transform)
                     .has_value());
}

}  // namespace
}  // namespace ortholay
