// A photograph resampled north-up: its own grid of latitude and longitude,
// and where each pixel of that grid comes from in the photograph.
//
// Readers that take only a LatLonBox (GDAL's super-overlay raster reader, web
// globes, web maps) stretch an image over its box. Placed by four corners, a
// photograph is exact only where gx:LatLonQuad is drawn as such; resampled
// into a grid whose rows are parallels and whose columns are meridians, it is
// exact in every reader.
//
// The grid keeps the photograph's ground resolution `res` (metres, the square
// root of a pixel's area on the ground at the photograph's centre): a
// latitude step of res / M and a longitude step of res / (N cos φ), M and N
// the WGS84 radii of curvature in the meridian and the prime vertical at the
// centre's latitude φ. Its box is the smallest one of whole pixels from the
// photograph's north-west that holds the photograph's outline.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "georef/ground_quad.h"
#include "georef/world_file.h"

namespace ortholay {

// The WGS84 ellipsoid's radii of curvature at a latitude in degrees, metres.
long double MeridianRadius(long double latitude);
long double PrimeVerticalRadius(long double latitude);

struct NorthUpGrid {
    long double west = 0;     // degrees, the outer corner of pixel (0, 0)
    long double north = 0;
    long double lonStep = 0;  // degrees per pixel
    long double latStep = 0;
    std::int64_t width = 0;   // pixels
    std::int64_t height = 0;
    long double resolution = 0;  // metres per pixel on the ground

    // The pixel-edge point (column, row) in degrees: (0, 0) is the grid's
    // north-west corner. Computed from the integers alone, so tiles of one
    // grid share their edges bit for bit.
    GeoPoint PixelEdge(std::int64_t column, std::int64_t row) const {
        return {west + static_cast<long double>(column) * lonStep,
                north - static_cast<long double>(row) * latStep};
    }
};

// The north-up grid of a photograph of width x height pixels. Empty when the
// world file cannot place it (a pixel of no area, a conversion that gives no
// finite point, a box more than twice the photograph's width plus height on
// a side, which only a sheared world file gives).
std::optional<NorthUpGrid> PlanNorthUp(const WorldFile& world, WorldFileOrigin origin,
                                       std::int64_t width, std::int64_t height,
                                       const GroundTransform& transform);

// Where each pixel centre of a north-up grid lies in the photograph, in
// photograph pixels (pixel k's centre at k). Exact positions (the grid point
// converted back to the source grid by the transform, then through the world
// file) are computed at control points every kSpacing pixels, and every pixel
// between them is interpolated bilinearly: the error grows with the square of
// the spacing, about 0.03 mm at 256 pixels for a 0.25 m photograph 90 km from
// its central meridian, so 128 keeps it far below 0.1 mm.
class NorthUpMapping {
public:
    static constexpr std::int64_t kSpacing = 128;

    // Computes the control points on the caller's TBB arena. Throws what the
    // transform throws.
    NorthUpMapping(const NorthUpGrid& grid, const WorldFile& world, WorldFileOrigin origin,
                   const GroundTransform& transform);

    // The exact source position of output pixel centre (column, row).
    std::pair<double, double> Exact(long double column, long double row) const;

    // The interpolated source positions of the pixel centres of output row
    // `row`, columns 0 to width - 1, into u (columns) and v (rows).
    void Row(std::int64_t row, double* u, double* v) const;

    // The same as stretches between control columns, for code that steps
    // along them itself: output pixel x of [first, end) lies at
    // (u + du (x - first), v + dv (x - first)).
    struct Span {
        std::int64_t first = 0;
        std::int64_t end = 0;
        double u = 0, v = 0, du = 0, dv = 0;
    };
    void Spans(std::int64_t row, std::vector<Span>& spans) const;

    // The interval of source rows [first, last] that the interpolated
    // positions of output rows [row0, row1) lie in (floor of the smallest,
    // ceiling of the largest).
    std::pair<double, double> SourceRows(std::int64_t row0, std::int64_t row1) const;

private:
    const NorthUpGrid& grid_;
    const WorldFile& world_;
    WorldFileOrigin origin_;
    const GroundTransform& transform_;
    GeoPoint guess_;
    std::vector<std::int64_t> xs_;  // output columns of the control points
    std::vector<std::int64_t> ys_;  // output rows
    std::vector<double> u_;         // [ys_ index * xs_.size() + xs_ index]
    std::vector<double> v_;
};

}  // namespace ortholay
