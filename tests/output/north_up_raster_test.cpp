// The north-up resampling against cubic convolution in double precision at
// the exact mapping: every pixel within one level, the collar exactly where
// pixel centres fall outside the photograph, and the portable, SSE2 and
// AVX2 paths byte for byte the same.
#include "output/north_up_raster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "common/jpeg_codec.h"
#include "georef/crs.h"
#include "georef/north_up.h"
#include "test_support.h"

namespace ortholay {
namespace {

using testing::World;

// Keys' cubic (a = -0.5).
double Keys(double x) {
    x = std::fabs(x);
    if (x <= 1) {
        return (1.5 * x - 2.5) * x * x + 1;
    }
    if (x < 2) {
        return ((-0.5 * x + 2.5) * x - 4) * x + 2;
    }
    return 0;
}

struct RasterCase {
    const char* what;
    WorldFile world;
};

// Near grid north (the benchmark's kind of photograph), turned a little and
// turned far (resampled in two passes, the first two, or in one), so that
// taps fall at every sub-pixel place and across every border.
const RasterCase kCases[] = {
    {"E 160 km", World(0.25L, 0, 0, -0.25L, 160000.125L, 2700000.125L)},
    // Turned as far as the resampling still takes in two passes.
    {"turned 3 degrees", World(0.25L * 0.9986295347545738L, 0.25L * 0.0523359562429438L,
                               0.25L * 0.0523359562429438L, -0.25L * 0.9986295347545738L, 200000, 2750000)},
    {"turned 30 degrees", World(0.25L * 0.8660254037844386L, 0.25L * 0.5L, 0.25L * 0.5L,
                                -0.25L * 0.8660254037844386L, 200000, 2750000)},
};

TEST(NorthUpRaster, IsCubicConvolutionAtTheExactMappingOnEveryPath) {
    // A photograph of smooth colour waves: slopes of at most about 40
    // levels a pixel, so that positions to 1/1024 pixel move a value by
    // far less than a level.
    constexpr int kWidth = 203, kHeight = 141;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double value = 128 + 100 * std::sin(0.21 * x + 0.13 * y * (c + 1) + c) *
                                               std::cos(0.17 * y - 0.05 * x * c);
                rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::lround(value));
            }
        }
    }
    testing::LibjpegEncoding encoding;
    encoding.quality = 95;
    const std::vector<std::uint8_t> jpeg =
        testing::EncodeWithLibjpeg(rgb.data(), kWidth, kHeight, 3, 2 /* JCS_RGB */, encoding);
    // The source as the run decodes it, three bytes a pixel.
    std::vector<std::uint8_t> source(rgb.size());
    {
        JpegBandDecoder decoder(jpeg.data(), jpeg.size());
        decoder.readRows(source.data(), static_cast<std::size_t>(kWidth) * 3, kHeight);
    }
    const auto sourceAt = [&](long x, long y, int c) {
        x = std::clamp<long>(x, 0, kWidth - 1);
        y = std::clamp<long>(y, 0, kHeight - 1);
        return source[(static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3 +
                      static_cast<std::size_t>(c)];
    };

    const SourceGrid crs = CreateSourceGrid("EPSG:3826");
    for (const RasterCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto grid = PlanNorthUp(c.world, WorldFileOrigin::Centre, kWidth, kHeight, *crs.transform);
        ASSERT_TRUE(grid.has_value());
        const NorthUpMapping mapping(*grid, c.world, WorldFileOrigin::Centre, *crs.transform);
        const std::size_t stride = static_cast<std::size_t>(grid->width) * 4;
        const auto resample = [&](NorthUpRaster::Kernel kernel) {
            std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(grid->height));
            constexpr std::int32_t kBand = 37;  // bands that do not divide the height
            NorthUpRaster raster(jpeg.data(), jpeg.size(), {}, *grid, mapping, kBand, kernel);
            for (std::int64_t row = 0; row < grid->height; row += kBand) {
                const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(kBand, grid->height - row));
                raster.readRows(out.data() + stride * static_cast<std::size_t>(row), stride, rows);
            }
            raster.finish();
            return out;
        };
        const std::vector<std::uint8_t> portable = resample(NorthUpRaster::Kernel::Portable);
        for (const auto kernel : {NorthUpRaster::Kernel::Sse2, NorthUpRaster::Kernel::Avx2}) {
            if (NorthUpRaster::Supports(kernel)) {
                EXPECT_TRUE(resample(kernel) == portable) << static_cast<int>(kernel);
            }
        }

        int worst = 0;
        std::int64_t inside = 0;
        for (std::int64_t row = 0; row < grid->height; ++row) {
            for (std::int64_t column = 0; column < grid->width; ++column) {
                const std::uint8_t* pixel =
                    portable.data() + stride * static_cast<std::size_t>(row) + static_cast<std::size_t>(column) * 4;
                const auto [u, v] = mapping.Exact(column, row);
                const double margin = std::min({u + 0.5, kWidth - 0.5 - u, v + 0.5, kHeight - 0.5 - v});
                if (std::fabs(margin) < 1e-6) {
                    continue;  // on the outline: either side is right
                }
                if (margin < 0) {
                    ASSERT_EQ(pixel[3], 0) << column << " " << row;
                    ASSERT_EQ(pixel[0] | pixel[1] | pixel[2], 0) << column << " " << row;
                    continue;
                }
                ASSERT_EQ(pixel[3], 255) << column << " " << row;
                ++inside;
                const long iu = static_cast<long>(std::floor(u)), iv = static_cast<long>(std::floor(v));
                for (int ch = 0; ch < 3; ++ch) {
                    double value = 0;
                    for (long y = iv - 1; y <= iv + 2; ++y) {
                        for (long x = iu - 1; x <= iu + 2; ++x) {
                            value += Keys(u - static_cast<double>(x)) * Keys(v - static_cast<double>(y)) *
                                     sourceAt(x, y, ch);
                        }
                    }
                    const long expected = std::clamp<long>(std::lround(value), 0, 255);
                    worst = std::max(worst, static_cast<int>(std::labs(expected - pixel[ch])));
                }
            }
        }
        EXPECT_GT(inside, static_cast<std::int64_t>(kWidth) * kHeight * 9 / 10);
        EXPECT_LE(worst, 1);
    }
}

}  // namespace
}  // namespace ortholay
