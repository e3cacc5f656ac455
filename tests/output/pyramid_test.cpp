/*
 * Checks the tile pyramid in three stages: PlanPyramid's level sizes, grids and tile counts, and
 * that every parent's area is exactly the union of its children's; BuildPyramid's tiles, compared
 * byte for byte with tiles made from an independent decode halved level by level, plus its
 * progress calls and its failures; and PyramidFolder, which stages a tree under a hidden name and
 * puts it in place only on Commit. The sinks below receive tiles through PyramidSink::AddTile.
 * MemorySink locks and StoppingSink counts atomically, so both work under the two-thread builds.
 */
#include "output/pyramid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "test_support.h"
#include "tile_reference.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::JpegKind;
using testing::ScratchDir;

// ---------------------------------------------------------------- plan

TEST(PlanPyramid, LevelSizesAndTileCounts) {
    // One level's expected pixel size and its grid of tiles.
    struct Level {
        std::int64_t width, height;
        std::int32_t columns, rows;
    };
    // A photograph and tile size, with its expected levels from level 0 (the top) down to the
    // leaf, and the total number of tiles.
    struct Row {
        const char* name;
        std::int64_t width, height;
        std::int32_t tileSize;
        std::vector<Level> levels;
        std::int64_t tiles;
    };
    // Each level above halves the one below, rounding up, and gets ceil(size / tileSize) tiles per
    // axis. Levels are added until one tile covers the level. For 2000 x 1500 at 256 the widths
    // are 2000, 1000, 500 and 250 and the heights 1500, 750, 375 and 188, so the tiles are 48 + 12
    // + 4 + 1 = 65. For 257 x 256, the 2 columns force a level of 129 x 128 above, giving 3 tiles.
    const std::vector<Row> rows = {
        {"one pixel", 1, 1, 256, {{1, 1, 1, 1}}, 1},
        {"exactly one tile", 256, 256, 256, {{256, 256, 1, 1}}, 1},
        {"one column too wide", 257, 256, 256, {{129, 128, 1, 1}, {257, 256, 2, 1}}, 3},
        {"2000 x 1500",
         2000,
         1500,
         256,
         {{250, 188, 1, 1}, {500, 375, 2, 2}, {1000, 750, 4, 3}, {2000, 1500, 8, 6}},
         65},
        {"12000 x 10000 (the 120 MP benchmark photograph)",
         12000,
         10000,
         256,
         {{188, 157, 1, 1},
          {375, 313, 2, 2},
          {750, 625, 3, 3},
          {1500, 1250, 6, 5},
          {3000, 2500, 12, 10},
          {6000, 5000, 24, 20},
          {12000, 10000, 47, 40}},
         2524},
        {"tall, odd tile size", 5, 1000, 33, {{1, 32, 1, 1}, {1, 63, 1, 2}, {1, 125, 1, 4},
                                               {2, 250, 1, 8}, {3, 500, 1, 16}, {5, 1000, 1, 31}},
         62},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The levels, their sizes and grids, and the total are all compared before the areas are
        // walked.
        const PyramidPlan plan = PlanPyramid(row.width, row.height, row.tileSize);
        ASSERT_EQ(plan.levels.size(), row.levels.size());
        for (std::size_t z = 0; z < row.levels.size(); ++z) {
            SCOPED_TRACE("level " + std::to_string(z));
            EXPECT_EQ(plan.levels[z].width, row.levels[z].width);
            EXPECT_EQ(plan.levels[z].height, row.levels[z].height);
            EXPECT_EQ(plan.levels[z].columns, row.levels[z].columns);
            EXPECT_EQ(plan.levels[z].rows, row.levels[z].rows);
        }
        // The total is the sum of columns x rows over every level: 1 + 2 + 4 + 8 + 16 + 31 = 62
        // for the tall row.
        EXPECT_EQ(plan.tileCount, row.tiles);

        // The tree is exact: every tile's area is the union of its
        // children's, and the leaves' areas tile the photograph.
        std::int64_t leafPixels = 0;
        // leafLevel is the last entry of levels, the one at the photograph's full size.
        for (int z = 0; z <= plan.leafLevel(); ++z) {
            const PyramidLevel& level = plan.levels[static_cast<std::size_t>(z)];
            for (std::int32_t y = 0; y < level.rows; ++y) {
                for (std::int32_t x = 0; x < level.columns; ++x) {
                    // PyramidTileArea is a tile's rectangle in full-size photograph pixels.
                    // PyramidTilePixels is its rectangle in its own level, so the two agree only
                    // at the leaf.
                    const PixelRect area = PyramidTileArea(plan, z, x, y);
                    if (z == plan.leafLevel()) {
                        EXPECT_EQ(area, PyramidTilePixels(plan, z, x, y));
                        leafPixels += (area.x1 - area.x0) * (area.y1 - area.y0);
                        continue;
                    }
                    const PyramidLevel& below = plan.levels[static_cast<std::size_t>(z) + 1];
                    // A parent has at most 2 x 2 children. At the right or bottom edge of the
                    // level below, the second column or row may not exist, so the last child is
                    // clamped. For 257 x 256, tile 0/0/0 has children in columns 0 and 1 but only
                    // in row 0.
                    const std::int32_t lastX = std::min(2 * x + 1, below.columns - 1);
                    const std::int32_t lastY = std::min(2 * y + 1, below.rows - 1);
                    const PixelRect first = PyramidTileArea(plan, z + 1, 2 * x, 2 * y);
                    const PixelRect last = PyramidTileArea(plan, z + 1, lastX, lastY);
                    // Children abut, so their union is the box from the first child's top-left
                    // corner to the last child's bottom-right corner.
                    EXPECT_EQ(area, (PixelRect{first.x0, first.y0, last.x1, last.y1}));
                }
            }
        }
        // Together with the parent checks above, the leaves must add up to exactly the
        // photograph's pixel count.
        EXPECT_EQ(leafPixels, row.width * row.height);
    }
}

// Both zero and negative tile sizes must be refused before any level is worked out.
TEST(PlanPyramid, RefusesATileSizeBelowOne) {
    EXPECT_THROW(PlanPyramid(100, 100, 0), DivisionByZeroError);
    EXPECT_THROW(PlanPyramid(100, 100, -256), DivisionByZeroError);
}

// ---------------------------------------------------------------- build

// Keeps every tile, and notes a tile handed out twice.
class MemorySink : public PyramidSink {
public:
    // Tiles are keyed by (level, column, row). The lock lets a multi-threaded build hand tiles
    // over at the same time. A repeated key is counted, and the later tile replaces the earlier
    // one.
    void AddTile(PyramidTile&& tile) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto key = std::make_tuple(tile.level, tile.column, tile.row);
        if (tiles.count(key) != 0) {
            ++duplicates;
        }
        tiles[key] = std::move(tile);
    }
    // The map is ordered, so iterating it visits tiles by level, then column, then row.
    std::map<std::tuple<int, std::int32_t, std::int32_t>, PyramidTile> tiles;
    int duplicates = 0;

private:
    std::mutex mutex_;
};

// Gradients under 8 x 8 blocks of pseudo-random shades: no two rows or
// columns alike, so a pixel out of place changes the tile.
std::vector<std::uint8_t> BlockPattern(int width, int height) {
    // Tightly packed RGB, row after row, three bytes per pixel.
    std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The block index mixes the block's column and row, so no two neighbouring blocks
            // share a hash.
            const unsigned block = static_cast<unsigned>((x / 8) * 7919 + (y / 8) * 104729);
            const unsigned hash = (block * 2654435761u) >> 13;
            for (int c = 0; c < 3; ++c) {
                // The base ramps with x for red and with y for green, and stays fixed at 60 for
                // blue. It is always below 160, and the hash adds at most 89, so the largest
                // value, 248, never wraps a byte.
                const int base = c == 0 ? x * 160 / width : c == 1 ? y * 160 / height : 60;
                p[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(base + ((hash >> (5 * c)) % 90));
            }
        }
    }
    return p;
}

// The next level up of an RGB raster: each pixel the rounded mean of the
// 2 x 2 (at an odd edge 2 x 1, 1 x 2 or 1 x 1) pixels under it.
testing::ReferenceRaster HalveRaster(const testing::ReferenceRaster& in) {
    testing::ReferenceRaster out;
    // Rounding up keeps an odd last column or row: a width of 257 gives 129, matching the plan's
    // level sizes.
    out.width = (in.width + 1) / 2;
    out.height = (in.height + 1) / 2;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                int n = 0;
                // The source window is clamped to the input's edge, so n is 4, 2 or 1.
                for (int sy = 2 * y; sy < std::min(2 * y + 2, in.height); ++sy) {
                    for (int sx = 2 * x; sx < std::min(2 * x + 2, in.width); ++sx) {
                        sum += in.rgb[(static_cast<std::size_t>(sy) * in.width + sx) * 3 + c];
                        ++n;
                    }
                }
                // Adding n / 2 before dividing rounds half up: a sum of 5 over n = 2 gives 3.
                out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3 + c] =
                    static_cast<std::uint8_t>((sum + n / 2) / n);
            }
        }
    }
    return out;
}

// One build case. Tile sizes that do not divide the photograph leave partial edge tiles and
// odd-sized bands.
struct BuildRow {
    const char* name;
    int width, height;
    std::int32_t tileSize;
    JpegKind kind;
};

// Every row builds with one thread and with two; the tiles must be the
// same bytes.
const BuildRow kBuilds[] = {
    {"one pixel", 1, 1, 256, JpegKind::Baseline},
    {"one tile exactly", 64, 64, 64, JpegKind::Baseline},
    {"odd edges, four levels", 257, 131, 40, JpegKind::Baseline},
    {"odd tile size: bands end on odd rows", 203, 150, 33, JpegKind::Baseline},
    {"progressive photograph", 300, 200, 64, JpegKind::Progressive},
    {"grayscale photograph", 150, 97, 32, JpegKind::Grayscale},
    {"one column", 3, 500, 32, JpegKind::Baseline},
};

TEST(BuildPyramid, EveryTileIsItsRectangleOfTheReducedPhotograph) {
    for (const BuildRow& row : kBuilds) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> pixels = BlockPattern(row.width, row.height);
        // For the grayscale case the green channel alone becomes the one-channel image given to
        // the encoder.
        if (row.kind == JpegKind::Grayscale) {
            std::vector<std::uint8_t> gray(static_cast<std::size_t>(row.width) * row.height);
            for (std::size_t i = 0; i < gray.size(); ++i) {
                gray[i] = pixels[3 * i + 1];
            }
            pixels = gray;
        }
        const std::vector<std::uint8_t> jpeg =
            testing::EncodeFixtureJpeg(pixels, row.width, row.height, row.kind);

        PyramidOptions options;
        options.tileSize = row.tileSize;
        // The same options are built once with one thread and once with two. The plan returned by
        // the first build is used for every check.
        options.threads = 1;
        MemorySink one;
        const PyramidPlan plan = BuildPyramid(jpeg.data(), jpeg.size(), options, one);
        options.threads = 2;
        MemorySink two;
        BuildPyramid(jpeg.data(), jpeg.size(), options, two);

        // The duplicate count is checked on the one-thread build. With no duplicates, as many
        // tiles as planned means each planned key arrived exactly once.
        EXPECT_EQ(one.duplicates, 0);
        ASSERT_EQ(static_cast<std::int64_t>(one.tiles.size()), plan.tileCount);
        // The two-thread build must produce the same set of keys. The at() below throws if one of
        // them is missing.
        ASSERT_EQ(two.tiles.size(), one.tiles.size());

        // The photograph as an independent decode gives it, and each level
        // above it by 2 x 2 averages.
        std::vector<testing::ReferenceRaster> levels(plan.levels.size());
        // The leaf level is the photograph as the independent decoder gives it. Each level above
        // is built by HalveRaster from the level below, working upwards.
        levels.back() = testing::DecodeAsPhotograph(jpeg);
        for (int z = plan.leafLevel() - 1; z >= 0; --z) {
            levels[static_cast<std::size_t>(z)] = HalveRaster(levels[static_cast<std::size_t>(z) + 1]);
        }

        std::int64_t leafPixels = 0;
        for (const auto& [key, tile] : one.tiles) {
            const auto [z, x, y] = key;
            SCOPED_TRACE("tile " + std::to_string(z) + "/" + std::to_string(x) + "/" +
                         std::to_string(y));
            EXPECT_EQ(two.tiles.at(key).jpeg, tile.jpeg);
            // The tile's own-level rectangle decides its size and what to crop. Its area must
            // match the full-size rectangle from PyramidTileArea.
            const PixelRect rect = PyramidTilePixels(plan, z, x, y);
            EXPECT_EQ(tile.area, PyramidTileArea(plan, z, x, y));
            int w = 0;
            int h = 0;
            // Decoding the tile gives its real dimensions, which must match the rectangle and the
            // sizes the tile reports.
            const std::vector<std::uint8_t> decoded = testing::DecodeFixtureJpeg(tile.jpeg, &w, &h);
            ASSERT_EQ(w, rect.x1 - rect.x0);
            ASSERT_EQ(h, rect.y1 - rect.y0);
            EXPECT_EQ(tile.width, w);
            EXPECT_EQ(tile.height, h);
            if (z == plan.leafLevel()) {
                leafPixels += std::int64_t{w} * h;
            }
            // Byte for byte the tile the independent path makes from the
            // same rectangle of its level: the same pixels, encoded alike.
            const testing::ReferenceRaster& level = levels[static_cast<std::size_t>(z)];
            // EXPECT_TRUE on == keeps a failure from printing both whole byte vectors.
            EXPECT_TRUE(tile.jpeg == testing::EncodeAsTile(
                                         testing::CropRgb(level, static_cast<int>(rect.x0),
                                                          static_cast<int>(rect.y0),
                                                          static_cast<int>(rect.x1),
                                                          static_cast<int>(rect.y1)),
                                         w, h, false));
        }
        // The leaf tiles the build actually produced must cover the photograph exactly once over.
        EXPECT_EQ(leafPixels, std::int64_t{row.width} * row.height);
    }
}

TEST(BuildPyramid, CountsTilesUpToTheTotal) {
    const std::vector<std::uint8_t> jpeg =
        testing::EncodeFixtureJpeg(BlockPattern(300, 220), 300, 220, JpegKind::Baseline);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    PyramidOptions options;
    options.tileSize = 32;
    options.threads = 2;
    // Records each (done, total) report the build makes.
    options.progress = [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
    MemorySink sink;
    const PyramidPlan plan = BuildPyramid(jpeg.data(), jpeg.size(), options, sink);
    ASSERT_FALSE(calls.empty());
    // Every call must report the plan's total, and each must report more tiles done than the call
    // before.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, plan.tileCount);
        if (i > 0) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    // The last call must report every tile done.
    EXPECT_EQ(calls.back().first, plan.tileCount);
    // One call per line of tiles of every level.
    std::size_t lines = 0;
    // For 300 x 220 at 32 the levels are 1, 1, 2, 4 and 7 tile lines high, so 15 calls are
    // expected.
    for (const PyramidLevel& level : plan.levels) {
        lines += static_cast<std::size_t>(level.rows);
    }
    EXPECT_EQ(calls.size(), lines);
}

// A sink that fails on a chosen tile.
class FailingSink : public PyramidSink {
public:
    // The sink throws FileCreateError for every tile of the chosen level. A level of -1 matches no
    // tile, so in those rows only the photograph or the cancel flag can stop the build.
    explicit FailingSink(int level) : level_(level) {}
    void AddTile(PyramidTile&& tile) override {
        if (tile.level == level_) {
            throw FileCreateError("tile " + std::to_string(tile.level));
        }
    }

private:
    int level_;
};

TEST(BuildPyramid, StopsOnTheFirstFailure) {
    const std::vector<std::uint8_t> jpeg =
        testing::EncodeFixtureJpeg(BlockPattern(300, 220), 300, 220, JpegKind::Baseline);
    // Only the first 20 bytes are kept, so decoding fails with an error whose message begins "JPEG
    // error #".
    std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.begin() + 20);
    // The flag is set before the build starts, so the cancelled case never gets as far as a tile.
    std::atomic<bool> cancel{true};
    struct Row {
        const char* name;
        const std::vector<std::uint8_t>* jpeg;
        int failingLevel;
        const std::atomic<bool>* cancel;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"damaged photograph", &truncated, -1, nullptr, "JPEG error #"},
        {"a leaf tile cannot be kept", &jpeg, 3, nullptr, "Cannot create file tile 3"},
        {"a reduced tile cannot be kept", &jpeg, 1, nullptr, "Cannot create file tile 1"},
        {"cancelled", &jpeg, -1, &cancel, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every failure must leave BuildPyramid as an exception with one thread as well as with
        // two.
        for (const int threads : {1, 2}) {
            PyramidOptions options;
            options.tileSize = 32;
            options.threads = threads;
            options.cancel = row.cancel;
            FailingSink sink(row.failingLevel);
            try {
                BuildPyramid(row.jpeg->data(), row.jpeg->size(), options, sink);
                ADD_FAILURE() << "no failure";
            } catch (const SilentAbort&) {
                EXPECT_NE(row.cancel, nullptr);
            } catch (const Error& e) {
                // rfind(prefix, 0) == 0 tests that the message starts with the case's text.
                EXPECT_EQ(std::string(e.what()).rfind(row.message, 0), 0u) << e.what();
            }
        }
    }
}

// ---------------------------------------------------------------- files

std::vector<std::string> TreeFiles(const fs::path& root) {
    // Every file and folder under root, relative to it and sorted, so the comparison does not
    // depend on the order the directory is iterated.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PyramidFolder, PutsTheWholeTreeInPlaceAtOnce) {
    ScratchDir dir;
    const std::vector<std::uint8_t> jpeg =
        testing::EncodeFixtureJpeg(BlockPattern(100, 70), 100, 70, JpegKind::Baseline);
    PyramidOptions options;
    options.tileSize = 32;
    const PyramidPlan plan = PlanPyramid(100, 70, 32);
    const std::string path = dir.file("photo");
    {
        // The folder stages tiles and files under a hidden name until Commit.
        PyramidFolder folder(path, plan);
        BuildPyramid(jpeg.data(), jpeg.size(), options, folder);
        // WriteFile adds a file at a path inside the tree, next to the tiles.
        folder.WriteFile("0/0/0.kml", "x", 1);
        EXPECT_FALSE(fs::exists(path)) << "nothing under the final name before the commit";
        // After Commit the folder is destroyed at the end of the block.
        folder.Commit();
    }
    // 3 levels: 1 + 2 x 2 + 4 x 3 tiles, their folders, and the one document.
    const std::vector<std::string> expected = {
        "0",     "0/0",     "0/0/0.jpg", "0/0/0.kml", "1",       "1/0",     "1/0/0.jpg",
        "1/0/1.jpg", "1/1", "1/1/0.jpg", "1/1/1.jpg", "2",       "2/0",     "2/0/0.jpg",
        "2/0/1.jpg", "2/0/2.jpg", "2/1", "2/1/0.jpg", "2/1/1.jpg", "2/1/2.jpg", "2/2",
        "2/2/0.jpg", "2/2/1.jpg", "2/2/2.jpg", "2/3", "2/3/0.jpg", "2/3/1.jpg", "2/3/2.jpg"};
    // Paths are level/column/row.jpg. 100 x 70 at 32 gives a leaf of 4 x 3 tiles, so level 2 has
    // columns 0 to 3 and rows 0 to 2.
    EXPECT_EQ(TreeFiles(path), expected);
    // Only the tree is left in the scratch folder: no staging folder and no lock file.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"photo"});

    // A second run replaces the tree whole.
    {
        // 20 x 20 fits in one tile of 32, so the plan has a single level with a single tile.
        const PyramidPlan one = PlanPyramid(20, 20, 32);
        const std::vector<std::uint8_t> small =
            testing::EncodeFixtureJpeg(BlockPattern(20, 20), 20, 20, JpegKind::Baseline);
        PyramidFolder folder(path, one);
        BuildPyramid(small.data(), small.size(), options, folder);
        folder.Commit();
    }
    // None of the old tree's files survive: the new tree replaces it rather than merging into it.
    EXPECT_EQ(TreeFiles(path), (std::vector<std::string>{"0", "0/0", "0/0/0.jpg"}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"photo"});
}

TEST(PyramidFolder, StagesUnderANameNoOtherRunHolds) {
    // Two runs staging the same photograph's tree at once (or two processes
    // with the same process id, in two containers sharing the folder) each
    // get a folder of their own, and only the one put in place stays.
    ScratchDir dir;
    const std::string path = dir.file("photo");
    const PyramidPlan plan = PlanPyramid(20, 20, 32);
    {
        PyramidFolder first(path, plan);
        PyramidFolder second(path, plan);
        // Beside them, the folder's lock file, which their tokens need.
        std::vector<std::string> staged = dir.names();
        // std::erase returns how many entries it removed, so exactly one lock file must be there.
        // It is removed from the list before the staged names are checked.
        ASSERT_EQ(std::erase(staged, ".ol-lock"), 1u);
        ASSERT_EQ(staged.size(), 2u);
        for (const std::string& name : staged) {
            // Each staging name starts with ".ol-" and is 14 characters long. The two names are
            // distinct entries.
            EXPECT_EQ(name.rfind(".ol-", 0), 0u) << name;
            EXPECT_EQ(name.size(), 14u) << name;
        }
        first.WriteFile("0/0/0.kml", "first", 5);
        second.WriteFile("0/0/0.kml", "second", 6);
        // Only the second folder commits. The first is destroyed without Commit and must leave
        // nothing behind.
        second.Commit();
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"photo"});
    EXPECT_EQ(testing::ReadText(path + "/0/0/0.kml"), "second");
}

// Hands tiles on to the folder and asks the build to stop after `stopAfter`.
class StoppingSink : public PyramidSink {
public:
    // The sink hands every tile to the folder. Once stopAfter tiles have gone through, it sets the
    // flag the build watches. left_ is atomic, so each concurrent call counts exactly once.
    StoppingSink(PyramidFolder& folder, int stopAfter, std::atomic<bool>& cancel)
        : folder_(folder), left_(stopAfter), cancel_(cancel) {}
    void AddTile(PyramidTile&& tile) override {
        folder_.AddTile(std::move(tile));
        if (--left_ <= 0) {
            cancel_ = true;
        }
    }

private:
    PyramidFolder& folder_;
    std::atomic<int> left_;
    std::atomic<bool>& cancel_;
};

TEST(PyramidFolder, AFailureLeavesNothingNew) {
    const std::vector<std::uint8_t> jpeg =
        testing::EncodeFixtureJpeg(BlockPattern(100, 70), 100, 70, JpegKind::Baseline);
    const std::vector<std::uint8_t> damaged(jpeg.begin(), jpeg.begin() + 20);
    const PyramidPlan plan = PlanPyramid(100, 70, 32);
    struct Row {
        const char* name;
        bool oldTree;
        bool damagedPhoto;
    };
    const Row rows[] = {
        {"damaged photograph", false, true},
        {"damaged photograph, an old tree in place", true, true},
        {"cancelled after five tiles", false, false},
        {"cancelled after five tiles, an old tree in place", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string path = dir.file("photo");
        if (row.oldTree) {
            // The old tree holds a single file with the text "old". It must come through every
            // failure unchanged.
            fs::create_directories(path + "/0/0");
            testing::WriteText(path + "/0/0/0.jpg", "old");
        }
        std::atomic<bool> cancel{false};
        PyramidOptions options;
        options.tileSize = 32;
        // The build watches the same flag that StoppingSink sets.
        options.cancel = &cancel;
        try {
            // The folder is created inside the try, so unwinding destroys it without Commit.
            PyramidFolder folder(path, plan);
            StoppingSink sink(folder, 5, cancel);
            const std::vector<std::uint8_t>& photo = row.damagedPhoto ? damaged : jpeg;
            BuildPyramid(photo.data(), photo.size(), options, sink);
            folder.Commit();
            ADD_FAILURE() << "no failure";
        } catch (const SilentAbort&) {
            EXPECT_FALSE(row.damagedPhoto);
        } catch (const JpegError&) {
            EXPECT_TRUE(row.damagedPhoto);
        }
        // Without an old tree nothing at all must remain. With one, only the untouched old tree
        // remains.
        EXPECT_EQ(dir.names(), row.oldTree ? std::vector<std::string>{"photo"}
                                           : std::vector<std::string>{});
        if (row.oldTree) {
            EXPECT_EQ(TreeFiles(path), (std::vector<std::string>{"0", "0/0", "0/0/0.jpg"}));
            EXPECT_EQ(testing::ReadText(path + "/0/0/0.jpg"), "old");
        }
    }
}

TEST(PyramidFolder, NamesTheFileThatCannotBeMade) {
    ScratchDir dir;
    const std::string path = dir.file("photo");
    const PyramidPlan plan = PlanPyramid(20, 20, 32);
    {
        PyramidFolder folder(path, plan);
        try {
            // The subfolder "missing" does not exist, so the write fails.
            folder.WriteFile("0/0/missing/0.kml", "x", 1);
            ADD_FAILURE() << "no failure";
        } catch (const FileCreateError& e) {
            // The message names the file under its final path, not under the staging name.
            EXPECT_EQ(std::string(e.what()), "Cannot create file " + path + "/0/0/missing/0.kml");
        }
    }
    try {
        // The parent folders do not exist, so even creating the folder fails, naming the final
        // path.
        PyramidFolder nowhere(dir.file("no/such/photo"), plan);
        ADD_FAILURE() << "no failure";
    } catch (const FileCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file " + dir.file("no/such/photo"));
    }
    // Neither failure leaves a staging folder or a lock file behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ortholay
