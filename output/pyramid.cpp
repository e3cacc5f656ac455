// The pyramid is built as libvips' dzsave builds its tiles: the photograph
// arrives once, a band of rows at a time; a band that holds a line of tiles
// has that line encoded (all threads) while its rows are averaged 2 x 2 into
// the band of the level above, and that band, once it holds a line of its
// own, does the same in turn. Every level keeps one band; the full
// resolution keeps two, so that the next band decodes while this one is
// encoded.

#include "output/pyramid.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "common/error.h"
#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "common/thread_arena.h"
#include "output/north_up_raster.h"
#include "output/png_image.h"

namespace ortholay {

PyramidPlan PlanPyramid(std::int64_t width, std::int64_t height, std::int32_t tileSize) {
    if (tileSize < 1) {
        throw DivisionByZeroError();
    }
    PyramidPlan plan;
    plan.width = width;
    plan.height = height;
    plan.tileSize = tileSize;
    if (width <= 0 || height <= 0) {
        return plan;
    }
    const std::int64_t longest = std::max(width, height);
    int levels = 1;
    while (((longest + (std::int64_t{1} << (levels - 1)) - 1) >> (levels - 1)) > tileSize) {
        ++levels;
    }
    for (int z = 0; z < levels; ++z) {
        PyramidLevel level;
        level.shift = levels - 1 - z;
        const std::int64_t scale = std::int64_t{1} << level.shift;
        level.width = (width + scale - 1) >> level.shift;
        level.height = (height + scale - 1) >> level.shift;
        level.columns = static_cast<std::int32_t>((level.width + tileSize - 1) / tileSize);
        level.rows = static_cast<std::int32_t>((level.height + tileSize - 1) / tileSize);
        plan.tileCount += std::int64_t{level.columns} * level.rows;
        plan.levels.push_back(level);
    }
    return plan;
}

PixelRect PyramidTilePixels(const PyramidPlan& plan, int level, std::int32_t column,
                            std::int32_t row) {
    const PyramidLevel& l = plan.levels.at(static_cast<std::size_t>(level));
    const std::int64_t n = plan.tileSize;
    return {column * n, row * n, std::min((column + 1) * n, l.width),
            std::min((row + 1) * n, l.height)};
}

PixelRect PyramidTileArea(const PyramidPlan& plan, int level, std::int32_t column,
                          std::int32_t row) {
    const PixelRect p = PyramidTilePixels(plan, level, column, row);
    const int shift = plan.levels.at(static_cast<std::size_t>(level)).shift;
    return {p.x0 << shift, p.y0 << shift, std::min(p.x1 << shift, plan.width),
            std::min(p.y1 << shift, plan.height)};
}

namespace {

// One row of the level above from two rows of this level (`below` may be
// null: the last row of an odd height). Each output pixel is the rounded
// mean of the 2 x 2, 2 x 1 or 1 x 1 pixels that exist under it.
void AverageRows(const std::uint8_t* a, const std::uint8_t* b, std::int64_t width,
                 std::uint8_t* out) {
    const std::int64_t pairs = width / 2;
    if (b != nullptr) {
        for (std::int64_t i = 0; i < pairs * 3; i += 3) {
            const std::int64_t s = 2 * i;
            for (int c = 0; c < 3; ++c) {
                out[i + c] = static_cast<std::uint8_t>(
                    (a[s + c] + a[s + 3 + c] + b[s + c] + b[s + 3 + c] + 2) >> 2);
            }
        }
        if (width % 2 != 0) {
            const std::int64_t s = 6 * pairs;
            for (int c = 0; c < 3; ++c) {
                out[3 * pairs + c] = static_cast<std::uint8_t>((a[s + c] + b[s + c] + 1) >> 1);
            }
        }
    } else {
        for (std::int64_t i = 0; i < pairs * 3; i += 3) {
            const std::int64_t s = 2 * i;
            for (int c = 0; c < 3; ++c) {
                out[i + c] = static_cast<std::uint8_t>((a[s + c] + a[s + 3 + c] + 1) >> 1);
            }
        }
        if (width % 2 != 0) {
            for (int c = 0; c < 3; ++c) {
                out[3 * pairs + c] = a[6 * pairs + c];
            }
        }
    }
}

// The same for RGBA rows. Opaque pixels average as above; where any of the
// pixels is (partly) transparent, colour is weighted by alpha so that the
// collar's black never darkens the photograph's edge, and alpha is the mean.
inline void MeanRgba(const std::uint8_t* const* p, unsigned n, std::uint8_t* out) {
    unsigned alpha = 0;
    for (unsigned k = 0; k < n; ++k) {
        alpha += p[k][3];
    }
    if (alpha == 255 * n) {
        for (int c = 0; c < 3; ++c) {
            unsigned sum = 0;
            for (unsigned k = 0; k < n; ++k) {
                sum += p[k][c];
            }
            out[c] = static_cast<std::uint8_t>((sum + n / 2) / n);
        }
        out[3] = 255;
        return;
    }
    if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    for (int c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (unsigned k = 0; k < n; ++k) {
            sum += unsigned{p[k][c]} * p[k][3];
        }
        out[c] = static_cast<std::uint8_t>((sum + alpha / 2) / alpha);
    }
    out[3] = static_cast<std::uint8_t>((alpha + n / 2) / n);
}

void AverageRowsRgba(const std::uint8_t* a, const std::uint8_t* b, std::int64_t width,
                     std::uint8_t* out) {
    std::int64_t x = 0;
#if defined(__SSE2__)
    // Four output pixels at a time where all eight pixels under them in
    // both rows are opaque (all but the collar's edge): the plain rounded
    // mean of MeanRgba, alpha included ((4 × 255 + 2) / 4 = 255).
    if (b != nullptr) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i two = _mm_set1_epi16(2);
        for (; x + 8 <= width; x += 8, out += 16) {
            const std::size_t s = static_cast<std::size_t>(x) * 4;
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + s));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + s + 16));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + s));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + s + 16));
            const __m128i all = _mm_and_si128(_mm_and_si128(a0, a1), _mm_and_si128(b0, b1));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1))) & 0x8888) != 0x8888) {
                // The collar's edge: pixel by pixel.
                for (std::size_t k = 0; k < 32; k += 8) {
                    const std::uint8_t* p[4] = {a + s + k, a + s + k + 4, b + s + k, b + s + k + 4};
                    MeanRgba(p, 4, out + k / 2);
                }
                continue;
            }
            // Per pair of neighbours: the four pixels' sums in 16 bits.
            const auto sums = [&](__m128i p, __m128i q) {
                const __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(q, zero));
                const __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(q, zero));
                // low: pixels 0 and 1 of the pair of rows, high: 2 and 3.
                return _mm_unpacklo_epi64(_mm_add_epi16(low, _mm_srli_si128(low, 8)),
                                          _mm_add_epi16(high, _mm_srli_si128(high, 8)));
            };
            const __m128i first = _mm_srli_epi16(_mm_add_epi16(sums(a0, b0), two), 2);
            const __m128i second = _mm_srli_epi16(_mm_add_epi16(sums(a1, b1), two), 2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(first, second));
        }
    }
#endif
    for (; x < width; x += 2, out += 4) {
        const std::size_t s = static_cast<std::size_t>(x) * 4;
        const std::uint8_t* p[4];
        unsigned n = 0;
        p[n++] = a + s;
        if (x + 1 < width) {
            p[n++] = a + s + 4;
        }
        if (b != nullptr) {
            p[n++] = b + s;
            if (x + 1 < width) {
                p[n++] = b + s + 4;
            }
        }
        MeanRgba(p, n, out);
    }
}

// The band of one reduced level, and the row of the level below it that is
// waiting for its pair when a band of the level below ended on an odd row.
struct ReducedBand {
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;  // tileSize rows
    std::int32_t line = 0;             // the line of tiles being filled
    std::int32_t fill = 0;             // rows of it filled
    std::vector<std::uint8_t> carry;   // one row of the level below
    bool hasCarry = false;
};

class PyramidBuilder {
public:
    PyramidBuilder(const PyramidPlan& plan, const PyramidOptions& options, PyramidSink& sink,
                   int channels)
        : plan_(plan), options_(options), sink_(sink), channels_(channels), reduced_(plan.levels.size()) {
        const std::size_t n = static_cast<std::size_t>(plan.tileSize);
        for (int z = 0; z < plan.leafLevel(); ++z) {
            ReducedBand& band = reduced_[static_cast<std::size_t>(z)];
            band.stride = static_cast<std::size_t>(plan.levels[static_cast<std::size_t>(z)].width) *
                          static_cast<std::size_t>(channels);
            band.pixels.resize(band.stride * std::min<std::size_t>(
                n, static_cast<std::size_t>(plan.levels[static_cast<std::size_t>(z)].height)));
            band.carry.resize(
                static_cast<std::size_t>(plan.levels[static_cast<std::size_t>(z) + 1].width) *
                static_cast<std::size_t>(channels));
        }
    }

    int channels() const { return channels_; }

    std::int32_t lineRows(int z, std::int32_t line) const {
        const PyramidLevel& l = plan_.levels[static_cast<std::size_t>(z)];
        return static_cast<std::int32_t>(
            std::min<std::int64_t>(plan_.tileSize, l.height - std::int64_t{line} * plan_.tileSize));
    }

    // A line of tiles of level z is complete in `band`: encode it, and
    // (at the same time) average the band into the level above.
    void lineDone(int z, std::int32_t line, const std::uint8_t* band, std::size_t stride) {
        const std::int32_t rows = lineRows(z, line);
        const bool endsLevel = line == plan_.levels[static_cast<std::size_t>(z)].rows - 1;
        if (z == 0) {
            encodeLine(z, line, band, stride);
            return;
        }
        tbb::parallel_invoke([&] { encodeLine(z, line, band, stride); },
                             [&] { shrinkBand(z, band, stride, rows, endsLevel); });
    }

private:
    void encodeLine(int z, std::int32_t line, const std::uint8_t* band, std::size_t stride) {
        const std::int32_t columns = plan_.levels[static_cast<std::size_t>(z)].columns;
        tbb::parallel_for(std::int32_t{0}, columns, [&](std::int32_t column) {
            ThrowIfCancelled(options_.cancel);
            PyramidTile tile;
            tile.level = z;
            tile.column = column;
            tile.row = line;
            const PixelRect pixels = PyramidTilePixels(plan_, z, column, line);
            tile.area = PyramidTileArea(plan_, z, column, line);
            tile.width = static_cast<std::int32_t>(pixels.x1 - pixels.x0);
            tile.height = static_cast<std::int32_t>(pixels.y1 - pixels.y0);
            if (channels_ == 3) {
                tile.image = EncodeRgbJpeg(band + static_cast<std::size_t>(pixels.x0) * 3, stride,
                                           tile.width, tile.height, options_.quality, false);
            } else {
                encodeRgba(tile, band + static_cast<std::size_t>(pixels.x0) * 4, stride);
            }
            sink_.AddTile(std::move(tile));
        });
        std::lock_guard<std::mutex> lock(progressMutex_);
        done_ += columns;
        if (options_.progress) {
            options_.progress(done_, plan_.tileCount);
        }
    }

    // An RGBA tile: JPEG from its colour when every pixel is opaque, else
    // PNG with its alpha.
    void encodeRgba(PyramidTile& tile, const std::uint8_t* topLeft, std::size_t stride) const {
        const std::size_t w = static_cast<std::size_t>(tile.width);
        bool opaque = true;
        for (std::int32_t y = 0; y < tile.height && opaque; ++y) {
            // The AND of a row's pixels: a loop the compiler vectorises.
            const std::uint8_t* row = topLeft + stride * static_cast<std::size_t>(y);
            std::uint32_t all = ~std::uint32_t{0};
            for (std::size_t x = 0; x < w; ++x) {
                std::uint32_t pixel;
                std::memcpy(&pixel, row + 4 * x, 4);
                all &= pixel;
            }
            std::uint8_t bytes[4];
            std::memcpy(bytes, &all, 4);
            opaque = bytes[3] == 255;
        }
        if (!opaque) {
            tile.image = EncodePng(topLeft, stride, tile.width, tile.height, 4);
            tile.png = true;
            return;
        }
        // Encoded from the RGBA rows where they are: libjpeg skips the
        // fourth byte.
        tile.image = EncodeRgbxJpeg(topLeft, stride, tile.width, tile.height, options_.quality, false);
    }

    void average(const std::uint8_t* a, const std::uint8_t* b, std::int64_t width,
                 std::uint8_t* out) const {
        if (channels_ == 3) {
            AverageRows(a, b, width, out);
        } else {
            AverageRowsRgba(a, b, width, out);
        }
    }

    // Averages `rows` rows of level zBelow into the band of the level above,
    // handing on each line of that level as it fills. `endsLevel`: these are
    // the last rows of level zBelow, so an odd last row stands alone.
    void shrinkBand(int zBelow, const std::uint8_t* band, std::size_t stride, std::int32_t rows,
                    bool endsLevel) {
        const int z = zBelow - 1;
        ReducedBand& up = reduced_[static_cast<std::size_t>(z)];
        const std::int64_t width = plan_.levels[static_cast<std::size_t>(zBelow)].width;
        auto rowAt = [&](std::int32_t i) { return band + stride * static_cast<std::size_t>(i); };
        auto filled = [&] {
            if (up.fill == lineRows(z, up.line)) {
                lineDone(z, up.line, up.pixels.data(), up.stride);
                ++up.line;
                up.fill = 0;
            }
        };
        std::int32_t i = 0;
        if (up.hasCarry && rows > 0) {
            average(up.carry.data(), rowAt(0),
                        width, up.pixels.data() + up.stride * static_cast<std::size_t>(up.fill));
            up.hasCarry = false;
            ++up.fill;
            filled();
            i = 1;
        }
        while (rows - i >= 2) {
            const std::int32_t pairs = std::min(lineRows(z, up.line) - up.fill, (rows - i) / 2);
            const std::int32_t first = i;
            const std::int32_t fill = up.fill;
            tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, pairs, 4),
                              [&](const tbb::blocked_range<std::int32_t>& range) {
                                  for (std::int32_t k = range.begin(); k < range.end(); ++k) {
                                      average(rowAt(first + 2 * k), rowAt(first + 2 * k + 1),
                                                  width,
                                                  up.pixels.data() +
                                                      up.stride * static_cast<std::size_t>(fill + k));
                                  }
                              });
            up.fill += pairs;
            i += 2 * pairs;
            filled();
        }
        if (i < rows) {
            if (endsLevel) {
                average(rowAt(i), nullptr, width,
                            up.pixels.data() + up.stride * static_cast<std::size_t>(up.fill));
                ++up.fill;
                filled();
            } else {
                std::copy(rowAt(i), rowAt(i) + width * channels_, up.carry.begin());
                up.hasCarry = true;
            }
        }
    }

    const PyramidPlan& plan_;
    const PyramidOptions& options_;
    PyramidSink& sink_;
    const int channels_;  // 3: RGB, 4: RGBA
    std::vector<ReducedBand> reduced_;  // one per level above the leaves
    std::mutex progressMutex_;
    std::int64_t done_ = 0;
};

// Fills the leaf bands on this thread (`fill(dst, stride, rows)`: the next
// rows of the full-resolution image), each handed to a task that encodes its
// line and feeds the levels above while the next band is filled.
template <typename Fill>
void RunBuild(Fill&& fill, const PyramidPlan& plan, const PyramidOptions& options,
              PyramidSink& sink, int channels) {
    PyramidBuilder builder(plan, options, sink, channels);
    const int leaf = plan.leafLevel();
    const std::int32_t lines = plan.levels[static_cast<std::size_t>(leaf)].rows;
    const std::size_t stride = static_cast<std::size_t>(plan.width) * static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> bands[2];
    tbb::task_group group;
    bool running = false;
    for (std::int32_t line = 0; line < lines; ++line) {
        std::vector<std::uint8_t>& band = bands[line % 2];
        try {
            ThrowIfCancelled(options.cancel);
            const std::int32_t rows = builder.lineRows(leaf, line);
            band.resize(stride * static_cast<std::size_t>(rows));
            fill(band.data(), stride, rows);
        } catch (...) {
            // The band in flight still reads its buffer: wait for it, and
            // report the decode's failure, which came first in the photograph.
            if (running) {
                group.cancel();
                try {
                    group.wait();
                } catch (...) {
                }
            }
            throw;
        }
        if (running) {
            group.wait();
        }
        const std::uint8_t* pixels = band.data();
        group.run([&builder, leaf, line, pixels, stride] {
            builder.lineDone(leaf, line, pixels, stride);
        });
        running = true;
    }
    group.wait();
}

}  // namespace

PyramidPlan BuildPyramid(const std::uint8_t* jpeg, std::size_t size, const PyramidOptions& options,
                         PyramidSink& sink) {
    try {
        JpegDecodeOptions decodeOptions;
        decodeOptions.strict = options.strict;
        JpegBandDecoder decoder(jpeg, size, decodeOptions);
        const PyramidPlan plan = PlanPyramid(decoder.width(), decoder.height(), options.tileSize);
        if (plan.levels.empty()) {
            decoder.finish();
            return plan;
        }
        const auto build = [&] {
            RunBuild([&](std::uint8_t* dst, std::size_t stride,
                         std::int32_t rows) { decoder.readRows(dst, stride, rows); },
                     plan, options, sink, 3);
            decoder.finish();
        };
        if (options.threads > 0) {
            RunOnThreads(options.threads, build);
        } else {
            build();
        }
        if (options.warnings != nullptr) {
            *options.warnings = decoder.warnings();
        }
        return plan;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
}

PyramidPlan BuildNorthUpPyramid(const std::uint8_t* jpeg, std::size_t size, const NorthUpGrid& grid,
                                const NorthUpMapping& mapping, const PyramidOptions& options,
                                PyramidSink& sink) {
    try {
        const PyramidPlan plan = PlanPyramid(grid.width, grid.height, options.tileSize);
        JpegDecodeOptions decodeOptions;
        decodeOptions.strict = options.strict;
        const auto build = [&] {
            NorthUpRaster raster(jpeg, size, decodeOptions, grid, mapping, options.tileSize);
            if (!plan.levels.empty()) {
                RunBuild([&](std::uint8_t* dst, std::size_t stride,
                             std::int32_t rows) { raster.readRows(dst, stride, rows); },
                         plan, options, sink, 4);
            }
            raster.finish();
            if (options.warnings != nullptr) {
                *options.warnings = raster.warnings();
            }
        };
        if (options.threads > 0) {
            RunOnThreads(options.threads, build);
        } else {
            build();
        }
        return plan;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
}

TileKindSink::TileKindSink(const PyramidPlan& plan, PyramidSink& next)
    : plan_(plan), next_(next), png_(plan.levels.size()) {
    for (std::size_t z = 0; z < plan.levels.size(); ++z) {
        png_[z].assign(static_cast<std::size_t>(plan.levels[z].columns) *
                           static_cast<std::size_t>(plan.levels[z].rows),
                       0);
    }
}

void TileKindSink::AddTile(PyramidTile&& tile) {
    // Each tile owns its byte: tiles on several threads never share one.
    const PyramidLevel& level = plan_.levels.at(static_cast<std::size_t>(tile.level));
    png_[static_cast<std::size_t>(tile.level)]
        [static_cast<std::size_t>(tile.row) * static_cast<std::size_t>(level.columns) +
         static_cast<std::size_t>(tile.column)] = tile.png ? 1 : 0;
    next_.AddTile(std::move(tile));
}

// ---------------------------------------------------------------- files

namespace {

// The Z and Z/X folders of the plan's tree, parents first.
std::vector<std::string> TreeFolders(const PyramidPlan& plan) {
    std::vector<std::string> folders;
    for (std::size_t z = 0; z < plan.levels.size(); ++z) {
        const std::string level = std::to_string(z);
        folders.push_back(level);
        for (std::int32_t x = 0; x < plan.levels[z].columns; ++x) {
            folders.push_back(level + "/" + std::to_string(x));
        }
    }
    return folders;
}

}  // namespace

PyramidFolder::PyramidFolder(const std::string& path, const PyramidPlan& plan)
    : path_(path), staging_(StageFolder(path, TreeFolders(plan))) {}

PyramidFolder::~PyramidFolder() {
    if (!committed_) {
        DiscardStagedFolder(staging_);
    }
}

void PyramidFolder::AddTile(PyramidTile&& tile) {
    const std::string relative = std::to_string(tile.level) + "/" + std::to_string(tile.column) +
                                 "/" + std::to_string(tile.row) + (tile.png ? ".png" : ".jpg");
    WriteFile(relative, tile.image.data(), tile.image.size());
}

void PyramidFolder::WriteFile(const std::string& relative, const void* data, std::size_t size) {
    try {
        WriteFileInStagedFolder(staging_ + "/" + relative, data, size);
    } catch (const FileCreateError&) {
        throw FileCreateError(path_ + "/" + relative);
    }
}

void PyramidFolder::Commit() {
    CommitStagedFolder(staging_, path_);
    committed_ = true;
}

}  // namespace ortholay
