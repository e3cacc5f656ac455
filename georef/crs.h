// Source grids other than the built-in TWD97 TM2 zone 121, through PROJ.
//
// A source grid is named by a preset (twd97-121, twd97-119, twd67-121,
// twd67-119), an EPSG code ("EPSG:3825"), a PROJ string or WKT, or read from
// a NAME.prj file beside a photograph (ESRI or OGC WKT). Each becomes a
// GroundTransform to WGS84 longitude and latitude, created once per run and
// grid. A transformation PROJ rates as "ballpark" (a datum shift it does not
// know, replaced by none) is never used. TWD67 TM2 zone 121 goes through the
// published four-parameter planar transformation to TWD97 TM2 zone 121 first;
// TWD67 TM2 zone 119 is refused. See docs/coordinate-systems.md.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "georef/geo_box.h"
#include "georef/ground_quad.h"

namespace ortholay {

// A named source grid, for the choice in the window and --list-crs.
struct CrsPreset {
    const char* name;         // as typed: "twd97-121"
    const char* definition;   // what PROJ is given: "EPSG:3826"
    const char* description;  // one line for the user
};

// The presets, the default first.
const std::vector<CrsPreset>& CrsPresets();

// The preset used when no grid is chosen and no .prj lies beside a photograph.
inline constexpr const char* kDefaultSourceCrs = "twd97-121";

// Where one photograph lies in its grid, as the run needs to know it.
struct PhotoPlace {
    // Its transformation to WGS84: the operation PROJ uses at the
    // photograph's centre as cs2cs would (lives as long as the grid).
    const GroundTransform* transform = nullptr;
    // A geographic grid and corners beyond 180 degrees of longitude or 90
    // of latitude: the world file is in other units (metres), or no place
    // on Earth at all.
    bool offTheGlobe = false;
    // Empty when the photograph lies within its grid's area of use (or the
    // grid states none); else what the user is told, e.g. "outside the area
    // of use of TWD97 / TM2 zone 119 (longitude 118 to 120, latitude 18.63
    // to 24.65)", or "partly outside ..." across its edge.
    std::string outsideAreaOfUse;
};

class AreaOperations;

// A source grid made ready for a run: its transformations to WGS84 and what
// the user is told it is.
struct SourceGrid {
    SourceGrid();
    ~SourceGrid();
    SourceGrid(SourceGrid&&) noexcept;
    SourceGrid& operator=(SourceGrid&&) noexcept;

    // The operation PROJ ranks first for the grid as a whole (the first that
    // is no ballpark and whose grid files are installed): for points of no
    // known photograph. Photographs go through Place.
    std::unique_ptr<GroundTransform> transform;
    std::string name;  // PROJ's name of the grid, e.g. "TWD97 / TM2 zone 121"
    // True when the grid is TWD97 TM2 zone 121 (EPSG:3826), the grid of
    // Tm2ToLongitude and Tm2ToLatitude.
    bool twd97Tm2Zone121 = false;
    // Longitude and latitude in degrees (a geographic coordinate system).
    bool geographic = false;

    // The place of a photograph whose corners in this grid are `corners`.
    // Each operation PROJ chooses is made ready once per grid; may be called
    // from several threads.
    PhotoPlace Place(const GroundQuad& corners) const;

    std::unique_ptr<AreaOperations> areas;  // null: `transform` everywhere
};

// The grid a text names: a preset name, an EPSG code, a PROJ string or WKT.
// Throws UnknownCrsError when PROJ cannot make a coordinate system of it, and
// the errors of the transformation (NoAccurateTransformError, ...).
SourceGrid CreateSourceGrid(const std::string& source);

// The grid a .prj file holds. Throws FileOpenError when the file cannot be
// opened (missing, a dangling or looping link, a folder, a pipe) and
// PrjReadError when it is larger than any .prj (seen before it is read) or
// PROJ cannot read a coordinate system in it.
SourceGrid CreateSourceGridFromPrj(const std::filesystem::path& prjFile);

// The published four-parameter planar transformation from TWD67 TM2 zone
// 121 to TWD97 TM2 zone 121, for Taiwan island: E97 = E67 + 807.8 + A E67 +
// B N67, N97 = N67 - 248.6 + A N67 + B E67 with A = 0.00001549 and
// B = 0.000006521 (good to about 1-2 m).
GeoPoint Twd67ToTwd97Tm2Zone121(GeoPoint twd67);

// West and south from the south-west corner, east and north from the
// north-east corner, each converted by `transform`; the rotation is kept.
// Grid units in, degrees out: the box of the classic document for a grid
// other than TWD97 TM2 zone 121.
GeoBox BoxToWgs84(const GroundTransform& transform, const GeoBox& gridBox);

// The grid of each photograph of a run. With a grid chosen, every photograph
// is in that grid, and a NAME.prj beside one must describe the same grid
// (PrjMismatchError otherwise). With none chosen, NAME.prj is read and used
// where there is one, and the default preset elsewhere. Each distinct grid
// is made ready once. ForPhoto may be called from several threads at once;
// what it returns lives as long as this object.
class SourceGrids {
public:
    // `chosen`: the text of the user's choice, empty when none was made.
    explicit SourceGrids(std::string chosen = {});
    ~SourceGrids();
    SourceGrids(const SourceGrids&) = delete;
    SourceGrids& operator=(const SourceGrids&) = delete;

    // Makes the chosen grid ready, so that a choice PROJ cannot read or
    // that is refused fails before any photograph; nothing without a choice.
    void PrepareChosen();

    // `basePath`: the photograph's path without its extension; the .prj is
    // basePath + ".prj" (or ".PRJ", ".Prj"). A name there that cannot be
    // read (a dangling or looping link among them) fails with its path.
    const SourceGrid& ForPhoto(const std::string& basePath);

private:
    std::string chosen_;
    std::mutex mutex_;
    std::unique_ptr<SourceGrid> chosenGrid_;
    // "" for the default grid, "prj:" + text for a .prj's grid
    std::map<std::string, std::unique_ptr<SourceGrid>> byPrjText_;
};

}  // namespace ortholay
