#include "run/publish.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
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
#include "georef/tile_grid.h"
#include "georef/tm2.h"
#include "georef/world_file.h"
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
        store_.KeepTreeFile(prefix_ + NodeTilePath(tile.level, tile.column, tile.row),
                            tile.jpeg.data(), tile.jpeg.size());
    }
    void Keep(const std::string& path, const std::string& text) {
        store_.KeepTreeFile(prefix_ + path, reinterpret_cast<const std::uint8_t*>(text.data()),
                            text.size());
    }

private:
    ImageStore& store_;
    std::string prefix_;
};

// The folder that holds the trees: made when missing, FileCreateError when
// something else holds its name.
void MakeTreesFolder(const std::string& folder) {
    const int made = platform::MakeFolder(folder);
    if (made != 0 && made != EEXIST) {
        throw FileCreateError(folder);
    }
    platform::FileStatus st;
    if (platform::Status(folder, true, &st) != 0 || st.kind != platform::FileKind::kFolder) {
        throw FileCreateError(folder);
    }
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
        MakeTreesFolder(request.pyramidFolder);
        PyramidFolder folder(request.pyramidFolder + "/" + name, plan);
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
