#include "output/north_up_raster.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace ortholay {

namespace {

constexpr int kSteps = 1024;   // sub-pixel positions
constexpr int kWeightBits = 11;  // each axis' weights sum to 2^11

// The four weights of taps at -1, 0, 1, 2 from a position t in [0, 1]
// past tap 0, for every t = i / kSteps, each set summing to 2^11 exactly.
struct CubicTable {
    std::array<std::array<std::int32_t, 4>, kSteps + 1> w{};
    CubicTable() {
        const auto kernel = [](double x) {
            constexpr double a = -0.5;
            x = std::fabs(x);
            if (x <= 1) {
                return ((a + 2) * x - (a + 3)) * x * x + 1;
            }
            if (x < 2) {
                return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
            }
            return 0.0;
        };
        for (int i = 0; i <= kSteps; ++i) {
            const double t = static_cast<double>(i) / kSteps;
            const double d[4] = {t + 1, t, 1 - t, 2 - t};
            int sum = 0;
            for (int k = 0; k < 4; ++k) {
                w[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] =
                    static_cast<std::int32_t>(std::lround(kernel(d[k]) * (1 << kWeightBits)));
                sum += w[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
            }
            // The rounding's remainder goes to the nearer of the middle taps.
            w[static_cast<std::size_t>(i)][t < 0.5 ? 1 : 2] += (1 << kWeightBits) - sum;
        }
    }
};

const CubicTable& Cubic() {
    static const CubicTable table;
    return table;
}

}  // namespace

NorthUpRaster::NorthUpRaster(const std::uint8_t* jpeg, std::size_t size, JpegDecodeOptions options,
                             const NorthUpGrid& grid, const NorthUpMapping& mapping,
                             std::int32_t bandRows)
    : decoder_(jpeg, size, options),
      grid_(grid),
      mapping_(mapping),
      bandRows_(std::max(bandRows, 1)),
      sourceStride_(static_cast<std::size_t>(decoder_.width()) * 3) {
    // Each band reaches the source rows of its positions, two more above
    // and three below for the kernel and the rounding of the interpolation.
    const std::int64_t height = decoder_.height();
    std::vector<std::int64_t> first, end;
    for (std::int64_t row = 0; row < grid.height; row += bandRows_) {
        const auto [lo, hi] = mapping.SourceRows(row, std::min(row + bandRows_, grid.height));
        const double clampedLo = std::clamp(lo - 2, 0.0, static_cast<double>(height - 1));
        const double clampedHi = std::clamp(hi + 3, 1.0, static_cast<double>(height));
        first.push_back(static_cast<std::int64_t>(clampedLo));
        end.push_back(static_cast<std::int64_t>(clampedHi));
    }
    // Rows are decoded in order and kept until no later band reaches them.
    std::int64_t reach = 0;
    decodeTo_.resize(first.size());
    for (std::size_t b = 0; b < first.size(); ++b) {
        reach = std::max(reach, end[b]);
        decodeTo_[b] = reach;
    }
    std::int64_t keep = height;
    for (std::size_t b = first.size(); b-- > 0;) {
        keep = std::min(keep, first[b]);
        capacity_ = std::max(capacity_, decodeTo_[b] - keep);
    }
    window_.resize(static_cast<std::size_t>(capacity_) * sourceStride_);
}

void NorthUpRaster::decodeTo(std::int64_t row) {
    while (decoded_ < row) {
        const std::int64_t slot = decoded_ % capacity_;
        const std::int64_t count = std::min(row - decoded_, capacity_ - slot);
        decoder_.readRows(window_.data() + static_cast<std::size_t>(slot) * sourceStride_,
                          sourceStride_, static_cast<std::int32_t>(count));
        decoded_ += count;
    }
}

void NorthUpRaster::readRows(std::uint8_t* dst, std::size_t stride, std::int32_t rows) {
    if (band_ < decodeTo_.size()) {
        decodeTo(decodeTo_[band_]);
    }
    ++band_;
    const std::int64_t first = nextRow_;
    nextRow_ += rows;
    const std::int64_t width = grid_.width;
    const std::int64_t sw = decoder_.width(), sh = decoder_.height();
    const double maxU = static_cast<double>(sw) - 0.5, maxV = static_cast<double>(sh) - 0.5;
    const CubicTable& cubic = Cubic();
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, rows, 4),
                      [&](const tbb::blocked_range<std::int32_t>& range) {
        std::vector<double> us(static_cast<std::size_t>(width)), vs(static_cast<std::size_t>(width));
        for (std::int32_t r = range.begin(); r < range.end(); ++r) {
            mapping_.Row(first + r, us.data(), vs.data());
            std::uint8_t* out = dst + stride * static_cast<std::size_t>(r);
            for (std::int64_t x = 0; x < width; ++x, out += 4) {
                const double u = us[static_cast<std::size_t>(x)];
                const double v = vs[static_cast<std::size_t>(x)];
                if (!(u >= -0.5 && u < maxU && v >= -0.5 && v < maxV)) {
                    out[0] = out[1] = out[2] = out[3] = 0;
                    continue;
                }
                const double fu = std::floor(u), fv = std::floor(v);
                const auto& wx = cubic.w[static_cast<std::size_t>(std::lround((u - fu) * kSteps))];
                const auto& wy = cubic.w[static_cast<std::size_t>(std::lround((v - fv) * kSteps))];
                const std::int64_t iu = static_cast<std::int64_t>(fu);
                const std::int64_t iv = static_cast<std::int64_t>(fv);
                std::size_t cols[4];
                const std::uint8_t* src[4];
                for (int k = 0; k < 4; ++k) {
                    cols[k] = static_cast<std::size_t>(std::clamp<std::int64_t>(iu - 1 + k, 0, sw - 1)) * 3;
                    src[k] = sourceRow(std::clamp<std::int64_t>(iv - 1 + k, 0, sh - 1));
                }
                for (int c = 0; c < 3; ++c) {
                    std::int32_t sum = 0;
                    for (int k = 0; k < 4; ++k) {
                        const std::uint8_t* p = src[k] + c;
                        const std::int32_t h = wx[0] * p[cols[0]] + wx[1] * p[cols[1]] +
                                               wx[2] * p[cols[2]] + wx[3] * p[cols[3]];
                        sum += wy[static_cast<std::size_t>(k)] * h;
                    }
                    const std::int32_t value = (sum + (1 << (2 * kWeightBits - 1))) >> (2 * kWeightBits);
                    out[c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
                }
                out[3] = 255;
            }
        }
    });
}

void NorthUpRaster::finish() {
    decoder_.skipRows(decoder_.height() - decoder_.rowsRead());
    decoder_.finish();
}

}  // namespace ortholay
