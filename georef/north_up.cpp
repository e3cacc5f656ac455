/*
 * Resamples a photograph into a north-up latitude and longitude grid in two stages. PlanNorthUp
 * converts the photograph's outline and one central pixel to WGS84 to fix the box and the step
 * sizes. NorthUpMapping then runs a sparse lattice of output pixel centres backwards through the
 * transform and the inverted world file to source positions. Row, Spans and SourceRows only
 * interpolate that lattice and never call the transform. The mapping holds references to the grid,
 * world file and transform it was built from, which must outlive it.
 */
#include "georef/north_up.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

namespace ortholay {

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr long double kRadian = kPi / 180;
// WGS84: semi-major axis and first eccentricity squared.
constexpr long double kSemiMajor = 6378137.0L;
constexpr long double kFlattening = 1 / 298.257223563L;
constexpr long double kE2 = kFlattening * (2 - kFlattening);

bool Finite(const GeoPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Control positions along one axis of n pixels: every spacing, and the last
// pixel (two at least, so that there is always an interval to interpolate in).
std::vector<std::int64_t> ControlPositions(std::int64_t n, std::int64_t spacing) {
    std::vector<std::int64_t> at;
    // The final control point sits at n - 1, so the last pixel is exact; for n = 1 it is clamped
    // to 1, giving {0, 1}, so one interval still exists. n = 300 at spacing 128 gives 0, 128, 256,
    // 299.
    const std::int64_t last = std::max<std::int64_t>(n - 1, 1);
    for (std::int64_t i = 0; i < last; i += spacing) {
        at.push_back(i);
    }
    at.push_back(last);
    return at;
}

// The control interval holding position i, and where in it i lies.
std::size_t Interval(const std::vector<std::int64_t>& at, std::int64_t i) {
    // k is the last control position not above i, clamped to size - 2 so that k + 1 is always
    // valid. With 0, 128, 256, 299: i = 200 gives k = 1; i = 299 gives 3, clamped to 2, where it
    // lies at t = 1.
    const auto upper = std::upper_bound(at.begin(), at.end(), i);
    const std::size_t k = upper == at.begin() ? 0 : static_cast<std::size_t>(upper - at.begin()) - 1;
    return std::min(k, at.size() - 2);
}

}  // namespace

long double MeridianRadius(long double latitude) {
    const long double s = std::sin(latitude * kRadian);
    const long double w = 1 - kE2 * s * s;
    return kSemiMajor * (1 - kE2) / (w * std::sqrt(w));
}

long double PrimeVerticalRadius(long double latitude) {
    const long double s = std::sin(latitude * kRadian);
    return kSemiMajor / std::sqrt(1 - kE2 * s * s);
}

std::optional<NorthUpGrid> PlanNorthUp(const WorldFile& world, WorldFileOrigin origin,
                                       std::int64_t width, std::int64_t height,
                                       const GroundTransform& transform) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    // The outline, every 64 pixels along each edge: its edges are curves in
    // degrees, and between points 64 pixels apart they bow by far less than
    // a micrometre.
    constexpr std::int64_t kOutlineStep = 64;
    long double west = std::numeric_limits<long double>::infinity();
    long double east = -west, south = west, north = -west;
    // A non-finite point sets west to NaN; std::min returns its first argument when compared with
    // NaN, so west stays NaN through every later call and the check below rejects the plan.
    const auto take = [&](std::int64_t column, std::int64_t row) {
        const GeoPoint p = transform.ToWgs84(PixelEdgeToGrid(world, origin, column, row));
        if (!Finite(p)) {
            west = std::numeric_limits<long double>::quiet_NaN();
            return;
        }
        west = std::min(west, p.x);
        east = std::max(east, p.x);
        south = std::min(south, p.y);
        north = std::max(north, p.y);
    };
    // x is clamped to width, so the far corner is always sampled: width 130 gives 0, 64, 128, 130.
    for (std::int64_t x = 0;; x = std::min(x + kOutlineStep, width)) {
        take(x, 0);
        take(x, height);
        if (x == width) {
            break;
        }
    }
    for (std::int64_t y = 0;; y = std::min(y + kOutlineStep, height)) {
        take(0, y);
        take(width, y);
        if (y == height) {
            break;
        }
    }
    if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) ||
        !std::isfinite(north)) {
        return std::nullopt;
    }

    // The ground size of a pixel at the centre, from its two sides converted.
    const std::int64_t cx = width / 2, cy = height / 2;
    const GeoPoint p0 = transform.ToWgs84(PixelEdgeToGrid(world, origin, cx, cy));
    const GeoPoint px = transform.ToWgs84(PixelEdgeToGrid(world, origin, cx + 1, cy));
    const GeoPoint py = transform.ToWgs84(PixelEdgeToGrid(world, origin, cx, cy + 1));
    if (!Finite(p0) || !Finite(px) || !Finite(py)) {
        return std::nullopt;
    }
    // Degree differences become local metres east (scaled by N cos φ) and north (by M); the cross
    // product of the pixel's two sides is then its ground area, rotation and shear included.
    const long double m = MeridianRadius(p0.y);
    const long double nc = PrimeVerticalRadius(p0.y) * std::cos(p0.y * kRadian);
    const long double ex = (px.x - p0.x) * kRadian * nc, nx = (px.y - p0.y) * kRadian * m;
    const long double ey = (py.x - p0.x) * kRadian * nc, ny = (py.y - p0.y) * kRadian * m;
    const long double area = std::fabs(ex * ny - ey * nx);
    if (!(area > 0) || !std::isfinite(area)) {
        return std::nullopt;
    }
    NorthUpGrid grid;
    // The output pixel is square with the same ground area: a 0.25 m source pixel gives resolution
    // 0.25 and steps of 0.25 / M and 0.25 / (N cos φ) radians, turned into degrees.
    grid.resolution = std::sqrt(area);
    grid.latStep = grid.resolution / m / kRadian;
    grid.lonStep = grid.resolution / nc / kRadian;
    grid.west = west;
    grid.north = north;
    const long double columns = std::ceil((east - west) / grid.lonStep);
    const long double rows = std::ceil((north - south) / grid.latStep);
    const long double limit = 2.0L * static_cast<long double>(width + height) + 2;
    if (!(columns <= limit) || !(rows <= limit)) {
        return std::nullopt;
    }
    grid.width = std::max<std::int64_t>(1, static_cast<std::int64_t>(columns));
    grid.height = std::max<std::int64_t>(1, static_cast<std::int64_t>(rows));
    return grid;
}

NorthUpMapping::NorthUpMapping(const NorthUpGrid& grid, const WorldFile& world,
                               WorldFileOrigin origin, const GroundTransform& transform)
    : grid_(grid),
      world_(world),
      origin_(origin),
      transform_(transform),
      xs_(ControlPositions(grid.width, kSpacing)),
      ys_(ControlPositions(grid.height, kSpacing)) {
    // A starting point for transforms that invert by iteration: the grid
    // point under the box's centre.
    const long double cx = static_cast<long double>(grid.width) / 2;
    const long double cy = static_cast<long double>(grid.height) / 2;
    const GeoPoint centre{grid.west + cx * grid.lonStep, grid.north - cy * grid.latStep};
    // The photograph's upper-left corner starts the inverse that finds guess_, and guess_ must
    // exist before the control points below, since Exact starts every inverse from it.
    const auto a = PixelEdgeToGrid(world, origin, 0, 0);
    guess_ = transform.FromWgs84(centre, a);
    const std::size_t columns = xs_.size();
    u_.resize(columns * ys_.size());
    v_.resize(columns * ys_.size());
    // u_ and v_ are sized beforehand and task j writes only control row j, so no two tasks write
    // the same element.
    tbb::parallel_for(std::size_t{0}, ys_.size(), [&](std::size_t j) {
        for (std::size_t i = 0; i < columns; ++i) {
            const auto [u, v] = Exact(static_cast<long double>(xs_[i]), static_cast<long double>(ys_[j]));
            u_[j * columns + i] = u;
            v_[j * columns + i] = v;
        }
    });
}

std::pair<double, double> NorthUpMapping::Exact(long double column, long double row) const {
    const GeoPoint lonLat{grid_.west + (column + 0.5L) * grid_.lonStep,
                          grid_.north - (row + 0.5L) * grid_.latStep};
    const GeoPoint g = transform_.FromWgs84(lonLat, guess_);
    // The world file's affine map inverted, in pixel-centre coordinates:
    // grid = A (u + 0.5 - shift) + B (v + 0.5 - shift) + C, likewise for y.
    const long double shift = origin_ == WorldFileOrigin::Centre ? 0.5L : 0.0L;
    const long double gx = g.x - world_.C, gy = g.y - world_.F;
    const long double det = world_.A * world_.E - world_.B * world_.D;
    const long double p = (world_.E * gx - world_.B * gy) / det;
    const long double q = (world_.A * gy - world_.D * gx) / det;
    // Cramer's rule gives the pixel-edge position p, q; subtracting 0.5 turns an edge into a
    // centre index, and shift undoes that for a Centre origin, whose C and F already lie at a
    // centre. Corner origin, B = D = 0: gx = C + 10.5 A gives p = 10.5, u = 10.
    return {static_cast<double>(p - 0.5L + shift), static_cast<double>(q - 0.5L + shift)};
}

void NorthUpMapping::Spans(std::int64_t row, std::vector<Span>& spans) const {
    const std::size_t k = Interval(ys_, row);
    const double t = static_cast<double>(row - ys_[k]) / static_cast<double>(ys_[k + 1] - ys_[k]);
    const std::size_t columns = xs_.size();
    const double* u0 = &u_[k * columns];
    const double* u1 = &u_[(k + 1) * columns];
    const double* v0 = &v_[k * columns];
    const double* v1 = &v_[(k + 1) * columns];
    spans.resize(columns - 1);
    for (std::size_t i = 0; i + 1 < columns; ++i) {
        const double ua = u0[i] + (u1[i] - u0[i]) * t, ub = u0[i + 1] + (u1[i + 1] - u0[i + 1]) * t;
        const double va = v0[i] + (v1[i] - v0[i]) * t, vb = v0[i + 1] + (v1[i + 1] - v0[i + 1]) * t;
        const double span = static_cast<double>(xs_[i + 1] - xs_[i]);
        Span& s = spans[i];
        s.first = xs_[i];
        // The last span ends at the grid's width, not at its control column width - 1, so the
        // final column is covered while du and dv still come from the control interval. Width 300:
        // the last span covers 256 to 299.
        s.end = i + 2 == columns ? grid_.width : xs_[i + 1];
        s.u = ua;
        s.v = va;
        s.du = (ub - ua) / span;
        s.dv = (vb - va) / span;
    }
}

void NorthUpMapping::Row(std::int64_t row, double* u, double* v) const {
    std::vector<Span> spans;
    Spans(row, spans);
    for (const Span& s : spans) {
        for (std::int64_t x = s.first; x < s.end; ++x) {
            const double d = static_cast<double>(x - s.first);
            u[x] = s.u + s.du * d;
            v[x] = s.v + s.dv * d;
        }
    }
}

std::pair<double, double> NorthUpMapping::SourceRows(std::int64_t row0, std::int64_t row1) const {
    const std::size_t k0 = Interval(ys_, row0);
    // k1 is the control row below output row row1 - 1 (row0 for an empty range). Bilinear
    // interpolation stays within its four control values, so extremes over control rows k0 to k1
    // bound every interpolated v. Rows [0, 64) at spacing 128 scan control rows 0 and 128.
    const std::size_t k1 = Interval(ys_, std::max(row0, row1 - 1)) + 1;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t j = k0; j <= k1; ++j) {
        for (std::size_t i = 0; i < xs_.size(); ++i) {
            lo = std::min(lo, v_[j * xs_.size() + i]);
            hi = std::max(hi, v_[j * xs_.size() + i]);
        }
    }
    return {std::floor(lo), std::ceil(hi)};
}

}  // namespace ortholay
