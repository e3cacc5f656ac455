/*
 * Tests how world-file items become affine terms, and how a pixel rectangle becomes four ground
 * corners under a corner or a centre origin. The expected corners follow x = A·col + B·row + C and
 * y = D·col + E·row + F. Rectangles that meet must give identical shared corners.
 */
#include "georef/ground_quad.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "georef/world_file.h"

namespace ortholay {
namespace {

// Items come in the order A, D, B, E, C, F. If either rotation term fails to parse, both D and B
// stay 0 and rotationRead is false, while A and E are still read.
TEST(WorldFileFromItems, ReadsRotationTermsOnlyWhenBothAreNumbers) {
    struct Row {
        const char* name;
        std::vector<std::string> items;
        bool read;
        long double d;
        long double b;
    };
    const std::vector<Row> rows = {
        {"north up", {"0.5", "0", "0", "-0.5", "250000", "2650000"}, true, 0, 0},
        {"rotated", {"0.5", "0.1", "-0.2", "-0.5", "250000", "2650000"}, true, 0.1L, -0.2L},
        {"unreadable term", {"0.5", "x", "0.2", "-0.5", "250000", "2650000"}, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const WorldFile world = WorldFileFromItems(row.items);
        EXPECT_EQ(world.rotationRead, row.read);
        EXPECT_EQ(world.D, row.d);
        EXPECT_EQ(world.B, row.b);
        EXPECT_EQ(world.A, 0.5L);
        EXPECT_EQ(world.E, -0.5L);
    }
}

TEST(PixelRectGridQuad, PlacesCornersByTheAffineTermsAndTheOrigin) {
    struct Row {
        const char* name;
        WorldFile world;
        WorldFileOrigin origin;
        GroundQuad expected;  // of the rectangle columns 0..3, rows 0..1 (4 x 2 pixels)
    };
    // In the rotated case, lowerLeft is column 0, row 2: x = 0.125·2 + 1000 = 1000.25 and y =
    // -0.5·2 + 2000 = 1999.
    WorldFile rotated{0.5L, -0.5L, 1000, 2000};
    rotated.D = 0.25L;
    rotated.B = 0.125L;
    // A centre origin moves every corner back half a pixel. Column -0.5 gives x = 1000 - 0.25 =
    // 999.75, and row -0.5 gives y = 2000 + 0.25 = 2000.25.
    const std::vector<Row> rows = {
        {"corner origin", {0.5L, -0.5L, 1000, 2000}, WorldFileOrigin::Corner,
         {{1000, 1999}, {1002, 1999}, {1002, 2000}, {1000, 2000}}},
        {"centre origin shifts half a pixel", {0.5L, -0.5L, 1000, 2000}, WorldFileOrigin::Centre,
         {{999.75L, 1999.25L}, {1001.75L, 1999.25L}, {1001.75L, 2000.25L}, {999.75L, 2000.25L}}},
        {"rotation terms", rotated, WorldFileOrigin::Corner,
         {{1000.25L, 1999}, {1002.25L, 2000}, {1002, 2001}, {1000, 2000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GroundQuad quad = PixelRectGridQuad(row.world, row.origin, 0, 0, 4, 2);
        EXPECT_EQ(quad.lowerLeft, row.expected.lowerLeft);
        EXPECT_EQ(quad.lowerRight, row.expected.lowerRight);
        EXPECT_EQ(quad.upperRight, row.expected.upperRight);
        EXPECT_EQ(quad.upperLeft, row.expected.upperLeft);
    }
}

// Rectangles meeting at column 800 or row 1600 must produce their shared corner bit for bit, not
// merely within a tolerance. The small nonzero rotation terms make any difference in the
// arithmetic path show.
TEST(PixelRectGridQuad, NeighboursShareTheirCornersBitForBit) {
    WorldFile world{0.1L, -0.3L, 305000.05L, 2771000.15L};
    world.D = 1e-7L;
    world.B = -3e-7L;
    for (const WorldFileOrigin origin : {WorldFileOrigin::Corner, WorldFileOrigin::Centre}) {
        const GroundQuad left = PixelRectGridQuad(world, origin, 0, 800, 800, 1600);
        const GroundQuad right = PixelRectGridQuad(world, origin, 800, 800, 1733, 1600);
        const GroundQuad below = PixelRectGridQuad(world, origin, 0, 1600, 800, 2377);
        EXPECT_EQ(left.upperRight, right.upperLeft);
        EXPECT_EQ(left.lowerRight, right.lowerLeft);
        EXPECT_EQ(left.lowerLeft, below.upperLeft);
        EXPECT_EQ(left.lowerRight, below.upperRight);
    }
}

}  // namespace
}  // namespace ortholay
