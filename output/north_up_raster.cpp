#include "output/north_up_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2 is compiled into functions of its own (target attributes) and used
// only when the processor reports it: the build itself stays baseline x86-64.
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORTHOLAY_AVX2 1
#endif

#if defined(__GNUC__)
#define ORTHOLAY_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ORTHOLAY_ALWAYS_INLINE inline
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace ortholay {

namespace {

constexpr int kStepBits = 10;
constexpr int kSteps = 1 << kStepBits;  // sub-pixel positions per pixel
constexpr int kWeightBits = 14;         // each axis' four weights sum to 2^14
// The vertical sums (pixel × 2^14) are taken down to 16 bits, six bits
// below the unit, before the horizontal pass; the result is then the
// pixel × 2^20.
constexpr int kMidShift = 8;
constexpr int kOutShift = 2 * kWeightBits - kMidShift;
// Positions along a row are stepped in 2^-32 pixel: over a span of 128
// pixels the rounding of the step adds up to less than 10^-7 pixel.
constexpr int kPositionBits = 32;
constexpr double kPositionUnit = 4294967296.0;  // 2^kPositionBits

struct alignas(8) Weights {
    std::int16_t w[4];
};

// The four weights of taps at -1, 0, 1, 2 from a position t in [0, 1)
// past tap 0, for every t = i / kSteps.
struct CubicTable {
    std::array<Weights, kSteps> at{};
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
        for (int i = 0; i < kSteps; ++i) {
            const double t = static_cast<double>(i) / kSteps;
            const double d[4] = {t + 1, t, 1 - t, 2 - t};
            Weights& w = at[static_cast<std::size_t>(i)];
            int sum = 0;
            for (int k = 0; k < 4; ++k) {
                w.w[k] = static_cast<std::int16_t>(std::lround(kernel(d[k]) * (1 << kWeightBits)));
                sum += w.w[k];
            }
            // The rounding's remainder goes to the nearer of the middle
            // taps, so that a flat area (and the opaque alpha) comes out
            // exactly as it went in.
            w.w[t < 0.5 ? 1 : 2] = static_cast<std::int16_t>(w.w[t < 0.5 ? 1 : 2] + (1 << kWeightBits) - sum);
        }
    }
};

const CubicTable& Cubic() {
    static const CubicTable table;
    return table;
}

// One output pixel's taps: the four source rows, each at the byte of its
// first tap column, and the weights.
struct Taps {
    const std::uint8_t* row[4];
    const Weights* wx;
    const Weights* wy;
};

// The portable arithmetic, the reference for the vector paths: four
// columns at byte offsets `column` (clamped to the photograph by the
// caller) in each of the four rows.
inline void CubicPixel(const std::uint8_t* const row[4], const std::size_t column[4],
                       const Weights& wx, const Weights& wy, std::uint8_t* out) {
    std::int32_t mid[4][4];
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 4; ++c) {
            const std::size_t at = column[k] + static_cast<std::size_t>(c);
            const std::int32_t sum = wy.w[0] * row[0][at] + wy.w[1] * row[1][at] +
                                     wy.w[2] * row[2][at] + wy.w[3] * row[3][at];
            mid[k][c] = (sum + (1 << (kMidShift - 1))) >> kMidShift;
        }
    }
    for (int c = 0; c < 4; ++c) {
        const std::int32_t sum = wx.w[0] * mid[0][c] + wx.w[1] * mid[1][c] + wx.w[2] * mid[2][c] +
                                 wx.w[3] * mid[3][c];
        const std::int32_t value = (sum + (1 << (kOutShift - 1))) >> kOutShift;
        out[c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
}

inline void CubicPixelPortable(const Taps& t, std::uint8_t* out) {
    const std::size_t column[4] = {0, 4, 8, 12};
    CubicPixel(t.row, column, *t.wx, *t.wy, out);
}

#if defined(__SSE2__)
// The horizontal stage with SSE2: the four taps' middle sums (16 bits,
// four channels each; taps 0 and 1 in `t01`, 2 and 3 in `t23`) paired tap
// 0 with 1 and 2 with 3, against the weights paired the same way
// (w0 w1 w0 w1 ..., w2 w3 w2 w3 ...), into one RGBA pixel.
inline void HorizontalStageSse2(__m128i t01, __m128i t23, __m128i w01, __m128i w23, std::uint8_t* out) {
    const __m128i h01 = _mm_madd_epi16(_mm_unpacklo_epi16(t01, _mm_srli_si128(t01, 8)), w01);
    const __m128i h23 = _mm_madd_epi16(_mm_unpacklo_epi16(t23, _mm_srli_si128(t23, 8)), w23);
    const __m128i sum = _mm_srai_epi32(
        _mm_add_epi32(_mm_add_epi32(h01, h23), _mm_set1_epi32(1 << (kOutShift - 1))), kOutShift);
    const __m128i words = _mm_packs_epi32(sum, sum);
    const std::int32_t pixel = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &pixel, 4);
}

// The same with SSE2: the four rows' 16 bytes (4 pixels RGBX) widened to
// 16 bits, two rows at a time against a pair of weights (pmaddwd), taken
// down to 16 bits, then the four columns two at a time the same way.
inline void CubicPixelSse2(const Taps& t, std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    __m128i low[4], high[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.row[k]));
        low[k] = _mm_unpacklo_epi8(bytes, zero);   // columns 0, 1
        high[k] = _mm_unpackhi_epi8(bytes, zero);  // columns 2, 3
    }
    const __m128i wy = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.wy));
    const __m128i wy01 = _mm_shuffle_epi32(wy, 0x00);
    const __m128i wy23 = _mm_shuffle_epi32(wy, 0x55);
    const __m128i round = _mm_set1_epi32(1 << (kMidShift - 1));
    const auto vertical = [&](__m128i r01, __m128i r23) {
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(r01, wy01), _mm_madd_epi16(r23, wy23));
        return _mm_srai_epi32(_mm_add_epi32(sum, round), kMidShift);
    };
    const __m128i c0 = vertical(_mm_unpacklo_epi16(low[0], low[1]), _mm_unpacklo_epi16(low[2], low[3]));
    const __m128i c1 = vertical(_mm_unpackhi_epi16(low[0], low[1]), _mm_unpackhi_epi16(low[2], low[3]));
    const __m128i c2 = vertical(_mm_unpacklo_epi16(high[0], high[1]), _mm_unpacklo_epi16(high[2], high[3]));
    const __m128i c3 = vertical(_mm_unpackhi_epi16(high[0], high[1]), _mm_unpackhi_epi16(high[2], high[3]));
    const __m128i c01 = _mm_packs_epi32(c0, c1);  // R0 G0 B0 X0 R1 G1 B1 X1
    const __m128i c23 = _mm_packs_epi32(c2, c3);
    const __m128i wx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.wx));
    HorizontalStageSse2(c01, c23, _mm_shuffle_epi32(wx, 0x00), _mm_shuffle_epi32(wx, 0x55), out);
}
#endif

#if defined(ORTHOLAY_AVX2)
// Two output pixels at once, one in each 128-bit lane, as CubicPixelSse2.
// (Helpers rather than lambdas: a lambda does not take its function's
// target attribute.)
__attribute__((target("avx2"))) inline __m256i Both(const void* low, const void* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(low))),
        _mm_loadu_si128(static_cast<const __m128i*>(high)), 1);
}

__attribute__((target("avx2"))) inline __m256i BothWeights(const Weights* low, const Weights* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(low))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(high)), 1);
}

__attribute__((target("avx2"))) inline __m256i Vertical(__m256i r01, __m256i r23, __m256i wy01,
                                                         __m256i wy23) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(r01, wy01), _mm256_madd_epi16(r23, wy23));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (kMidShift - 1))),
                             kMidShift);
}

// Two pixels' horizontal sums (pixel x 2^kOutShift, four channels in
// each lane) rounded, clamped to 0..255 and stored as two RGBA pixels.
__attribute__((target("avx2"))) inline void StorePairAvx2(__m256i sums, std::uint8_t* out) {
    const __m256i value = _mm256_srai_epi32(
        _mm256_add_epi32(sums, _mm256_set1_epi32(1 << (kOutShift - 1))), kOutShift);
    const __m256i words = _mm256_packs_epi32(value, value);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const std::int32_t first = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
    const std::int32_t second = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    std::memcpy(out, &first, 4);
    std::memcpy(out + 4, &second, 4);
}

__attribute__((target("avx2"))) inline void CubicPairAvx2(const Taps& a, const Taps& b,
                                                           std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i low[4], high[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i bytes = Both(a.row[k], b.row[k]);
        low[k] = _mm256_unpacklo_epi8(bytes, zero);
        high[k] = _mm256_unpackhi_epi8(bytes, zero);
    }
    const __m256i wy = BothWeights(a.wy, b.wy);
    const __m256i wy01 = _mm256_shuffle_epi32(wy, 0x00);
    const __m256i wy23 = _mm256_shuffle_epi32(wy, 0x55);
    const __m256i c0 = Vertical(_mm256_unpacklo_epi16(low[0], low[1]),
                                _mm256_unpacklo_epi16(low[2], low[3]), wy01, wy23);
    const __m256i c1 = Vertical(_mm256_unpackhi_epi16(low[0], low[1]),
                                _mm256_unpackhi_epi16(low[2], low[3]), wy01, wy23);
    const __m256i c2 = Vertical(_mm256_unpacklo_epi16(high[0], high[1]),
                                _mm256_unpacklo_epi16(high[2], high[3]), wy01, wy23);
    const __m256i c3 = Vertical(_mm256_unpackhi_epi16(high[0], high[1]),
                                _mm256_unpackhi_epi16(high[2], high[3]), wy01, wy23);
    const __m256i c01 = _mm256_packs_epi32(c0, c1);
    const __m256i c23 = _mm256_packs_epi32(c2, c3);
    const __m256i wx = BothWeights(a.wx, b.wx);
    const __m256i h01 = _mm256_madd_epi16(_mm256_unpacklo_epi16(c01, _mm256_srli_si256(c01, 8)),
                                          _mm256_shuffle_epi32(wx, 0x00));
    const __m256i h23 = _mm256_madd_epi16(_mm256_unpacklo_epi16(c23, _mm256_srli_si256(c23, 8)),
                                          _mm256_shuffle_epi32(wx, 0x55));
    StorePairAvx2(_mm256_add_epi32(h01, h23), out);
}
#endif

// What one output row needs: the source's size, its rows present in the
// window (rows[r - rowsFirst] for r in [rowsFirst, rowsEnd)), and the
// bounds of positions whose pixel centre lies in the photograph.
struct RowContext {
    std::int32_t width;  // source pixels
    std::int32_t height;
    std::int64_t rowsFirst;
    std::int64_t rowsEnd;
    const std::uint8_t* const* rows;
    std::int64_t uEnd;  // positions in 2^-32 pixel: inside when in [-2^31, uEnd)
    std::int64_t vEnd;
};

enum class Place { Outside, Inside, Border };

// Where a position lies, and for a pixel with every tap in the photograph
// (and in the window), its taps.
inline Place Locate(const RowContext& c, const CubicTable& cubic, std::int64_t u, std::int64_t v,
                    Taps& taps, std::int32_t& pu, std::int32_t& pv) {
    constexpr std::int64_t kHalf = std::int64_t{1} << (kPositionBits - 1);
    if (u < -kHalf || u >= c.uEnd || v < -kHalf || v >= c.vEnd) {
        return Place::Outside;
    }
    // To 1/kSteps pixel, rounded (a shift of a signed value floors).
    constexpr int kDrop = kPositionBits - kStepBits;
    pu = static_cast<std::int32_t>((u + (std::int64_t{1} << (kDrop - 1))) >> kDrop);
    pv = static_cast<std::int32_t>((v + (std::int64_t{1} << (kDrop - 1))) >> kDrop);
    const std::int32_t iu = pu >> kStepBits;
    const std::int32_t iv = pv >> kStepBits;
    if (iu < 1 || iu + 2 >= c.width || iv - 1 < c.rowsFirst || iv + 2 >= c.rowsEnd) {
        return Place::Border;
    }
    const std::size_t at = static_cast<std::size_t>(iu - 1) * 4;
    const std::uint8_t* const* rows = c.rows + (iv - 1 - c.rowsFirst);
    taps.row[0] = rows[0] + at;
    taps.row[1] = rows[1] + at;
    taps.row[2] = rows[2] + at;
    taps.row[3] = rows[3] + at;
    taps.wx = &cubic.at[static_cast<std::size_t>(pu & (kSteps - 1))];
    taps.wy = &cubic.at[static_cast<std::size_t>(pv & (kSteps - 1))];
    return Place::Inside;
}

// A pixel along the photograph's border: taps past it repeat the edge.
void BorderPixel(const RowContext& c, const CubicTable& cubic, std::int32_t pu, std::int32_t pv,
                 std::uint8_t* out) {
    const std::int32_t iu = pu >> kStepBits;
    const std::int32_t iv = pv >> kStepBits;
    // Rows are clamped to the photograph and then to the window (which
    // holds every row a band reaches, so the second clamp never bites).
    const std::int64_t first = std::max<std::int64_t>(c.rowsFirst, 0);
    const std::int64_t last = std::min<std::int64_t>(c.rowsEnd, c.height) - 1;
    if (first > last) {
        std::memset(out, 0, 4);
        return;
    }
    const std::uint8_t* row[4];
    std::size_t column[4];
    for (int k = 0; k < 4; ++k) {
        const std::int64_t r = std::clamp<std::int64_t>(std::clamp(iv - 1 + k, 0, c.height - 1), first, last);
        row[k] = c.rows[r - c.rowsFirst];
        column[k] = static_cast<std::size_t>(std::clamp(iu - 1 + k, 0, c.width - 1)) * 4;
    }
    CubicPixel(row, column, cubic.at[static_cast<std::size_t>(pu & (kSteps - 1))],
               cubic.at[static_cast<std::size_t>(pv & (kSteps - 1))], out);
}

// One output row from the mapping's spans into `out` (RGBA). `Single`
// resamples one inside pixel; with `kPairs`, two neighbouring inside
// pixels go to CubicPairAvx2 together.
template <bool kPairs, typename Single>
ORTHOLAY_ALWAYS_INLINE void ResampleRowWith(
    const RowContext& c, const std::vector<NorthUpMapping::Span>& spans, std::uint8_t* out,
    Single single) {
    const CubicTable& cubic = Cubic();
    for (const NorthUpMapping::Span& s : spans) {
        std::int64_t u = std::llround(s.u * kPositionUnit);
        std::int64_t v = std::llround(s.v * kPositionUnit);
        const std::int64_t du = std::llround(s.du * kPositionUnit);
        const std::int64_t dv = std::llround(s.dv * kPositionUnit);
        std::uint8_t* pixel = out + static_cast<std::size_t>(s.first) * 4;
        for (std::int64_t x = s.first; x < s.end;) {
            Taps a;
            std::int32_t pu = 0, pv = 0;
            const Place place = Locate(c, cubic, u, v, a, pu, pv);
            if constexpr (kPairs) {
#if defined(ORTHOLAY_AVX2)
                if (place == Place::Inside && x + 1 < s.end) {
                    Taps b;
                    std::int32_t qu = 0, qv = 0;
                    if (Locate(c, cubic, u + du, v + dv, b, qu, qv) == Place::Inside) {
                        CubicPairAvx2(a, b, pixel);
                        x += 2;
                        u += 2 * du;
                        v += 2 * dv;
                        pixel += 8;
                        continue;
                    }
                }
#endif
            }
            if (place == Place::Inside) {
                single(a, pixel);
            } else if (place == Place::Border) {
                BorderPixel(c, cubic, pu, pv, pixel);
            } else {
                std::memset(pixel, 0, 4);
            }
            ++x;
            u += du;
            v += dv;
            pixel += 4;
        }
    }
}

// ------------------------------------------------------------- two passes
//
// Most photographs lie nearly north-up in their grid: along an output row
// the source row drifts by well under a pixel over a hundred columns (0.37°
// of grid convergence at E 160 km is 0.0065 row a column). There the cubic
// is taken in two passes of four taps each instead of one of sixteen: every
// source column the output row reaches is first interpolated vertically,
// at the row where the output row crosses that column, then every output
// pixel horizontally from those columns. Against the one-pass kernel, which
// takes all four columns at the pixel's own row, a column's row is off by
// its distance from the pixel (under 2) times the row's slope; Keys' cubic
// reproduces quadratics, so the first orders of that cancel in the
// horizontal sum, and what is left stays well under a level. Rows steeper
// than kMaxSlope (a photograph turned in its grid) keep the one pass.
constexpr double kMaxSlope = 1.0 / 16;

// A step's weights as the vector passes take them: the first two taps'
// weights repeated for each of the four channels, then the last two's.
struct alignas(32) PairedWeights {
    std::int16_t w01[8];
    std::int16_t w23[8];
};

struct PairedTable {
    std::array<PairedWeights, kSteps> at{};
    PairedTable() {
        const CubicTable& cubic = Cubic();
        for (std::size_t i = 0; i < at.size(); ++i) {
            for (int c = 0; c < 4; ++c) {
                at[i].w01[2 * c] = cubic.at[i].w[0];
                at[i].w01[2 * c + 1] = cubic.at[i].w[1];
                at[i].w23[2 * c] = cubic.at[i].w[2];
                at[i].w23[2 * c + 1] = cubic.at[i].w[3];
            }
        }
    }
};

const PairedTable& Paired() {
    static const PairedTable table;
    return table;
}

// Positions along a column of the two passes, in 2^-kPositionBits pixel,
// carry this offset so that a shift rounds them to the step, as Locate's.
constexpr std::int64_t kRoundToStep = std::int64_t{1} << (kPositionBits - kStepBits - 1);

// The vertical pass's result for one output row, columns [c0, c1): the four
// channels of each, pixel x 2^(kWeightBits - kMidShift), as the one pass's
// middle sums. One per thread, reused from row to row.
using MiddleRow = std::vector<std::int16_t>;

// A column's step of weights from its rounded position.
inline std::uint32_t StepOf(std::int64_t v) {
    return static_cast<std::uint32_t>(v >> (kPositionBits - kStepBits)) & (kSteps - 1);
}

bool TakesTwoPasses(const std::vector<NorthUpMapping::Span>& spans) {
    for (const NorthUpMapping::Span& s : spans) {
        if (!(s.du >= 0.5) || !(std::fabs(s.dv) <= s.du * kMaxSlope)) {
            return false;
        }
    }
    return !spans.empty();
}

// a / b rounded down and up, b > 0.
inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
inline std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return -FloorDiv(-a, b); }

// The n in [0, count) with low <= a + n d < high, an interval since a + n d
// is monotone in n.
inline std::pair<std::int64_t, std::int64_t> Within(std::int64_t a, std::int64_t d, std::int64_t low,
                                                    std::int64_t high, std::int64_t count) {
    std::int64_t n0 = 0, n1 = count;
    if (d > 0) {
        n0 = CeilDiv(low - a, d);
        n1 = FloorDiv(high - 1 - a, d) + 1;
    } else if (d < 0) {
        n0 = CeilDiv(a - high + 1, -d);
        n1 = FloorDiv(a - low, -d) + 1;
    } else if (a < low || a >= high) {
        n1 = 0;
    }
    n0 = std::clamp<std::int64_t>(n0, 0, count);
    return {n0, std::clamp<std::int64_t>(n1, n0, count)};
}

// The vertical pass of one column, portable: the reference for the vector
// runs (CubicPixel's first stage).
inline void VerticalColumn(const std::uint8_t* const row[4], std::size_t at, const Weights& wy,
                           std::int16_t* mid) {
    for (std::size_t c = 0; c < 4; ++c) {
        const std::int32_t sum = wy.w[0] * row[0][at + c] + wy.w[1] * row[1][at + c] +
                                 wy.w[2] * row[2][at + c] + wy.w[3] * row[3][at + c];
        mid[c] = static_cast<std::int16_t>((sum + (1 << (kMidShift - 1))) >> kMidShift);
    }
}

// The horizontal pass of one pixel, portable (CubicPixel's second stage).
inline void HorizontalPixel(const std::int16_t* const tap[4], const Weights& wx, std::uint8_t* out) {
    for (int c = 0; c < 4; ++c) {
        const std::int32_t sum = wx.w[0] * tap[0][c] + wx.w[1] * tap[1][c] + wx.w[2] * tap[2][c] +
                                 wx.w[3] * tap[3][c];
        const std::int32_t value = (sum + (1 << (kOutShift - 1))) >> kOutShift;
        out[c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
}

// A run of `count` columns from `column` on that share their four source
// rows, the first at (rounded) position v, each next dv further.
void VerticalRunPortable(const std::uint8_t* const row[4], std::int64_t column, std::int64_t count,
                         std::int64_t v, std::int64_t dv, std::int16_t* mid) {
    const CubicTable& cubic = Cubic();
    for (std::int64_t i = 0; i < count; ++i, v += dv) {
        VerticalColumn(row, static_cast<std::size_t>(column + i) * 4, cubic.at[StepOf(v)], mid + 4 * i);
    }
}

void HorizontalPortable(const std::int16_t* taps, std::uint32_t step, std::uint8_t* out) {
    const std::int16_t* const tap[4] = {taps, taps + 4, taps + 8, taps + 12};
    HorizontalPixel(tap, Cubic().at[step], out);
}

#if defined(__SSE2__)
// Two columns at a time: each row's two RGBX pixels interleaved with the
// next row's, widened, and multiplied by pairs of weights (pmaddwd).
void VerticalRunSse2(const std::uint8_t* const row[4], std::int64_t column, std::int64_t count,
                     std::int64_t v, std::int64_t dv, std::int16_t* mid) {
    const PairedTable& paired = Paired();
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << (kMidShift - 1));
    const auto sum = [&](__m128i r01, __m128i r23, const PairedWeights& w) {
        const __m128i products = _mm_add_epi32(
            _mm_madd_epi16(r01, _mm_load_si128(reinterpret_cast<const __m128i*>(w.w01))),
            _mm_madd_epi16(r23, _mm_load_si128(reinterpret_cast<const __m128i*>(w.w23))));
        return _mm_srai_epi32(_mm_add_epi32(products, round), kMidShift);
    };
    std::int64_t i = 0;
    for (; i + 2 <= count; i += 2, v += 2 * dv) {
        const std::size_t at = static_cast<std::size_t>(column + i) * 4;
        const auto load = [&](int k) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[k] + at));
        };
        const __m128i x01 = _mm_unpacklo_epi8(load(0), load(1));
        const __m128i x23 = _mm_unpacklo_epi8(load(2), load(3));
        const __m128i a = sum(_mm_unpacklo_epi8(x01, zero), _mm_unpacklo_epi8(x23, zero), paired.at[StepOf(v)]);
        const __m128i b = sum(_mm_unpackhi_epi8(x01, zero), _mm_unpackhi_epi8(x23, zero), paired.at[StepOf(v + dv)]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + 4 * i), _mm_packs_epi32(a, b));
    }
    VerticalRunPortable(row, column + i, count - i, v, dv, mid + 4 * i);
}

// One pixel's horizontal pass from its four taps' 16 channel values.
inline void HorizontalSse2(const std::int16_t* taps, std::uint32_t step, std::uint8_t* out) {
    const PairedWeights& w = Paired().at[step];
    HorizontalStageSse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 8)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(w.w01)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(w.w23)), out);
}
#endif

#if defined(ORTHOLAY_AVX2)
// One column's rows 0 and 1 (interleaved, low half) and 2 and 3 (high
// half) times its weights: the low lane's sums w0 r0 + w1 r1, the high
// lane's w2 r2 + w3 r3, for each channel.
__attribute__((target("avx2"))) inline __m256i ColumnProducts(__m128i rows, const PairedWeights& w) {
    return _mm256_madd_epi16(_mm256_cvtepu8_epi16(rows),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(&w)));
}

// Four columns at a time: a column's rows 0 and 1 interleaved in the low
// lane and rows 2 and 3 in the high one, against its PairedWeights as they
// lie in memory; the lanes are then added.
__attribute__((target("avx2"))) void VerticalRunAvx2(const std::uint8_t* const row[4], std::int64_t column,
                                                     std::int64_t count, std::int64_t v, std::int64_t dv,
                                                     std::int16_t* mid) {
    const PairedTable& paired = Paired();
    const __m256i round = _mm256_set1_epi32(1 << (kMidShift - 1));
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4, v += 4 * dv) {
        const std::size_t at = static_cast<std::size_t>(column + i) * 4;
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[0] + at));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[1] + at));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[2] + at));
        const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[3] + at));
        const __m128i x01lo = _mm_unpacklo_epi8(r0, r1);  // columns 0, 1
        const __m128i x01hi = _mm_unpackhi_epi8(r0, r1);  // columns 2, 3
        const __m128i x23lo = _mm_unpacklo_epi8(r2, r3);
        const __m128i x23hi = _mm_unpackhi_epi8(r2, r3);
        const __m256i m0 = ColumnProducts(_mm_unpacklo_epi64(x01lo, x23lo), paired.at[StepOf(v)]);
        const __m256i m1 = ColumnProducts(_mm_unpackhi_epi64(x01lo, x23lo), paired.at[StepOf(v + dv)]);
        const __m256i m2 = ColumnProducts(_mm_unpacklo_epi64(x01hi, x23hi), paired.at[StepOf(v + 2 * dv)]);
        const __m256i m3 = ColumnProducts(_mm_unpackhi_epi64(x01hi, x23hi), paired.at[StepOf(v + 3 * dv)]);
        const __m256i s01 = _mm256_add_epi32(_mm256_permute2x128_si256(m0, m1, 0x20),
                                             _mm256_permute2x128_si256(m0, m1, 0x31));
        const __m256i s23 = _mm256_add_epi32(_mm256_permute2x128_si256(m2, m3, 0x20),
                                             _mm256_permute2x128_si256(m2, m3, 0x31));
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(s01, round), kMidShift),
                                                 _mm256_srai_epi32(_mm256_add_epi32(s23, round), kMidShift));
        // packs works within lanes: columns 0, 2 | 1, 3 into 0, 1, 2, 3.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + 4 * i), _mm256_permute4x64_epi64(words, 0xD8));
    }
    VerticalRunSse2(row, column + i, count - i, v, dv, mid + 4 * i);
}

// One pixel's four taps in one load, taps 0 and 1 in the low lane and 2 and
// 3 in the high one, paired as HorizontalSse2 pairs them, times its weights.
__attribute__((target("avx2"))) inline __m256i HorizontalProducts(const std::int16_t* taps,
                                                                   const PairedWeights& w) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps));
    return _mm256_madd_epi16(_mm256_unpacklo_epi16(t, _mm256_srli_si256(t, 8)),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(&w)));
}

// Two pixels' horizontal pass, as HorizontalSse2 twice.
__attribute__((target("avx2"))) inline void HorizontalPairAvx2(const std::int16_t* a, const PairedWeights& wa,
                                                                const std::int16_t* b, const PairedWeights& wb,
                                                                std::uint8_t* out) {
    const __m256i ma = HorizontalProducts(a, wa);
    const __m256i mb = HorizontalProducts(b, wb);
    StorePairAvx2(_mm256_add_epi32(_mm256_permute2x128_si256(ma, mb, 0x20),
                                   _mm256_permute2x128_si256(ma, mb, 0x31)),
                  out);
}
#endif

// One output row in two passes (TakesTwoPasses), into `out` (RGBA). With
// `kPairs`, the pixels of the fast stretch go to `pair` two at a time.
template <bool kPairs, typename VerticalRun, typename Horizontal, typename Pair>
ORTHOLAY_ALWAYS_INLINE void ResampleRowTwoPass(const RowContext& c,
                                               const std::vector<NorthUpMapping::Span>& spans,
                                               std::uint8_t* out, MiddleRow& mid,
                                               VerticalRun verticalRun, Horizontal horizontal,
                                               Pair pair) {
    const CubicTable& cubic = Cubic();
    constexpr int kDrop = kPositionBits - kStepBits;
    constexpr std::int64_t kHalf = std::int64_t{1} << (kPositionBits - 1);
    // The columns the row's taps reach: a pixel's first tap is at most two
    // left of its position, rounding aside, its last three right.
    const NorthUpMapping::Span& last = spans.back();
    const double uLow = spans.front().u;
    const double uHigh = last.u + last.du * static_cast<double>(last.end - 1 - last.first);
    const std::int64_t c0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(uLow)) - 2, 0, c.width);
    const std::int64_t c1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(uHigh)) + 4, c0, c.width);
    mid.resize(static_cast<std::size_t>(c1 - c0) * 4);

    // The vertical pass. Each column is taken at the row where the output
    // row crosses it, along the span whose columns hold it (the first and
    // last spans carry on beyond the row), in runs of columns on the same
    // four rows. Rows past the photograph repeat its edge (and are clamped
    // to the window, which holds every row a band reaches, so that clamp
    // never bites).
    const std::int64_t low = std::max<std::int64_t>(c.rowsFirst, 0);
    const std::int64_t high = std::min<std::int64_t>(c.rowsEnd, c.height);
    std::size_t k = 0;
    for (std::int64_t i = c0; i < c1;) {
        while (k + 1 < spans.size() && spans[k + 1].u <= static_cast<double>(i)) {
            ++k;
        }
        const NorthUpMapping::Span& s = spans[k];
        const std::int64_t until =
            k + 1 < spans.size()
                ? std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(spans[k + 1].u)), i + 1, c1)
                : c1;
        const double slope = s.dv / s.du;
        std::int64_t v = std::llround((s.v + (static_cast<double>(i) - s.u) * slope) * kPositionUnit) + kRoundToStep;
        const std::int64_t dv = std::llround(slope * kPositionUnit);
        while (i < until) {
            const std::int64_t first = (v >> kPositionBits) - 1;
            std::int64_t count = until - i;
            if (dv > 0) {
                count = std::min(count, CeilDiv(((first + 2) << kPositionBits) - v, dv));
            } else if (dv < 0) {
                count = std::min(count, FloorDiv(v - ((first + 1) << kPositionBits), -dv) + 1);
            }
            std::int16_t* out16 = &mid[static_cast<std::size_t>(i - c0) * 4];
            if (first >= low && first + 4 <= high) {
                const std::uint8_t* const* rows = c.rows + (first - c.rowsFirst);
                const std::uint8_t* const row[4] = {rows[0], rows[1], rows[2], rows[3]};
                verticalRun(row, i, count, v, dv, out16);
            } else if (low >= high) {
                std::fill(out16, out16 + 4 * count, std::int16_t{0});
            } else {
                const std::uint8_t* row[4];
                for (int t = 0; t < 4; ++t) {
                    const std::int64_t r =
                        std::clamp<std::int64_t>(std::clamp<std::int64_t>(first + t, 0, c.height - 1), low, high - 1);
                    row[t] = c.rows[r - c.rowsFirst];
                }
                VerticalRunPortable(row, i, count, v, dv, out16);
            }
            i += count;
            v += count * dv;
        }
    }

    // The horizontal pass. Pixels whose centre lies outside the photograph
    // are the transparent collar; columns past its sides repeat the edge.
    // Along a span, the pixels inside whose taps all lie in [c0, c1) are one
    // stretch (positions are linear), taken without a test per pixel.
    const auto general = [&](std::int64_t u, std::int64_t v, std::uint8_t* pixel) {
        if (u < -kHalf || u >= c.uEnd || v < -kHalf || v >= c.vEnd || c1 == c0) {
            std::memset(pixel, 0, 4);
            return;
        }
        const auto pu = static_cast<std::int32_t>((u + kRoundToStep) >> kDrop);
        const std::int64_t firstTap = (pu >> kStepBits) - 1;
        const std::int16_t* tap[4];
        for (int t = 0; t < 4; ++t) {
            const std::int64_t column =
                std::clamp<std::int64_t>(std::clamp<std::int64_t>(firstTap + t, 0, c.width - 1), c0, c1 - 1);
            tap[t] = &mid[static_cast<std::size_t>(column - c0) * 4];
        }
        HorizontalPixel(tap, cubic.at[static_cast<std::uint32_t>(pu & (kSteps - 1))], pixel);
    };
    for (const NorthUpMapping::Span& s : spans) {
        const std::int64_t u0 = std::llround(s.u * kPositionUnit);
        const std::int64_t v0 = std::llround(s.v * kPositionUnit);
        const std::int64_t du = std::llround(s.du * kPositionUnit);
        const std::int64_t dv = std::llround(s.dv * kPositionUnit);
        const std::int64_t count = s.end - s.first;
        // Inside, and the first tap (the rounded position's column, less
        // one) at c0 or more and at c1 - 4 or less.
        const auto [a0, a1] = Within(u0, du, std::max(-kHalf, ((c0 + 1) << kPositionBits) - kRoundToStep),
                                     std::min(c.uEnd, ((c1 - 2) << kPositionBits) - kRoundToStep), count);
        const auto [b0, b1] = Within(v0, dv, -kHalf, c.vEnd, count);
        const std::int64_t n0 = std::max(a0, b0);
        const std::int64_t n1 = std::max(n0, std::min(a1, b1));
        std::uint8_t* pixel = out + static_cast<std::size_t>(s.first) * 4;
        for (std::int64_t n = 0; n < n0; ++n) {
            general(u0 + n * du, v0 + n * dv, pixel + 4 * n);
        }
        std::int64_t n = n0;
        std::int64_t u = u0 + n0 * du + kRoundToStep;
        const auto taps = [&](std::int64_t position) {
            return mid.data() + ((position >> kPositionBits) - 1 - c0) * 4;
        };
        if constexpr (kPairs) {
            const PairedTable& paired = Paired();
            for (; n + 2 <= n1; n += 2, u += 2 * du) {
                pair(taps(u), paired.at[StepOf(u)], taps(u + du), paired.at[StepOf(u + du)], pixel + 4 * n);
            }
        }
        for (; n < n1; ++n, u += du) {
            horizontal(taps(u), StepOf(u), pixel + 4 * n);
        }
        for (n = n1; n < count; ++n) {
            general(u0 + n * du, v0 + n * dv, pixel + 4 * n);
        }
    }
}

inline void NoPair(const std::int16_t*, const PairedWeights&, const std::int16_t*, const PairedWeights&,
                   std::uint8_t*) {}

void ResampleRowPortable(const RowContext& c, const std::vector<NorthUpMapping::Span>& spans,
                         std::uint8_t* out, MiddleRow& work) {
    if (TakesTwoPasses(spans)) {
        ResampleRowTwoPass<false>(c, spans, out, work, VerticalRunPortable, HorizontalPortable, NoPair);
        return;
    }
    ResampleRowWith<false>(c, spans, out,
                           [](const Taps& t, std::uint8_t* pixel) { CubicPixelPortable(t, pixel); });
}

#if defined(__SSE2__)
void ResampleRowSse2(const RowContext& c, const std::vector<NorthUpMapping::Span>& spans,
                     std::uint8_t* out, MiddleRow& work) {
    if (TakesTwoPasses(spans)) {
        ResampleRowTwoPass<false>(c, spans, out, work, VerticalRunSse2, HorizontalSse2, NoPair);
        return;
    }
    ResampleRowWith<false>(c, spans, out,
                           [](const Taps& t, std::uint8_t* pixel) { CubicPixelSse2(t, pixel); });
}
#endif

#if defined(ORTHOLAY_AVX2)
__attribute__((target("avx2"))) void ResampleRowAvx2(
    const RowContext& c, const std::vector<NorthUpMapping::Span>& spans, std::uint8_t* out,
    MiddleRow& work) {
    if (TakesTwoPasses(spans)) {
        ResampleRowTwoPass<true>(c, spans, out, work, VerticalRunAvx2, HorizontalSse2, HorizontalPairAvx2);
        return;
    }
    ResampleRowWith<true>(c, spans, out,
                          [](const Taps& t, std::uint8_t* pixel) { CubicPixelSse2(t, pixel); });
}
#endif

}  // namespace

bool NorthUpRaster::Supports(Kernel kernel) {
    switch (kernel) {
        case Kernel::Best:
        case Kernel::Portable:
            return true;
        case Kernel::Sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case Kernel::Avx2:
#if defined(ORTHOLAY_AVX2)
            return __builtin_cpu_supports("avx2") != 0;
#else
            return false;
#endif
    }
    return false;
}

NorthUpRaster::NorthUpRaster(const std::uint8_t* jpeg, std::size_t size, JpegDecodeOptions options,
                             const NorthUpGrid& grid, const NorthUpMapping& mapping,
                             std::int32_t bandRows, Kernel kernel)
    : decoder_(jpeg, size, [&] {
          JpegDecodeOptions rgbx = options;
          rgbx.rgbx = true;
          return rgbx;
      }()),
      grid_(grid),
      mapping_(mapping),
      bandRows_(std::max(bandRows, 1)),
      kernel_(kernel),
      sourceStride_(static_cast<std::size_t>(decoder_.width()) * 4) {
    if (kernel_ == Kernel::Best) {
        kernel_ = Supports(Kernel::Avx2) ? Kernel::Avx2 : Supports(Kernel::Sse2) ? Kernel::Sse2 : Kernel::Portable;
    } else if (!Supports(kernel_)) {
        kernel_ = Kernel::Portable;
    }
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
    // The window's rows in order, so that a pixel finds its four rows
    // without a division.
    const std::int64_t held = std::min(decoded_, capacity_);
    rows_.resize(static_cast<std::size_t>(std::max<std::int64_t>(held, 1)));
    for (std::int64_t r = decoded_ - held; r < decoded_; ++r) {
        rows_[static_cast<std::size_t>(r - (decoded_ - held))] =
            window_.data() + static_cast<std::size_t>(r % capacity_) * sourceStride_;
    }
    if (held == 0) {
        rows_[0] = window_.data();
    }
    const RowContext context{decoder_.width(),
                             decoder_.height(),
                             decoded_ - held,
                             decoded_,
                             rows_.data(),
                             (std::int64_t{decoder_.width()} << kPositionBits) - (std::int64_t{1} << (kPositionBits - 1)),
                             (std::int64_t{decoder_.height()} << kPositionBits) - (std::int64_t{1} << (kPositionBits - 1))};
    auto row = ResampleRowPortable;
#if defined(__SSE2__)
    if (kernel_ == Kernel::Sse2) {
        row = ResampleRowSse2;
    }
#endif
#if defined(ORTHOLAY_AVX2)
    if (kernel_ == Kernel::Avx2) {
        row = ResampleRowAvx2;
    }
#endif
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, rows, 4),
                      [&](const tbb::blocked_range<std::int32_t>& range) {
        std::vector<NorthUpMapping::Span> spans;
        MiddleRow work;
        for (std::int32_t r = range.begin(); r < range.end(); ++r) {
            mapping_.Spans(first + r, spans);
            row(context, spans, dst + stride * static_cast<std::size_t>(r), work);
        }
    });
}

void NorthUpRaster::finish() {
    decoder_.skipRows(decoder_.height() - decoder_.rowsRead());
    decoder_.finish();
}

}  // namespace ortholay
