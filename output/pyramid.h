// A photograph as a quadtree of JPEG tiles, built in one pass.
//
// Levels are numbered from the top: level 0 is the whole photograph reduced
// to fit one tile, each level below doubles the resolution, and the last
// level (the leaves) is the photograph at full resolution. For a photograph
// of w x h pixels and tiles of N x N pixels:
//
//   levels L = the smallest L >= 1 with ceil(max(w, h) / 2^(L-1)) <= N
//   level z  = ceil(w / 2^(L-1-z)) x ceil(h / 2^(L-1-z)) pixels,
//              cut into tiles of N x N from its top-left corner
//
// Tile (z, x, y) is column x (from the left), row y (from the top) of level
// z. Edge tiles are smaller, never padded. Halving with ceil keeps the tree
// exact: a level pixel stands for a square of 2^(L-1-z) photograph pixels
// (clipped at the right and bottom edges), so a tile's rectangle in
// photograph pixels is exactly the union of its children's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/jpeg_codec.h"
#include "georef/north_up.h"

namespace ortholay {

// Columns x0 to x1 - 1 and rows y0 to y1 - 1.
struct PixelRect {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;
};

inline bool operator==(const PixelRect& a, const PixelRect& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

struct PyramidLevel {
    std::int64_t width = 0;   // pixels of the level
    std::int64_t height = 0;
    std::int32_t columns = 0;  // tiles
    std::int32_t rows = 0;
    int shift = 0;  // one level pixel stands for 2^shift x 2^shift photograph pixels
};

struct PyramidPlan {
    std::int64_t width = 0;  // the photograph's pixels
    std::int64_t height = 0;
    std::int32_t tileSize = 0;
    std::vector<PyramidLevel> levels;  // [0] one tile, back(): full resolution
    std::int64_t tileCount = 0;        // all levels

    int leafLevel() const { return static_cast<int>(levels.size()) - 1; }
};

// The levels of a w x h photograph in tiles of tileSize. A photograph with
// no pixels has no levels. Throws DivisionByZeroError for a tile size below
// 1, as a zero tile size does for the cut tiles.
PyramidPlan PlanPyramid(std::int64_t width, std::int64_t height, std::int32_t tileSize);

// Tile (level, column, row): its rectangle in the level's pixels, and the
// same area in the photograph's full-resolution pixels.
PixelRect PyramidTilePixels(const PyramidPlan& plan, int level, std::int32_t column,
                            std::int32_t row);
PixelRect PyramidTileArea(const PyramidPlan& plan, int level, std::int32_t column,
                          std::int32_t row);

// One encoded tile, as the builder hands it out.
struct PyramidTile {
    int level = 0;
    std::int32_t column = 0;
    std::int32_t row = 0;
    PixelRect area;               // in full-resolution photograph pixels
    std::int32_t width = 0;       // pixels of the tile image
    std::int32_t height = 0;
    std::vector<std::uint8_t> image;  // the encoded file
    // PNG with alpha rather than JPEG: a north-up tile that holds some of
    // the transparent collar around its photograph.
    bool png = false;
};

// Where the builder puts the tiles. AddTile is called on any thread of the
// run, for several tiles at once and in no set order (the tiles of one line
// are encoded in parallel, and a line of one level may be in flight while
// the next band of the photograph decodes): an implementation must be safe
// to call concurrently. An exception it throws fails the build.
class PyramidSink {
public:
    virtual ~PyramidSink() = default;
    virtual void AddTile(PyramidTile&& tile) = 0;
};

// Passes tiles on to another sink, noting which came out as PNG, for the
// node documents that name them. As safe to call concurrently as `next`.
class TileKindSink final : public PyramidSink {
public:
    TileKindSink(const PyramidPlan& plan, PyramidSink& next);
    void AddTile(PyramidTile&& tile) override;
    // [level][row * columns + column]: 1 for a PNG tile.
    const std::vector<std::vector<std::uint8_t>>& png() const { return png_; }

private:
    const PyramidPlan& plan_;
    PyramidSink& next_;
    std::vector<std::vector<std::uint8_t>> png_;
};

struct PyramidOptions {
    std::int32_t tileSize = 256;
    int quality = 75;
    // Threads of the run: 0 runs in the caller's TBB arena (all cores by
    // default); 1 is sequential.
    int threads = 0;
    const std::atomic<bool>* cancel = nullptr;
    // Tiles handed to the sink so far and the plan's total, after each line
    // of tiles. Called on a thread of the run, never two calls at once, with
    // `done` rising to `total`.
    std::function<void(std::int64_t done, std::int64_t total)> progress;
    // Corrupt-data warnings of the decode fail the build (JpegError) instead.
    bool strict = false;
    // Where the decode's corrupt-data warnings go, once the build is done.
    std::vector<JpegWarning>* warnings = nullptr;
};

// Decodes the JPEG photograph once, band by band, and hands every tile of
// its pyramid to `sink`. Leaf tiles are encoded as soon as the decoded band
// holds their line; each band is averaged 2 x 2 into the level above, which
// encodes its own line when it fills, and so on up to level 0. An odd last
// column or row is averaged over the pixels that exist. Memory: two bands of
// the photograph (one decoding while the other is encoded) and one band per
// reduced level, whatever the photograph's height.
//
// Throws what the decode meets (JpegError, OutOfMemoryError), what the sink
// throws, SilentAbort once `cancel` is set, DivisionByZeroError for a tile
// size below 1. After a failure the sink may hold some of the tiles.
// Returns the plan the tiles follow.
PyramidPlan BuildPyramid(const std::uint8_t* jpeg, std::size_t size, const PyramidOptions& options,
                         PyramidSink& sink);

// The same for the photograph resampled into its north-up grid
// (output/north_up_raster.h): the pyramid of the grid's width x height
// pixels, band by band as above, the resampling of the next band running
// while the last one is encoded. Pixels carry alpha: a reduced pixel is the
// alpha-weighted mean of the pixels under it (its alpha their mean), so the
// collar never bleeds into the photograph's edge. A tile whose pixels are
// all opaque is JPEG as above; a tile with any collar is PNG with alpha
// (PyramidTile::png). Memory: the two bands and the reduced ones in RGBA,
// and the resampler's window of decoded photograph rows.
PyramidPlan BuildNorthUpPyramid(const std::uint8_t* jpeg, std::size_t size, const NorthUpGrid& grid,
                                const NorthUpMapping& mapping, const PyramidOptions& options,
                                PyramidSink& sink);

// A photograph's pyramid as files: PATH/Z/X/Y.jpg, with any other files of
// the tree (node documents) added through WriteFile. Everything goes into a
// staging folder beside PATH (a short hidden name, see StageFolder), which
// Commit renames to PATH in one step, replacing a tree of a previous run;
// until then PATH is untouched, and a folder that is not committed is
// removed with the object. So a failure or an interrupted run never leaves a
// half pyramid under PATH.
class PyramidFolder : public PyramidSink {
public:
    // Creates the staging folder and the plan's Z/X folders in it (the plan
    // must be the one the tiles follow: the photograph's size and the same
    // tile size). Throws
    // FileCreateError naming the file or folder under PATH that could not be
    // made.
    PyramidFolder(const std::string& path, const PyramidPlan& plan);
    ~PyramidFolder() override;
    PyramidFolder(const PyramidFolder&) = delete;
    PyramidFolder& operator=(const PyramidFolder&) = delete;

    // Z/X/Y.jpg (or .png). Safe to call from several threads at once.
    void AddTile(PyramidTile&& tile) override;

    // A file at `relative` (a path inside the tree, its folder existing).
    // Safe to call from several threads at once. Throws FileCreateError
    // naming PATH/relative, or StreamWriteError.
    void WriteFile(const std::string& relative, const void* data, std::size_t size);

    // Puts the tree in place under PATH. Throws FileCreateError(PATH).
    void Commit();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string staging_;
    bool committed_ = false;
};

}  // namespace ortholay
