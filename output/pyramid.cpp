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
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>


#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "common/error.h"
#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "common/thread_arena.h"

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
    PyramidBuilder(const PyramidPlan& plan, const PyramidOptions& options, PyramidSink& sink)
        : plan_(plan), options_(options), sink_(sink), reduced_(plan.levels.size()) {
        const std::size_t n = static_cast<std::size_t>(plan.tileSize);
        for (int z = 0; z < plan.leafLevel(); ++z) {
            ReducedBand& band = reduced_[static_cast<std::size_t>(z)];
            band.stride = static_cast<std::size_t>(plan.levels[static_cast<std::size_t>(z)].width) * 3;
            band.pixels.resize(band.stride * std::min<std::size_t>(
                n, static_cast<std::size_t>(plan.levels[static_cast<std::size_t>(z)].height)));
            band.carry.resize(
                static_cast<std::size_t>(plan.levels[static_cast<std::size_t>(z) + 1].width) * 3);
        }
    }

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
            tile.jpeg = EncodeRgbJpeg(band + static_cast<std::size_t>(pixels.x0) * 3, stride,
                                      tile.width, tile.height, options_.quality, false);
            sink_.AddTile(std::move(tile));
        });
        std::lock_guard<std::mutex> lock(progressMutex_);
        done_ += columns;
        if (options_.progress) {
            options_.progress(done_, plan_.tileCount);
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
            AverageRows(up.carry.data(), rowAt(0),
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
                                      AverageRows(rowAt(first + 2 * k), rowAt(first + 2 * k + 1),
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
                AverageRows(rowAt(i), nullptr, width,
                            up.pixels.data() + up.stride * static_cast<std::size_t>(up.fill));
                ++up.fill;
                filled();
            } else {
                std::copy(rowAt(i), rowAt(i) + width * 3, up.carry.begin());
                up.hasCarry = true;
            }
        }
    }

    const PyramidPlan& plan_;
    const PyramidOptions& options_;
    PyramidSink& sink_;
    std::vector<ReducedBand> reduced_;  // one per level above the leaves
    std::mutex progressMutex_;
    std::int64_t done_ = 0;
};

// Decodes the leaf bands on this thread, each handed to a task that encodes
// its line and feeds the levels above while the next band decodes.
void RunBuild(JpegBandDecoder& decoder, const PyramidPlan& plan, const PyramidOptions& options,
              PyramidSink& sink) {
    PyramidBuilder builder(plan, options, sink);
    const int leaf = plan.leafLevel();
    const std::int32_t lines = plan.levels[static_cast<std::size_t>(leaf)].rows;
    const std::size_t stride = static_cast<std::size_t>(plan.width) * 3;
    std::vector<std::uint8_t> bands[2];
    tbb::task_group group;
    bool running = false;
    for (std::int32_t line = 0; line < lines; ++line) {
        std::vector<std::uint8_t>& band = bands[line % 2];
        try {
            ThrowIfCancelled(options.cancel);
            const std::int32_t rows = builder.lineRows(leaf, line);
            band.resize(stride * static_cast<std::size_t>(rows));
            decoder.readRows(band.data(), stride, rows);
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
    decoder.finish();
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
        if (options.threads > 0) {
            RunOnThreads(options.threads, [&] { RunBuild(decoder, plan, options, sink); });
        } else {
            RunBuild(decoder, plan, options, sink);
        }
        if (options.warnings != nullptr) {
            *options.warnings = decoder.warnings();
        }
        return plan;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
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
                                 "/" + std::to_string(tile.row) + ".jpg";
    WriteFile(relative, tile.jpeg.data(), tile.jpeg.size());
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
