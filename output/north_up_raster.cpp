#include "output/north_up_raster.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The vertical pass over four source rows for 4 neighbouring pixels:
// v[j] = sum over k of wy[k] * p[k][j], j = 0..11 (R, G, B of the 4 pixels).
// With SSE2 (every x86-64), two rows at a time in 16-bit pairs; the loads
// read 4 bytes past the 12 (the window keeps spare bytes after its last row).
inline void VerticalTaps(const std::uint8_t* const p[4], const std::int32_t* wy, std::int32_t v[12]) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i low[4], high[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[k]));
        low[k] = _mm_unpacklo_epi8(bytes, zero);
        high[k] = _mm_unpackhi_epi8(bytes, zero);
    }
    const __m128i w01 = _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(wy[1]) << 16) |
                                                        (static_cast<std::uint32_t>(wy[0]) & 0xFFFFu)));
    const __m128i w23 = _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(wy[3]) << 16) |
                                                        (static_cast<std::uint32_t>(wy[2]) & 0xFFFFu)));
    const __m128i v0 = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(low[0], low[1]), w01),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(low[2], low[3]), w23));
    const __m128i v1 = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(low[0], low[1]), w01),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(low[2], low[3]), w23));
    const __m128i v2 = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(high[0], high[1]), w01),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(high[2], high[3]), w23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 4), v1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 8), v2);
#else
    for (int j = 0; j < 12; ++j) {
        v[j] = wy[0] * p[0][j] + wy[1] * p[1][j] + wy[2] * p[2][j] + wy[3] * p[3][j];
    }
#endif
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
    // 16 spare bytes: the vertical taps load 16 bytes for the 12 they use.
    window_.resize(static_cast<std::size_t>(capacity_) * sourceStride_ + 16);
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
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, rows, 4),
                      [&](const tbb::blocked_range<std::int32_t>& range) {
        std::vector<double> us(static_cast<std::size_t>(width)), vs(static_cast<std::size_t>(width));
        for (std::int32_t r = range.begin(); r < range.end(); ++r) {
            mapping_.Row(first + r, us.data(), vs.data());
            resampleRow(us.data(), vs.data(), dst + stride * static_cast<std::size_t>(r));
        }
    });
}

// One output row from its source positions. Positions become fixed point
// (1/1024 pixel, rounded) by truncating a value made positive, so no libm
// call and no division runs per pixel; pixels whose 4 x 4 taps all lie
// inside the photograph skip the clamping.
void NorthUpRaster::resampleRow(const double* us, const double* vs, std::uint8_t* out) const {
    const std::int64_t width = grid_.width;
    const std::int32_t sw = decoder_.width(), sh = decoder_.height();
    const double maxU = static_cast<double>(sw) - 0.5, maxV = static_cast<double>(sh) - 0.5;
    const CubicTable& cubic = Cubic();
    constexpr std::int32_t kBias = 4 * kSteps;  // u, v >= -0.5 here: biased, never negative
    constexpr int kShift = 2 * kWeightBits;
    for (std::int64_t x = 0; x < width; ++x, out += 4) {
        const double u = us[x];
        const double v = vs[x];
        if (!(u >= -0.5 && u < maxU && v >= -0.5 && v < maxV)) {
            out[0] = out[1] = out[2] = out[3] = 0;
            continue;
        }
        const std::int32_t pu = static_cast<std::int32_t>(u * kSteps + (kBias + 0.5)) - kBias;
        const std::int32_t pv = static_cast<std::int32_t>(v * kSteps + (kBias + 0.5)) - kBias;
        const std::int32_t iu = pu >> 10;  // floor: arithmetic shift
        const std::int32_t iv = pv >> 10;
        const std::int32_t* wx = cubic.w[static_cast<std::size_t>(pu & (kSteps - 1))].data();
        const std::int32_t* wy = cubic.w[static_cast<std::size_t>(pv & (kSteps - 1))].data();
        std::int32_t sum[3] = {0, 0, 0};
        if (iu >= 1 && iu + 2 < sw && iv >= 1 && iv + 2 < sh) {
            const std::size_t at = static_cast<std::size_t>(iu - 1) * 3;
            const std::uint8_t* const p[4] = {sourceRow(iv - 1) + at, sourceRow(iv) + at,
                                              sourceRow(iv + 1) + at, sourceRow(iv + 2) + at};
            std::int32_t v4[12];
            VerticalTaps(p, wy, v4);
            for (int c = 0; c < 3; ++c) {
                sum[c] = wx[0] * v4[c] + wx[1] * v4[3 + c] + wx[2] * v4[6 + c] + wx[3] * v4[9 + c];
            }
        } else {
            std::size_t cols[4];
            for (int k = 0; k < 4; ++k) {
                cols[k] = static_cast<std::size_t>(std::clamp(iu - 1 + k, 0, sw - 1)) * 3;
            }
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t* p = sourceRow(std::clamp(iv - 1 + k, 0, sh - 1));
                const std::int32_t w = wy[k];
                for (int c = 0; c < 3; ++c) {
                    sum[c] += w * (wx[0] * p[cols[0] + c] + wx[1] * p[cols[1] + c] +
                                   wx[2] * p[cols[2] + c] + wx[3] * p[cols[3] + c]);
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            const std::int32_t value = (sum[c] + (1 << (kShift - 1))) >> kShift;
            out[c] = static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
        }
        out[3] = 255;
    }
}

void NorthUpRaster::finish() {
    decoder_.skipRows(decoder_.height() - decoder_.rowsRead());
    decoder_.finish();
}

}  // namespace ortholay
