#include "run/publish.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>

#include "common/error.h"
#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "common/platform.h"
#include "common/thread_arena.h"
#include "georef/crs.h"
#include "georef/north_up.h"
#include "georef/tile_grid.h"
#include "georef/tm2.h"
#include "georef/world_file.h"
#include "output/north_up_raster.h"
#include "output/png_image.h"
#include "output/pyramid.h"
#include "output/super_overlay.h"
#include "output/tile_image.h"
#include "run/run_outputs.h"

namespace ortholay {

namespace {

// The classic box as published, or the four ground corners of the kml
// family. A place that no document can hold (beyond what a double holds,
// or not a number after the conversion) means the world file cannot place
// the photograph.
bool IsPlaceable(const GroundQuad& quad) {
    for (const GeoPoint& p : {quad.lowerLeft, quad.lowerRight, quad.upperRight, quad.upperLeft}) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return false;
        }
    }
    return true;
}

// An image's overlay for the writer: its names and both forms of its place,
// the four ground corners converted only for a writer that reads them.
OverlayImage MakeOverlay(const PublishRequest& request, const GeoreferencedPhoto& photo,
                         DocumentWriter& writer, std::string name, std::string fileName,
                         std::string path, const GeoBox& gridBox, const TileBounds& pixels) {
    OverlayImage image;
    image.name = std::move(name);
    image.baseName = request.paths.baseName;
    image.fileName = std::move(fileName);
    image.listFolder = request.paths.listFolder;
    image.path = std::move(path);
    if (writer.placement() == Placement::GroundQuad && request.transform != nullptr) {
        image.ground = ToWgs84(*request.transform,
                               PixelRectGridQuad(photo.world, request.origin, pixels.x0, pixels.y0,
                                                 pixels.x1, pixels.y1));
        if (!IsPlaceable(image.ground)) {
            throw InvalidWorldFileError(request.paths.worldFilePath);
        }
    } else {
        GeoBox box = gridBox;
        if (request.convertOption) {
            box = request.classicTransform != nullptr ? BoxToWgs84(*request.classicTransform, gridBox)
                                                      : Tm2BoxToGeographic(gridBox);
        }
        if (!IsPlaceable(box)) {
            throw InvalidWorldFileError(request.paths.worldFilePath);
        }
        image.classicBox = box;
    }
    return image;
}

JpegDecodeOptions DecodeOptions(const PublishRequest& request) {
    JpegDecodeOptions options;
    options.strict = request.strict;
    return options;
}

void ReportWarnings(const PublishRequest& request, const std::vector<JpegWarning>& warnings) {
    if (request.warnings != nullptr) {
        for (const JpegWarning& warning : warnings) {
            request.warnings->push_back(warning.text);
        }
    }
}

// One tile's outcome: its file staged, or the failure that making it met.
struct TileSlot {
    StagedFile staged;
    std::exception_ptr failure;
};

// The tiles of one photograph, staged ahead of the end of its decode. A
// damaged photograph is only known to be damaged when its last row has been
// decoded, and a photograph's tiles are replaced all together or not at
// all; so each tile is staged first, and the staged files are put in place
// together once every tile has been made. Whatever is not put in place is
// removed, on every path.
class StagedTiles {
public:
    explicit StagedTiles(std::size_t count) : slots_(count) {}

    TileSlot& operator[](std::size_t i) { return slots_[i]; }

    // Throws the failure of the first tile in tile order that failed, or
    // puts every tile in place (CommitStagedFiles: all or none).
    void commitAll() {
        std::vector<StagedFile> files;
        files.reserve(slots_.size());
        for (TileSlot& slot : slots_) {
            if (slot.failure) {
                std::rethrow_exception(slot.failure);
            }
            files.push_back(std::move(slot.staged));
        }
        CommitStagedFiles(files);
    }

private:
    std::vector<TileSlot> slots_;
};

// A tile name that already belongs to a photograph (a JPEG with a world
// file beside it, whatever the letter case of the world file's extension,
// as the listing finds them) is never written over, and neither is a folder:
// the first such tile in tile order, or an empty name.
const std::string* FirstTileInTheWay(const std::vector<std::string>& fileNames) {
    for (const std::string& name : fileNames) {
        platform::FileStatus st;
        if (platform::Status(name, false, &st) != 0) {
            continue;
        }
        if (st.kind == platform::FileKind::kFolder) {
            return &name;
        }
        // name ends in ".jpg"; its world file is the same base with "jgw"
        // in any letter case.
        std::string worldFile = name.substr(0, name.size() - 3) + "jgw";
        const std::size_t at = worldFile.size() - 3;
        for (unsigned variant = 0; variant < 8; ++variant) {
            for (unsigned k = 0; k < 3; ++k) {
                const char lower = "jgw"[k];
                worldFile[at + k] = (variant & (1u << k)) != 0 ? static_cast<char>(lower - 'a' + 'A') : lower;
            }
            if (platform::Status(worldFile, false, &st) == 0) {
                return &name;
            }
        }
    }
    return nullptr;
}

// A band of decoded rows: one row of tiles. Bands are recycled, so that
// after the first few the pages are already mapped and no time goes into
// touching fresh memory.
struct Band {
    std::int32_t row = 0;
    std::vector<std::uint8_t> pixels;
};

class BandPool {
public:
    std::unique_ptr<Band> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            return std::make_unique<Band>();
        }
        std::unique_ptr<Band> band = std::move(free_.back());
        free_.pop_back();
        return band;
    }
    void give(std::unique_ptr<Band> band) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(band));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Band>> free_;
};

class TileCutter {
public:
    TileCutter(const PublishRequest& request, const GeoreferencedPhoto& photo, const TileGrid& grid,
               ImageStore* store)
        : request_(request),
          store_(store),
          photo_(photo),
          grid_(grid),
          // A grid with no rows or no columns has no tiles at all.
          rows_(grid.rows > 0 && grid.columns > 0 ? grid.rows : 0),
          columns_(grid.rows > 0 && grid.columns > 0 ? grid.columns : 0),
          decoder_(photo.jpeg.data(), photo.jpeg.size(), DecodeOptions(request)),
          stride_(static_cast<std::size_t>(decoder_.width()) * 3),
          staged_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_)) {
        for (std::int32_t row = 0; row < rows_; ++row) {
            for (std::int32_t column = 0; column < columns_; ++column) {
                fileNames_.push_back(TileFileName(request.paths.basePath, row, column));
                tileNames_.push_back(TileName(row, column));
            }
        }
    }

    void run(int threads) {
        // Tiles that go into an archive are written beside nothing.
        const std::string* inTheWay = store_ == nullptr ? FirstTileInTheWay(fileNames_) : nullptr;
        if (inTheWay != nullptr) {
            // Found before any tile is made; a damaged photograph still
            // reports its decode failure first.
            DecodeAndDiscard(photo_.jpeg.data(), photo_.jpeg.size(), DecodeOptions(request_));
            throw FileCreateError(*inTheWay);
        }
        if (threads > 1 && rows_ > 0) {
            runPipelined(threads);
        } else {
            runInTurn();
        }
        // Stopped on request: the rest is not decoded and the tiles staged
        // so far are removed with the staging.
        ThrowIfCancelled(request_.cancel);
        if (!decodeFailure_) {
            try {
                decoder_.skipRows(decoder_.height() - decoder_.rowsRead());
                decoder_.finish();
            } catch (...) {
                decodeFailure_ = std::current_exception();
            }
        }
        if (decodeFailure_) {
            std::rethrow_exception(decodeFailure_);
        }
        if (store_ == nullptr) {
            staged_.commitAll();
        }
    }

    const std::vector<JpegWarning>& warnings() const { return decoder_.warnings(); }

    void appendOverlays(DocumentWriter& writer) const {
        writer.BeginTileFolder(request_.paths.baseName);
        for (std::int32_t row = 0; row < rows_; ++row) {
            for (std::int32_t column = 0; column < columns_; ++column) {
                const TileBounds bounds = TileBoundsAt(grid_, row, column);
                const std::size_t i = index(row, column);
                writer.AddTileOverlay(MakeOverlay(request_, photo_, writer, tileNames_[i],
                                                  tileNames_[i] + ".jpg", fileNames_[i],
                                                  TileGeoBox(photo_.world, bounds), bounds));
            }
        }
        writer.EndTileFolder();
    }

private:
    std::string TileName(std::int32_t row, std::int32_t column) const {
        return request_.paths.baseName + "_" + std::to_string(row) + "_" + std::to_string(column);
    }

    std::size_t index(std::int32_t row, std::int32_t column) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
               static_cast<std::size_t>(column);
    }

    // Decodes the rows of one row of tiles. A failure is kept, not thrown:
    // it ends the decode and is reported once the work in flight is done.
    bool readBand(Band& band) {
        try {
            ThrowIfCancelled(request_.cancel);
            const TileBounds bounds = TileBoundsAt(grid_, band.row, 0);
            const std::int32_t height = bounds.y1 - bounds.y0;
            band.pixels.resize(stride_ * static_cast<std::size_t>(height));
            decoder_.readRows(band.pixels.data(), stride_, height);
            return true;
        } catch (const std::bad_alloc&) {
            decodeFailure_ = std::make_exception_ptr(OutOfMemoryError());
        } catch (...) {
            decodeFailure_ = std::current_exception();
        }
        return false;
    }

    // Encodes one tile from its band and stages its file. Runs on any thread;
    // it touches only its own slot.
    void cutTile(const Band& band, std::int32_t column) {
        TileSlot& slot = staged_[index(band.row, column)];
        try {
            ThrowIfCancelled(request_.cancel);
            const TileBounds bounds = TileBoundsAt(grid_, band.row, column);
            const std::vector<std::uint8_t> bytes = EncodeTileImage(
                band.pixels.data() + static_cast<std::size_t>(bounds.x0) * 3, stride_,
                bounds.x1 - bounds.x0, bounds.y1 - bounds.y0, decoder_.progressive());
            const std::size_t i = index(band.row, column);
            if (store_ != nullptr) {
                store_->Keep(request_.paths.listFolder + tileNames_[i] + ".jpg", bytes.data(),
                             bytes.size());
            } else {
                slot.staged = StageFile(fileNames_[i], bytes.data(), bytes.size());
            }
            reportTileDone();
        } catch (const std::bad_alloc&) {
            slot.failure = std::make_exception_ptr(OutOfMemoryError());
        } catch (...) {
            slot.failure = std::current_exception();
        }
    }

    void reportTileDone() {
        if (request_.workDone) {
            std::lock_guard<std::mutex> lock(progressMutex_);
            request_.workDone(++tilesDone_, fileNames_.size());
        }
    }

    // True when a tile of this band failed: no later tile is made.
    bool bandFailed(const Band& band) {
        for (std::int32_t column = 0; column < columns_; ++column) {
            if (staged_[index(band.row, column)].failure) {
                return true;
            }
        }
        return false;
    }

    void runInTurn() {
        Band band;
        for (std::int32_t row = 0; row < rows_; ++row) {
            band.row = row;
            if (!readBand(band)) {
                return;
            }
            for (std::int32_t column = 0; column < columns_; ++column) {
                cutTile(band, column);
                if (staged_[index(row, column)].failure) {
                    return;
                }
            }
        }
    }

    // Three stages: decode a band (one thread, in order), cut and encode its
    // tiles (all threads), and look at the band's outcome (in order). Two
    // bands are in flight, so while one band is encoded the next decodes,
    // and memory holds about two bands whatever the photograph's height.
    void runPipelined(int threads) {
        BandPool pool;
        std::int32_t nextRow = 0;
        bool stop = false;
        RunOnThreads(threads, [&] {
            tbb::parallel_pipeline(
                2,
                tbb::make_filter<void, Band*>(
                    tbb::filter_mode::serial_in_order,
                    [&](tbb::flow_control& control) -> Band* {
                        if (stop || nextRow >= rows_ || decodeFailure_) {
                            control.stop();
                            return nullptr;
                        }
                        std::unique_ptr<Band> band = pool.take();
                        band->row = nextRow++;
                        if (!readBand(*band)) {
                            pool.give(std::move(band));
                            control.stop();
                            return nullptr;
                        }
                        return band.release();
                    }) &
                    tbb::make_filter<Band*, Band*>(
                        tbb::filter_mode::parallel,
                        [&](Band* band) -> Band* {
                            tbb::parallel_for(std::int32_t{0}, columns_,
                                              [&](std::int32_t column) { cutTile(*band, column); });
                            return band;
                        }) &
                    tbb::make_filter<Band*, void>(
                        tbb::filter_mode::serial_in_order, [&](Band* raw) {
                            std::unique_ptr<Band> band(raw);
                            if (bandFailed(*band)) {
                                stop = true;
                            }
                            pool.give(std::move(band));
                        }));
        });
    }

    const PublishRequest& request_;
    ImageStore* const store_;  // when set, tiles go to it instead of files
    const GeoreferencedPhoto& photo_;
    const TileGrid grid_;
    const std::int32_t rows_;
    const std::int32_t columns_;
    JpegBandDecoder decoder_;
    const std::size_t stride_;
    StagedTiles staged_;
    std::vector<std::string> fileNames_;
    std::vector<std::string> tileNames_;
    std::exception_ptr decodeFailure_;
    std::mutex progressMutex_;
    std::size_t tilesDone_ = 0;
};

void PublishTiles(const PublishRequest& request, const GeoreferencedPhoto& photo,
                  DocumentWriter& writer) {
    TileGrid grid;
    try {
        grid = PlanTiles(photo.width, photo.height, request.cutWidth, request.cutHeight);
    } catch (const DivisionByZeroError&) {
        // The photograph is decoded before its tiles are planned: a damaged
        // photograph reports its decode failure first.
        DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), DecodeOptions(request));
        throw;
    }
    TileCutter cutter(request, photo, grid, writer.imageStore());
    cutter.run(request.jobs);
    cutter.appendOverlays(writer);
    ReportWarnings(request, cutter.warnings());
}

// Decodes the whole photograph for its one overlay, a slice of rows at a
// time, so that its headway is told and a cancel is heard within it.
std::vector<JpegWarning> DecodeWhole(const PublishRequest& request,
                                     const GeoreferencedPhoto& photo) {
    constexpr std::int32_t kSliceRows = 512;
    JpegBandDecoder decoder(photo.jpeg.data(), photo.jpeg.size(), DecodeOptions(request));
    const std::int32_t height = decoder.height();
    for (std::int32_t row = 0; row < height;) {
        ThrowIfCancelled(request.cancel);
        const std::int32_t count = std::min(kSliceRows, height - row);
        decoder.skipRows(count);
        row += count;
        if (request.workDone) {
            request.workDone(static_cast<std::size_t>(row), static_cast<std::size_t>(height));
        }
    }
    decoder.finish();
    return decoder.warnings();
}

// Hands a pyramid's tiles to a writer's image store, under the tree's name.
class StoredTree final : public PyramidSink {
public:
    StoredTree(ImageStore& store, std::string prefix) : store_(store), prefix_(std::move(prefix)) {}
    void AddTile(PyramidTile&& tile) override {
        store_.KeepTreeFile(prefix_ + NodeTilePath(tile.level, tile.column, tile.row, tile.png),
                            tile.image.data(), tile.image.size());
    }
    void Keep(const std::string& path, const std::string& text) {
        store_.KeepTreeFile(prefix_ + path, reinterpret_cast<const std::uint8_t*>(text.data()),
                            text.size());
    }

private:
    ImageStore& store_;
    std::string prefix_;
};

// A folder made when missing, FileCreateError when something else holds
// its name.
void MakeFolderOnce(const std::string& folder) {
    const int made = platform::MakeFolder(folder);
    if (made != 0 && made != EEXIST) {
        throw FileCreateError(folder);
    }
    platform::FileStatus st;
    if (platform::Status(folder, true, &st) != 0 || st.kind != platform::FileKind::kFolder) {
        throw FileCreateError(folder);
    }
}

// The folder that holds the trees, and the sub-folders of the listing a
// tree lies below (TreeName): made when missing. Returns the tree's path.
std::string MakeTreesFolder(const PublishRequest& request) {
    MakeFolderOnce(request.pyramidFolder);
    const std::string name = TreeName(request.paths);
    for (const std::string& folder : FoldersAbove(name)) {
        MakeFolderOnce(request.pyramidFolder + "/" + folder);
    }
    return request.pyramidFolder + "/" + name;
}

// Runs `work` on the request's threads (0: the caller's arena).
template <typename Work>
void OnRequestThreads(const PublishRequest& request, Work&& work) {
    if (request.jobs > 0) {
        RunOnThreads(request.jobs, std::forward<Work>(work));
    } else {
        work();
    }
}

// The photograph's north-up grid and the mapping into it. A world file that
// gives no grid, or a grid point the transform cannot take back, fails the
// photograph after its decode, so that a damaged photograph reports its
// decode failure first.
struct NorthUpPlacement {
    NorthUpGrid grid;
    std::unique_ptr<NorthUpMapping> mapping;
};

NorthUpPlacement PlaceNorthUp(const PublishRequest& request, const GeoreferencedPhoto& photo) {
    if (request.transform == nullptr) {
        throw std::logic_error("north-up images need the kml or kmz format");
    }
    NorthUpPlacement placement;
    try {
        const std::optional<NorthUpGrid> grid =
            PlanNorthUp(photo.world, request.origin, photo.width, photo.height, *request.transform);
        if (!grid) {
            throw InvalidWorldFileError(request.paths.worldFilePath);
        }
        placement.grid = *grid;
        if (request.pyramid) {
            // Whole multiples of the leaf pixels of level 0, so that every
            // level is exactly half the one below: readers that work out the
            // pyramid's size from its level 0 (GDAL's) then agree with its
            // boxes. The few pixels added east and south are collar.
            const PyramidPlan plan = PlanPyramid(grid->width, grid->height, request.pyramidTileSize);
            const std::int64_t unit = std::int64_t{1} << plan.levels.front().shift;
            placement.grid.width = (grid->width + unit - 1) / unit * unit;
            placement.grid.height = (grid->height + unit - 1) / unit * unit;
        }
        OnRequestThreads(request, [&] {
            placement.mapping = std::make_unique<NorthUpMapping>(placement.grid, photo.world,
                                                                 request.origin, *request.transform);
        });
    } catch (const Error&) {
        DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), DecodeOptions(request));
        throw;
    }
    return placement;
}

GroundQuad NorthUpQuad(const NorthUpGrid& grid, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                       std::int64_t y1) {
    return {grid.PixelEdge(x0, y1), grid.PixelEdge(x1, y1), grid.PixelEdge(x1, y0),
            grid.PixelEdge(x0, y0)};
}

void PublishNorthUpPyramid(const PublishRequest& request, const GeoreferencedPhoto& photo,
                           DocumentWriter& writer, const PyramidOptions& options) {
    const NorthUpPlacement placement = PlaceNorthUp(request, photo);
    const NorthUpGrid& grid = placement.grid;
    const PyramidPlan plan = PlanPyramid(grid.width, grid.height, request.pyramidTileSize);
    const std::string& name = request.paths.baseName;
    OverlayImage root;
    root.name = name;
    root.baseName = name;
    root.fileName = name + "/" + NodeDocumentPath(0, 0, 0);
    root.ground = NorthUpQuad(grid, 0, 0, grid.width, grid.height);
    root.northUp = true;
    if (ImageStore* store = writer.imageStore()) {
        // Inside an archive the tree lies where the photograph's name puts
        // it, as a quad pyramid's does.
        root.listFolder = request.paths.listFolder;
        StoredTree tree(*store, request.paths.listFolder + name + "/");
        TileKindSink kinds(plan, tree);
        BuildNorthUpPyramid(photo.jpeg.data(), photo.jpeg.size(), grid, *placement.mapping, options,
                            kinds);
        const SuperOverlayPhoto overlay(name, plan, grid, kinds.png());
        OnRequestThreads(request, [&] {
            overlay.WriteNodeDocuments(
                [&](const std::string& path, const std::string& text) { tree.Keep(path, text); });
        });
    } else {
        root.fileName = TreeName(request.paths) + "/" + NodeDocumentPath(0, 0, 0);
        PyramidFolder folder(MakeTreesFolder(request), plan);
        // The mark that tells a later run the tree is Ortholay's to replace.
        folder.WriteFile(kTreeMarkName, kTreeMarkText, sizeof kTreeMarkText - 1);
        TileKindSink kinds(plan, folder);
        BuildNorthUpPyramid(photo.jpeg.data(), photo.jpeg.size(), grid, *placement.mapping, options,
                            kinds);
        const SuperOverlayPhoto overlay(name, plan, grid, kinds.png());
        OnRequestThreads(request, [&] { overlay.WriteNodeDocuments(folder); });
        folder.Commit();
    }
    writer.AddPyramidLink(root);
}

// A whole photograph or its cut tiles, north-up: the grid is resampled band
// by band (one row of tiles, or 256 rows of the whole image) and each band's
// images encoded on all threads. Tile files are staged and put in place all
// together once the photograph has decoded, as the cut's are.
void PublishNorthUpImages(const PublishRequest& request, const GeoreferencedPhoto& photo,
                          DocumentWriter& writer) {
    const NorthUpPlacement placement = PlaceNorthUp(request, photo);
    const NorthUpGrid& grid = placement.grid;
    ImageStore* store = writer.imageStore();
    const std::string& base = request.paths.baseName;
    if (grid.width > std::numeric_limits<std::int32_t>::max() / 4 ||
        grid.height > std::numeric_limits<std::int32_t>::max()) {
        DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), DecodeOptions(request));
        throw InvalidWorldFileError(request.paths.worldFilePath);
    }
    const auto width = static_cast<std::int32_t>(grid.width);
    const auto height = static_cast<std::int32_t>(grid.height);
    JpegDecodeOptions decodeOptions = DecodeOptions(request);

    if (!request.cutOption) {
        // One PNG, streamed: a north-up box around a photograph nearly always
        // has a collar, and PNG keeps it transparent.
        const std::string fileName = base + "_northup.png";
        const std::string path = request.paths.basePath + "_northup.png";
        if (store == nullptr) {
            const std::vector<std::string> names{path};
            if (const std::string* inTheWay = FirstTileInTheWay(names)) {
                DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), decodeOptions);
                throw FileCreateError(*inTheWay);
            }
        }
        constexpr std::int32_t kBand = 256;
        std::vector<std::uint8_t> pixels;
        std::vector<std::uint8_t> bytes;
        std::vector<JpegWarning> warnings;
        OnRequestThreads(request, [&] {
            NorthUpRaster raster(photo.jpeg.data(), photo.jpeg.size(), decodeOptions, grid,
                                 *placement.mapping, kBand);
            PngEncoder png(width, height, 4);
            const std::size_t stride = static_cast<std::size_t>(width) * 4;
            for (std::int32_t row = 0; row < height; row += kBand) {
                ThrowIfCancelled(request.cancel);
                const std::int32_t rows = std::min(kBand, height - row);
                pixels.resize(stride * static_cast<std::size_t>(rows));
                raster.readRows(pixels.data(), stride, rows);
                png.writeRows(pixels.data(), stride, rows);
                if (request.workDone) {
                    request.workDone(static_cast<std::size_t>(row + rows),
                                     static_cast<std::size_t>(height));
                }
            }
            raster.finish();
            warnings = raster.warnings();
            bytes = png.finish();
        });
        if (store != nullptr) {
            store->Keep(request.paths.listFolder + fileName, bytes.data(), bytes.size());
        } else {
            WriteFileAtomically(path, bytes.data(), bytes.size());
        }
        OverlayImage image;
        image.name = base;
        image.baseName = base;
        image.fileName = fileName;
        image.listFolder = request.paths.listFolder;
        image.path = path;
        image.ground = NorthUpQuad(grid, 0, 0, width, height);
        image.northUp = true;
        writer.AddPhotoOverlay(image);
        ReportWarnings(request, warnings);
        return;
    }

    TileGrid tiles;
    try {
        tiles = PlanTiles(width, height, request.cutWidth, request.cutHeight);
    } catch (const DivisionByZeroError&) {
        DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), decodeOptions);
        throw;
    }
    const std::int32_t rows = tiles.rows > 0 && tiles.columns > 0 ? tiles.rows : 0;
    const std::int32_t columns = rows > 0 ? tiles.columns : 0;
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
    // Which tiles have a collar is known from the mapping only once they are
    // resampled; both possible names are checked beforehand.
    if (store == nullptr) {
        std::vector<std::string> names;
        for (std::int32_t row = 0; row < rows; ++row) {
            for (std::int32_t column = 0; column < columns; ++column) {
                const std::string jpg = TileFileName(request.paths.basePath, row, column);
                names.push_back(jpg);
                names.push_back(jpg.substr(0, jpg.size() - 4) + ".png");
            }
        }
        if (const std::string* inTheWay = FirstTileInTheWay(names)) {
            DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), decodeOptions);
            throw FileCreateError(*inTheWay);
        }
    }
    std::vector<StagedFile> staged(count);
    std::vector<std::uint8_t> png(count, 0);
    std::vector<JpegWarning> warnings;
    std::size_t done = 0;
    std::mutex progress;
    OnRequestThreads(request, [&] {
        if (rows == 0) {
            DecodeAndDiscard(photo.jpeg.data(), photo.jpeg.size(), decodeOptions);
            return;
        }
        NorthUpRaster raster(photo.jpeg.data(), photo.jpeg.size(), decodeOptions, grid,
                             *placement.mapping, request.cutHeight);
        const std::size_t stride = static_cast<std::size_t>(width) * 4;
        std::vector<std::uint8_t> band;
        for (std::int32_t row = 0; row < rows; ++row) {
            ThrowIfCancelled(request.cancel);
            const TileBounds first = TileBoundsAt(tiles, row, 0);
            band.resize(stride * static_cast<std::size_t>(first.y1 - first.y0));
            raster.readRows(band.data(), stride, first.y1 - first.y0);
            tbb::parallel_for(std::int32_t{0}, columns, [&](std::int32_t column) {
                ThrowIfCancelled(request.cancel);
                const TileBounds b = TileBoundsAt(tiles, row, column);
                const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                                      static_cast<std::size_t>(column);
                bool opaque = true;
                const std::size_t w = static_cast<std::size_t>(b.x1 - b.x0);
                std::vector<std::uint8_t> rgb(w * 3 * static_cast<std::size_t>(b.y1 - b.y0));
                for (std::int32_t y = 0; y < b.y1 - b.y0; ++y) {
                    const std::uint8_t* from = band.data() + stride * static_cast<std::size_t>(y) +
                                               static_cast<std::size_t>(b.x0) * 4;
                    std::uint8_t* to = rgb.data() + w * 3 * static_cast<std::size_t>(y);
                    for (std::size_t x = 0; x < w; ++x) {
                        opaque = opaque && from[4 * x + 3] == 255;
                        to[3 * x] = from[4 * x];
                        to[3 * x + 1] = from[4 * x + 1];
                        to[3 * x + 2] = from[4 * x + 2];
                    }
                }
                const std::vector<std::uint8_t> bytes =
                    opaque ? EncodeTileImage(rgb.data(), w * 3, b.x1 - b.x0, b.y1 - b.y0, false)
                           : EncodePng(band.data() + static_cast<std::size_t>(b.x0) * 4, stride,
                                       b.x1 - b.x0, b.y1 - b.y0, 4);
                png[i] = opaque ? 0 : 1;
                const std::string jpg = TileFileName(request.paths.basePath, row, column);
                const std::string path = opaque ? jpg : jpg.substr(0, jpg.size() - 4) + ".png";
                if (store != nullptr) {
                    const std::string name = base + "_" + std::to_string(row) + "_" +
                                             std::to_string(column) + (opaque ? ".jpg" : ".png");
                    store->Keep(request.paths.listFolder + name, bytes.data(), bytes.size());
                } else {
                    staged[i] = StageFile(path, bytes.data(), bytes.size());
                }
                if (request.workDone) {
                    const std::lock_guard<std::mutex> lock(progress);
                    request.workDone(++done, count);
                }
            });
        }
        raster.finish();
        warnings = raster.warnings();
    });
    if (store == nullptr) {
        CommitStagedFiles(staged);
    }
    writer.BeginTileFolder(base);
    for (std::int32_t row = 0; row < rows; ++row) {
        for (std::int32_t column = 0; column < columns; ++column) {
            const TileBounds b = TileBoundsAt(tiles, row, column);
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                                  static_cast<std::size_t>(column);
            const std::string jpg = TileFileName(request.paths.basePath, row, column);
            OverlayImage image;
            image.name = base + "_" + std::to_string(row) + "_" + std::to_string(column);
            image.baseName = base;
            image.fileName = image.name + (png[i] != 0 ? ".png" : ".jpg");
            image.listFolder = request.paths.listFolder;
            image.path = png[i] != 0 ? jpg.substr(0, jpg.size() - 4) + ".png" : jpg;
            image.ground = NorthUpQuad(grid, b.x0, b.y0, b.x1, b.y1);
            image.northUp = true;
            writer.AddTileOverlay(image);
        }
    }
    writer.EndTileFolder();
    ReportWarnings(request, warnings);
}

void PublishPyramid(const PublishRequest& request, const GeoreferencedPhoto& photo,
                    DocumentWriter& writer) {
    if (writer.placement() != Placement::GroundQuad || request.transform == nullptr) {
        throw std::logic_error("super-overlays need the kml or kmz format");
    }
    PyramidOptions options;
    options.tileSize = request.pyramidTileSize;
    options.threads = request.jobs;
    options.cancel = request.cancel;
    if (request.workDone) {
        options.progress = [&request](std::int64_t done, std::int64_t total) {
            request.workDone(static_cast<std::size_t>(done), static_cast<std::size_t>(total));
        };
    }
    options.strict = request.strict;
    std::vector<JpegWarning> warnings;
    options.warnings = &warnings;
    if (request.northUp) {
        PublishNorthUpPyramid(request, photo, writer, options);
        ReportWarnings(request, warnings);
        return;
    }
    const PyramidPlan plan = PlanPyramid(photo.width, photo.height, request.pyramidTileSize);
    const std::string& name = request.paths.baseName;
    const SuperOverlayPhoto overlay(name, plan, photo.world, request.origin, *request.transform);
    OverlayImage root;
    root.name = name;
    root.baseName = name;
    root.fileName = name + "/" + NodeDocumentPath(0, 0, 0);
    // Checked once the photograph has decoded, so that a damaged photograph
    // reports its decode failure first.
    const auto placeLevelZero = [&] {
        root.ground = overlay.TileQuad(0, 0, 0);
        if (!IsPlaceable(root.ground)) {
            throw InvalidWorldFileError(request.paths.worldFilePath);
        }
    };
    if (ImageStore* store = writer.imageStore()) {
        // Inside an archive the tree lies where the photograph's name puts it.
        root.listFolder = request.paths.listFolder;
        StoredTree tree(*store, request.paths.listFolder + name + "/");
        BuildPyramid(photo.jpeg.data(), photo.jpeg.size(), options, tree);
        placeLevelZero();
        OnRequestThreads(request, [&] {
            overlay.WriteNodeDocuments(
                [&](const std::string& path, const std::string& text) { tree.Keep(path, text); });
        });
    } else {
        root.fileName = TreeName(request.paths) + "/" + NodeDocumentPath(0, 0, 0);
        PyramidFolder folder(MakeTreesFolder(request), plan);
        // The mark that tells a later run the tree is Ortholay's to replace.
        folder.WriteFile(kTreeMarkName, kTreeMarkText, sizeof kTreeMarkText - 1);
        BuildPyramid(photo.jpeg.data(), photo.jpeg.size(), options, folder);
        placeLevelZero();
        OnRequestThreads(request, [&] { overlay.WriteNodeDocuments(folder); });
        folder.Commit();
    }
    writer.AddPyramidLink(root);
    ReportWarnings(request, warnings);
}

}  // namespace

void PublishPhoto(const PublishRequest& request, const GeoreferencedPhoto& photo,
                  DocumentWriter& writer) {
    if (request.pyramid) {
        PublishPyramid(request, photo, writer);
        return;
    }
    if (request.northUp) {
        PublishNorthUpImages(request, photo, writer);
        return;
    }
    if (!request.cutOption) {
        const std::vector<JpegWarning> warnings = DecodeWhole(request, photo);
        const std::string fileName = request.paths.baseName + ".jpg";
        if (ImageStore* store = writer.imageStore()) {
            // The photograph's own bytes, as read: never re-encoded.
            store->Keep(request.paths.listFolder + fileName, photo.jpeg.data(), photo.jpeg.size());
        }
        writer.AddPhotoOverlay(MakeOverlay(request, photo, writer, request.paths.baseName, fileName,
                                           request.paths.photoPath,
                                           WholeImageBox(photo.world, photo.width, photo.height),
                                           {0, 0, photo.width, photo.height}));
        ReportWarnings(request, warnings);
        return;
    }
    PublishTiles(request, photo, writer);
}

}  // namespace ortholay
