// Where the listed photographs lie, before anything is published: each one's
// footprint on its four true corners in WGS84, by the very transformation the
// kml format places its overlays with (PixelRectGridQuad of the whole
// photograph, then ToWgs84), so the map, the GeoJSON and the document agree
// to the last printed digit. Only the world file, the photograph's header
// and the grid are read, never the pixels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "georef/crs.h"
#include "georef/ground_quad.h"
#include "georef/world_file.h"

namespace ortholay {

struct FootprintSettings {
    std::string folder;
    std::vector<std::string> names;  // world-file names, in list order
    // As RunSettings::sourceCrs: empty for NAME.prj beside each photograph,
    // else twd97-121.
    std::string sourceCrs;
    WorldFileOrigin origin = WorldFileOrigin::Centre;
    int jobs = 0;  // 0: one thread per core
    const std::atomic<bool>* cancel = nullptr;
};

struct PhotoFootprint {
    std::string name;       // the world file as listed, "a01.jgw"
    std::string photoName;  // "a01.jpg"
    std::string photoPath;
    // False when the photograph cannot be placed; `error` says why (the
    // message a run would fail with).
    bool placed = false;
    std::string error;
    std::int32_t width = 0;  // pixels, from the JPEG header
    std::int32_t height = 0;
    std::string grid;  // the source grid's name, "TWD97 / TM2 zone 121"
    WorldFile world;
    GroundQuad gridCorners;  // in the source grid
    GroundQuad corners;      // WGS84 longitude (x) and latitude (y), degrees
    // Metres on the ground per pixel: the geodesic length of the upper edge
    // over the width and of the left edge over the height, averaged.
    long double groundResolution = 0;
    // The photograph's transformation to WGS84 (owned by the set's grids),
    // null when it has none.
    const GroundTransform* transform = nullptr;
};

struct FootprintSet {
    std::vector<PhotoFootprint> photos;  // in list order
    std::unique_ptr<SourceGrids> grids;  // owns every photograph's transform
};

// The footprint of every listed photograph, on all threads. A photograph
// that cannot be placed is kept with its error; a chosen grid that cannot be
// used throws before any photograph (UnknownCrsError, ...), a folder that
// cannot be listed FileOpenError(folder), a cancel SilentAbort.
FootprintSet ComputeFootprints(const FootprintSettings& settings);

// The set as an RFC 7946 GeoJSON FeatureCollection: one Feature per
// photograph in list order, a Polygon of its four corners (longitude first,
// counter-clockwise, the first corner repeated, nine decimals as the kml
// document prints them) with the properties name, world_file, width, height,
// grid, resolution_m; a photograph that cannot be placed has a null geometry
// and an "error" property. Lines end in "\n".
std::string FootprintsGeoJson(const FootprintSet& set);

}  // namespace ortholay
