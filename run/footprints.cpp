/*
 * Finds where each named world file's photograph lies on the ground in WGS84 and writes those
 * footprints as GeoJSON. ComputeFootprints checks the folder, prepares one SourceGrids for the
 * whole set, then places every photograph, either in list order on the caller's thread or in
 * parallel inside a TBB arena. A photograph that fails keeps its failure in its own record (placed
 * false, the error text) while the others go on; only a cancel stops the whole computation.
 * FootprintsGeoJson then writes one feature per name, in the order of the names.
 */
#include "run/footprints.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>

#include "common/error.h"
#include "common/jpeg_codec.h"
#include "georef/crs.h"
#include "georef/photo_paths.h"
#include "output/kml_writer.h"
#include "run/folder_listing.h"

namespace ortholay {

namespace {

double GroundMetres(const GeoPoint& a, const GeoPoint& b) {
    return static_cast<double>(GeodesicMetres(a, b));
}

// Place treats any non-finite corner as an invalid world file, so no NaN or infinity reaches the
// GeoJSON output.
bool Finite(const GroundQuad& quad) {
    for (const GeoPoint& p : {quad.lowerLeft, quad.lowerRight, quad.upperRight, quad.upperLeft}) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return false;
        }
    }
    return true;
}

// In the order a run meets the failures: the world file, the photograph's
// header, the values, then the grid and the corners.
void Place(const FootprintSettings& settings, SourceGrids& grids, PhotoFootprint& photo) {
    const PhotoPaths paths = DerivePhotoPaths(settings.folder, photo.name);
    photo.photoName = paths.baseName + ".jpg";
    photo.photoPath = paths.photoPath;
    const std::vector<std::string> items = ReadWorldFileItems(paths.worldFilePath);
    const JpegHeader header = ReadJpegFileHeader(paths.photoPath);
    photo.width = header.width;
    photo.height = header.height;
    photo.world = WorldFileFromItems(items);
    if (!PlacesAPhotograph(photo.world)) {
        throw InvalidWorldFileError(paths.worldFilePath);
    }
    const SourceGrid& grid = grids.ForPhoto(paths.basePath);
    photo.grid = grid.name;
    // A borrowed pointer into the SourceGrids that the FootprintSet owns, so it stays valid only
    // while that set is alive.
    photo.transform = grid.transform.get();
    // The whole photograph as the kml format places its overlay.
    photo.gridCorners =
        PixelRectGridQuad(photo.world, settings.origin, 0, 0, photo.width, photo.height);
    photo.corners = ToWgs84(*grid.transform, photo.gridCorners);
    if (!Finite(photo.corners)) {
        throw InvalidWorldFileError(paths.worldFilePath);
    }
    // Ground resolution is the mean of metres per pixel along the top edge and down the left edge.
    // For example, 800 m over 1000 columns gives 0.8 and 600 m over 800 rows gives 0.75, so the
    // result is 0.775. A zero-sized header leaves the field at its default.
    if (photo.width > 0 && photo.height > 0) {
        const double across = GroundMetres(photo.corners.upperLeft, photo.corners.upperRight) / photo.width;
        const double down = GroundMetres(photo.corners.upperLeft, photo.corners.lowerLeft) / photo.height;
        photo.groundResolution = (across + down) / 2;
    }
    photo.placed = true;
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the lead byte's range and the continuation bytes' 10xxxxxx form are checked.
    const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// A JSON string: UTF-8 kept, quotes, backslashes and control characters
// escaped; a byte that is not UTF-8 (a file name in another encoding)
// becomes U+FFFD, since JSON text is UTF-8 (RFC 8259).
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            const std::size_t n = Utf8SequenceAt(text, i);
            if (n == 0) {
                // Each bad byte becomes one U+FFFD, and scanning resumes at the next byte.
                out += "\ufffd";
            } else {
                out.append(text, i, n);
                // Skips the rest of the sequence; the loop's ++i steps past its last byte.
                i += n - 1;
            }
        } else if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.push_back(ch);
        }
    }
    return out + "\"";
}

// GeoJSON's position order: x (longitude) first, then y (latitude).
std::string Position(const GeoPoint& p) {
    return "[" + FormatDegrees(p.x) + ", " + FormatDegrees(p.y) + "]";
}

// Twice the signed area of the ring: positive when counter-clockwise with
// longitude east and latitude north.
long double SignedArea(const GeoPoint* ring, int n) {
    long double area = 0;
    for (int i = 0; i < n; ++i) {
        const GeoPoint& a = ring[i];
        const GeoPoint& b = ring[(i + 1) % n];
        // Shoelace sum; the modulo joins the last corner back to the first.
        area += a.x * b.y - b.x * a.y;
    }
    return area;
}

}  // namespace

FootprintSet ComputeFootprints(const FootprintSettings& settings) {
    CheckFolderListable(settings.folder);
    FootprintSet set;
    set.grids = std::make_unique<SourceGrids>(settings.sourceCrs);
    set.grids->PrepareChosen();
    set.photos.resize(settings.names.size());
    for (std::size_t i = 0; i < settings.names.size(); ++i) {
        set.photos[i].name = settings.names[i];
    }
    // Cancellation is checked before each photograph, and SilentAbort is rethrown so a cancel ends
    // the whole computation. Any other ortholay Error is recorded in that photograph's own slot,
    // which only its own task writes.
    const auto placeOne = [&](std::size_t i) {
        ThrowIfCancelled(settings.cancel);
        PhotoFootprint& photo = set.photos[i];
        try {
            Place(settings, *set.grids, photo);
        } catch (const SilentAbort&) {
            throw;
        } catch (const Error& e) {
            photo.placed = false;
            photo.error = e.what();
        }
    };
    // A job count of 1 runs everything on the caller's thread. Any other count gets an arena of
    // that many threads, and 0 or a negative count lets TBB choose.
    if (settings.jobs == 1) {
        for (std::size_t i = 0; i < set.photos.size(); ++i) {
            placeOne(i);
        }
    } else {
        tbb::task_arena arena(settings.jobs > 0 ? settings.jobs : tbb::task_arena::automatic);
        arena.execute([&] {
            tbb::parallel_for(std::size_t{0}, set.photos.size(), placeOne);
        });
    }
    return set;
}

std::string FootprintsGeoJson(const FootprintSet& set) {
    std::string out = "{\n\"type\": \"FeatureCollection\",\n\"features\": [";
    bool first = true;
    for (const PhotoFootprint& photo : set.photos) {
        // Every feature except the first is preceded by a comma.
        out += first ? "\n" : ",\n";
        first = false;
        out += "{\"type\": \"Feature\", \"properties\": {\"name\": " + JsonString(photo.photoName) +
               ", \"world_file\": " + JsonString(photo.name);
        if (photo.placed) {
            char resolution[32];
            // The resolution is written in metres with four decimals.
            std::snprintf(resolution, sizeof resolution, "%.4f", static_cast<double>(photo.groundResolution));
            out += ", \"width\": " + std::to_string(photo.width) + ", \"height\": " +
                   std::to_string(photo.height) + ", \"grid\": " + JsonString(photo.grid) +
                   ", \"resolution_m\": " + resolution + "}, \"geometry\": {\"type\": \"Polygon\", " +
                   "\"coordinates\": [[";
            GeoPoint ring[4] = {photo.corners.lowerLeft, photo.corners.lowerRight,
                                photo.corners.upperRight, photo.corners.upperLeft};
            // RFC 7946's right-hand rule: the outer ring counter-clockwise. A
            // world file with a positive E (rows going north) turns the
            // corners the other way.
            if (SignedArea(ring, 4) < 0) {
                // Swapping the second and fourth corners reverses the ring's direction while
                // keeping lowerLeft first.
                std::swap(ring[1], ring[3]);
            }
            for (const GeoPoint& p : ring) {
                out += Position(p) + ", ";
            }
            // The ring is closed by repeating its first position, since a GeoJSON linear ring must
            // end where it starts.
            out += Position(ring[0]) + "]]}}";
        } else {
            // A photograph that could not be placed still appears, with its error text and a null
            // geometry, so features line up with the names given.
            out += ", \"error\": " + JsonString(photo.error) + "}, \"geometry\": null}";
        }
    }
    out += "\n]\n}\n";
    return out;
}

}  // namespace ortholay
