// Publishing one ticked photograph: its decode, its overlay or its folder of
// tiles, with the convert and cut options taken into account.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "georef/ground_quad.h"
#include "georef/photo.h"
#include "georef/photo_paths.h"
#include "output/document_writer.h"

namespace ortholay {

struct PublishRequest {
    PhotoPaths paths;
    std::string href;  // for the whole-photograph overlay
    std::int32_t cutWidth = 800;
    std::int32_t cutHeight = 800;
    bool cutOption = false;
    bool convertOption = false;
    int jobs = 0;
    const std::atomic<bool>* cancel = nullptr;
    // For writers that place overlays by four ground corners: which pixel
    // point C and F name, and the conversion of grid corners to degrees.
    WorldFileOrigin origin = WorldFileOrigin::Centre;
    const GroundTransform* transform = nullptr;
    // The classic box with the convert option: null for the built-in TM2
    // series (TWD97 TM2 zone 121), else the transformation its south-west
    // and north-east corners go through (BoxToWgs84).
    const GroundTransform* classicTransform = nullptr;
    // Damaged-data warnings of the decode fail the photograph.
    bool strict = false;
    // Where the decode's corrupt-data warnings go (the library's texts), when
    // the photograph completes.
    std::vector<std::string>* warnings = nullptr;
    // Told how far the photograph has come: tiles made or rows decoded, out
    // of the total. Called from the threads doing the work, one at a time.
    std::function<void(std::size_t done, std::size_t total)> workDone;
    // A super-overlay instead of an overlay (kml family only): the
    // photograph's pyramid of tiles of pyramidTileSize pixels with its node
    // documents, in pyramidFolder/BASENAME (staged and put in place at once)
    // or, when the writer keeps images itself, in its image store under
    // BASENAME/.
    bool pyramid = false;
    std::int32_t pyramidTileSize = 256;
    // Every image north-up (kml family only): the photograph resampled into
    // its north-up WGS84 grid (georef/north_up.h) and placed by LatLonBox;
    // with the cut option that grid is cut, with a pyramid it is the
    // pyramid's image. A whole photograph becomes BASE_northup.png beside it
    // (or in the writer's image store); tiles are PNG where they hold some of
    // the transparent collar, JPEG elsewhere.
    bool northUp = false;
    std::string pyramidFolder;
};

// Decodes the photograph in full (every ticked photograph is, whatever the
// options) and hands `writer` its overlay, or with the cut option a folder
// with one overlay per tile, each tile's file written beside the photograph
// (or, when the writer keeps images itself, handed to its image store).
// Failures are thrown in the order a one-tile-at-a-time run meets them: the
// decode, then the tile grid, then tile by tile. A tile name held by a
// photograph (a JPEG with its world file) or by a folder fails with
// FileCreateError naming it before any tile is made. The tiles are put in
// place all together or not at all: after a failure every earlier tile file
// of the photograph is as it was.
void PublishPhoto(const PublishRequest& request, const GeoreferencedPhoto& photo,
                  DocumentWriter& writer);

}  // namespace ortholay
