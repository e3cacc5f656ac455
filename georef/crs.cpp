#include "georef/crs.h"

#include <geodesic.h>
#include <proj.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"
#include "common/shared_library.h"
#include "georef/proj_functions.h"

namespace ortholay {
namespace {

// PROJ is loaded when the first grid is made, not when the program starts:
// with its dependencies (curl, TLS, Kerberos, LDAP, TIFF, SQLite) it adds
// about 9 MB to every process that maps it, which runs in grid units
// (the classic format without --convert, a cut among them) never use.
// Its functions are called through this table, filled from the library
// this build was made against (ORTHOLAY_PROJ_LIBRARY, its soname; the list
// is in georef/proj_functions.h).
struct ProjFunctions {
#define ORTHOLAY_PROJ_DECLARE(name) decltype(&::name) name = nullptr;
    ORTHOLAY_PROJ_FUNCTIONS(ORTHOLAY_PROJ_DECLARE)
#undef ORTHOLAY_PROJ_DECLARE
};

ProjFunctions LoadProj() {
    const SharedLibrary library(ORTHOLAY_PROJ_LIBRARY);
    if (!library.loaded()) {
        throw NoAccurateTransformError(
            "the source grid", "PROJ (" ORTHOLAY_PROJ_LIBRARY ") cannot be loaded: " + library.error());
    }
    ProjFunctions functions;
#define ORTHOLAY_PROJ_LOOK_UP(name)                                                         \
    functions.name = reinterpret_cast<decltype(&::name)>(library.Symbol(#name));          \
    if (functions.name == nullptr) {                                                       \
        throw NoAccurateTransformError("the source grid", "PROJ (" ORTHOLAY_PROJ_LIBRARY \
                                                          ") has no " #name);              \
    }
    ORTHOLAY_PROJ_FUNCTIONS(ORTHOLAY_PROJ_LOOK_UP)
#undef ORTHOLAY_PROJ_LOOK_UP
    return functions;
}

// Loaded once, by the first thread that asks (a failure is thrown to each
// caller in turn, and tried again).
const ProjFunctions& Proj() {
    static const ProjFunctions functions = LoadProj();
    return functions;
}

}  // namespace
namespace {

// Owners of PROJ's C objects. A PJ must be destroyed before its context.
struct ContextDeleter {
    void operator()(PJ_CONTEXT* ctx) const { Proj().proj_context_destroy(ctx); }
};
struct PjDeleter {
    void operator()(PJ* pj) const { Proj().proj_destroy(pj); }
};
struct ListDeleter {
    void operator()(PJ_OBJ_LIST* list) const { Proj().proj_list_destroy(list); }
};
struct FactoryDeleter {
    void operator()(PJ_OPERATION_FACTORY_CONTEXT* factory) const {
        Proj().proj_operation_factory_context_destroy(factory);
    }
};
using Context = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;
using Pj = std::unique_ptr<PJ, PjDeleter>;
using PjList = std::unique_ptr<PJ_OBJ_LIST, ListDeleter>;
using Factory = std::unique_ptr<PJ_OPERATION_FACTORY_CONTEXT, FactoryDeleter>;

const std::vector<CrsPreset> kPresets = {
    {"twd97-121", "EPSG:3826", "TWD97 TM2 zone 121: Taiwan island (the default)"},
    {"twd97-119", "EPSG:3825", "TWD97 TM2 zone 119: Penghu, Kinmen, Matsu"},
    {"twd67-121", "EPSG:3828",
     "TWD67 TM2 zone 121: older archives of Taiwan island (four-parameter shift to TWD97, "
     "about 1-2 m)"},
    {"twd67-119", "EPSG:3827",
     "TWD67 TM2 zone 119: older archives of Penghu (refused: no published transformation)"},
};

// The published planar four-parameter transformation from TWD67 TM2 zone 121
// to TWD97 TM2 zone 121, for Taiwan island only (about 1-2 m).
constexpr long double kTwd67ShiftEast = 807.8L;
constexpr long double kTwd67ShiftNorth = -248.6L;
constexpr long double kTwd67A = 0.00001549L;
constexpr long double kTwd67B = 0.000006521L;

// A .prj file is a line or two of WKT; anything far larger is no .prj.
constexpr std::size_t kMaxPrjBytes = 1 << 20;

Context NewContext() {
    Context ctx(Proj().proj_context_create());
    if (!ctx) {
        throw OutOfMemoryError();
    }
    // Failures reach the user as Ortholay's own messages, not PROJ's log.
    Proj().proj_log_level(ctx.get(), PJ_LOG_NONE);
    return ctx;
}

std::string LastProjError(PJ_CONTEXT* ctx) {
    const int code = Proj().proj_context_errno(ctx);
    const char* text = code != 0 ? Proj().proj_context_errno_string(ctx, code) : nullptr;
    return text != nullptr ? text : "not a coordinate system";
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool IsUsableCrs(const PJ* crs) {
    if (crs == nullptr || Proj().proj_is_crs(crs) == 0) {
        return false;
    }
    const PJ_TYPE type = Proj().proj_get_type(crs);
    return type != PJ_TYPE_GEOCENTRIC_CRS && type != PJ_TYPE_VERTICAL_CRS &&
           type != PJ_TYPE_ENGINEERING_CRS && type != PJ_TYPE_TEMPORAL_CRS;
}

// The coordinate system a preset name, EPSG code, PROJ string or WKT names.
Pj CrsFromText(PJ_CONTEXT* ctx, const std::string& text) {
    std::string definition = Trimmed(text);
    for (const CrsPreset& preset : kPresets) {
        if (definition == preset.name) {
            definition = preset.definition;
        }
    }
    // "+proj=tmerc ..." alone is an operation to PROJ; as a source grid it
    // means the projected coordinate system.
    const bool projString = definition.rfind('+', 0) == 0 || definition.rfind("proj=", 0) == 0;
    if (projString && definition.find("type=crs") == std::string::npos) {
        definition += " +type=crs";
    }
    Pj crs(definition.empty() ? nullptr : Proj().proj_create(ctx, definition.c_str()));
    if (!IsUsableCrs(crs.get())) {
        throw UnknownCrsError(text);
    }
    return crs;
}

// The coordinate system of a .prj file's text (ESRI or OGC WKT; PROJ tells
// the ESRI dialect apart itself).
Pj CrsFromPrjText(PJ_CONTEXT* ctx, const std::string& path, std::string text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    text = Trimmed(text);
    if (text.empty()) {
        throw PrjReadError(path, "the file is empty");
    }
    if (text.find('\0') != std::string::npos) {
        throw PrjReadError(path, "the file is not text");
    }
    PROJ_STRING_LIST warnings = nullptr;
    PROJ_STRING_LIST grammarErrors = nullptr;
    Pj crs(Proj().proj_create_from_wkt(ctx, text.c_str(), nullptr, &warnings, &grammarErrors));
    std::string reason;
    if (grammarErrors != nullptr && grammarErrors[0] != nullptr) {
        reason = grammarErrors[0];
    } else if (!crs) {
        reason = LastProjError(ctx);
    } else if (!IsUsableCrs(crs.get())) {
        reason = "it holds no horizontal coordinate system";
    }
    // Warnings (an unknown authority code, a parameter PROJ fills in) leave a
    // usable coordinate system and are not shown.
    Proj().proj_string_list_destroy(warnings);
    Proj().proj_string_list_destroy(grammarErrors);
    if (!reason.empty()) {
        throw PrjReadError(path, reason);
    }
    return crs;
}

// The size is looked at before anything is read, so a huge (or sparse)
// file costs neither time nor memory.
std::string ReadPrjText(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFileWithin(path, kMaxPrjBytes, bytes)) {
        throw PrjReadError(path, "the file is too large for a .prj");
    }
    return std::string(bytes.begin(), bytes.end());
}

bool SameGrid(PJ_CONTEXT* ctx, const PJ* a, const PJ* b) {
    return Proj().proj_is_equivalent_to_with_ctx(ctx, a, b, PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS) !=
           0;
}

bool IsGrid(PJ_CONTEXT* ctx, const PJ* crs, const char* epsg) {
    Pj other(Proj().proj_create(ctx, epsg));
    return other && SameGrid(ctx, crs, other.get());
}

// A transformation from one grid to WGS84 longitude and latitude, through
// PROJ. PJ objects may be used by one thread at a time only: each thread
// gets its own context and its own copy of the operation on first use.
class ProjTransform final : public GroundTransform {
public:
    ProjTransform(Context ctx, Pj operation, std::string gridName)
        : ctx_(std::move(ctx)),
          operation_(std::move(operation)),
          gridName_(std::move(gridName)),
          serial_(nextSerial_.fetch_add(1) + 1) {}

    ~ProjTransform() override {
        for (ThreadCopy& copy : copies_) {
            Proj().proj_destroy(copy.operation);
            Proj().proj_context_destroy(copy.ctx);
        }
    }

    ProjTransform(const ProjTransform&) = delete;
    ProjTransform& operator=(const ProjTransform&) = delete;

    GeoPoint ToWgs84(GeoPoint grid) const override {
        PJ* operation = ForThisThread();
        PJ_COORD in = Proj().proj_coord(static_cast<double>(grid.x), static_cast<double>(grid.y), 0, 0);
        const PJ_COORD out = Proj().proj_trans(operation, PJ_FWD, in);
        if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y) || out.xy.x == HUGE_VAL) {
            Proj().proj_errno_reset(operation);
            throw PointTransformError(grid.x, grid.y, gridName_);
        }
        return {out.xy.x, out.xy.y};
    }

    // The same operation run backwards: what a north-up grid's control
    // points go through, so they agree with the corners the kml format
    // places.
    GeoPoint FromWgs84(GeoPoint lonLat, GeoPoint /*guess*/) const override {
        PJ* operation = ForThisThread();
        PJ_COORD in = Proj().proj_coord(static_cast<double>(lonLat.x), static_cast<double>(lonLat.y), 0, 0);
        const PJ_COORD out = Proj().proj_trans(operation, PJ_INV, in);
        if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y) || out.xy.x == HUGE_VAL) {
            Proj().proj_errno_reset(operation);
            throw PointTransformError(lonLat.x, lonLat.y, gridName_);
        }
        return {out.xy.x, out.xy.y};
    }

private:
    struct ThreadCopy {
        std::thread::id thread;
        PJ_CONTEXT* ctx;
        PJ* operation;
    };

    // The calling thread's copy. The last one a thread used is remembered in
    // a thread_local, so the lock is taken only on a thread's first point or
    // when it switches between grids. Serials are never reused, so a copy
    // remembered from a destroyed transform is never matched.
    PJ* ForThisThread() const {
        struct LastUsed {
            std::uint64_t serial = 0;
            PJ* operation = nullptr;
        };
        thread_local LastUsed last;
        if (last.serial == serial_) {
            return last.operation;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        PJ* operation = nullptr;
        for (const ThreadCopy& copy : copies_) {
            // A thread id is reused only after its thread has ended, and a
            // thread's copy is never used by two threads at once.
            if (copy.thread == self) {
                operation = copy.operation;
            }
        }
        if (operation == nullptr) {
            Context ctx = NewContext();
            Pj copy(Proj().proj_clone(ctx.get(), operation_.get()));
            if (!copy) {
                throw OutOfMemoryError();
            }
            copies_.push_back({self, ctx.get(), copy.get()});
            ctx.release();
            operation = copy.release();
        }
        last = {serial_, operation};
        return operation;
    }

    static inline std::atomic<std::uint64_t> nextSerial_{0};

    Context ctx_;    // only for operation_, which is only cloned, under mutex_
    Pj operation_;
    std::string gridName_;
    std::uint64_t serial_;
    mutable std::mutex mutex_;
    mutable std::vector<ThreadCopy> copies_;
};

// TWD67 TM2 zone 121: the four-parameter shift to TWD97 TM2 zone 121, then
// PROJ from there.
class Twd67Tm2Zone121Transform final : public GroundTransform {
public:
    explicit Twd67Tm2Zone121Transform(std::unique_ptr<GroundTransform> twd97)
        : twd97_(std::move(twd97)) {}

    GeoPoint ToWgs84(GeoPoint grid) const override {
        return twd97_->ToWgs84(Twd67ToTwd97Tm2Zone121(grid));
    }

    // PROJ back to TWD97, then the four-parameter shift undone (a 2 x 2
    // linear system).
    GeoPoint FromWgs84(GeoPoint lonLat, GeoPoint guess) const override {
        const GeoPoint twd97 = twd97_->FromWgs84(lonLat, Twd67ToTwd97Tm2Zone121(guess));
        const long double a = 1 + kTwd67A;
        const long double b = kTwd67B;
        const long double e = twd97.x - kTwd67ShiftEast;
        const long double n = twd97.y - kTwd67ShiftNorth;
        const long double det = a * a - b * b;
        return {(a * e - b * n) / det, (a * n - b * e) / det};
    }

private:
    std::unique_ptr<GroundTransform> twd97_;
};

// The grid's transformation as a whole, owned by its operations.
class SharedTransform final : public GroundTransform {
public:
    explicit SharedTransform(const GroundTransform& whole) : whole_(whole) {}
    GeoPoint ToWgs84(GeoPoint grid) const override { return whole_.ToWgs84(grid); }

private:
    const GroundTransform& whole_;
};

// A rectangle of longitude and latitude in degrees, as PROJ gives areas of
// use: west greater than east when it crosses the 180th meridian.
struct LonLatArea {
    long double west = 0;
    long double south = 0;
    long double east = 0;
    long double north = 0;
};

const char* const kBallparkOnly =
    "PROJ knows only a ballpark one, which leaves out the datum shift and can be hundreds of "
    "metres off";

// A factory of operations to WGS84 as cs2cs would use them: operations whose
// grid files are not installed are left out, and an operation counts where
// its area of use meets the grid's.
Factory NewFactory(PJ_CONTEXT* c, const std::string& name) {
    Factory factory(Proj().proj_create_operation_factory_context(c, nullptr));
    if (!factory) {
        throw NoAccurateTransformError(name, "PROJ's database cannot be read (" +
                                                 LastProjError(c) + ")");
    }
    Proj().proj_operation_factory_context_set_grid_availability_use(
        c, factory.get(), PROJ_GRID_AVAILABILITY_DISCARD_OPERATION_IF_MISSING_GRID);
    Proj().proj_operation_factory_context_set_spatial_criterion(
        c, factory.get(), PROJ_SPATIAL_CRITERION_PARTIAL_INTERSECTION);
    return factory;
}

// True for an operation Ortholay may use: no ballpark step, grids at hand.
bool IsAccurate(PJ_CONTEXT* c, const PJ* operation, bool& ballpark) {
    if (Proj().proj_coordoperation_has_ballpark_transformation(c, operation) != 0) {
        ballpark = true;
        return false;
    }
    return Proj().proj_coordoperation_is_instantiable(c, operation) != 0;
}

std::optional<LonLatArea> AreaOfUse(PJ_CONTEXT* c, const PJ* object) {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
    if (Proj().proj_get_area_of_use(c, object, &west, &south, &east, &north, nullptr) == 0 ||
        west < -180 || east > 180 || south < -90 || north > 90 || south > north) {
        return std::nullopt;
    }
    return LonLatArea{west, south, east, north};
}

// The longitude intervals of an area: one, or two where it crosses 180.
int LongitudeSpans(const LonLatArea& area, long double spans[2][2]) {
    if (area.west <= area.east) {
        spans[0][0] = area.west;
        spans[0][1] = area.east;
        return 1;
    }
    spans[0][0] = area.west;
    spans[0][1] = 180;
    spans[1][0] = -180;
    spans[1][1] = area.east;
    return 2;
}

enum class Overlap { None, Partial, Whole };

// How much of `inner` lies within `outer`.
Overlap OverlapOf(const LonLatArea& outer, const LonLatArea& inner) {
    if (inner.south > outer.north || inner.north < outer.south) {
        return Overlap::None;
    }
    long double outerSpans[2][2];
    long double innerSpans[2][2];
    const int outerCount = LongitudeSpans(outer, outerSpans);
    const int innerCount = LongitudeSpans(inner, innerSpans);
    bool meets = false;
    bool allWithin = true;
    for (int i = 0; i < innerCount; ++i) {
        bool within = false;
        for (int o = 0; o < outerCount; ++o) {
            if (innerSpans[i][0] <= outerSpans[o][1] && innerSpans[i][1] >= outerSpans[o][0]) {
                meets = true;
            }
            if (innerSpans[i][0] >= outerSpans[o][0] && innerSpans[i][1] <= outerSpans[o][1]) {
                within = true;
            }
        }
        allWithin = allWithin && within;
    }
    if (!meets) {
        return Overlap::None;
    }
    const bool latitudeWithin = inner.south >= outer.south && inner.north <= outer.north;
    return allWithin && latitudeWithin ? Overlap::Whole : Overlap::Partial;
}

// "118", "-120.5", "24.65": degrees as EPSG states areas, to the hundredth.
std::string Degrees(long double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2Lf", value);
    std::string result = text;
    result.erase(result.find_last_not_of('0') + 1);
    if (!result.empty() && result.back() == '.') {
        result.pop_back();
    }
    return result == "-0" ? "0" : result;
}

std::string DescribeArea(const LonLatArea& area) {
    return "longitude " + Degrees(area.west) + " to " + Degrees(area.east) + ", latitude " +
           Degrees(area.south) + " to " + Degrees(area.north);
}

bool IsGeographic(PJ_CONTEXT* c, const PJ* crs) {
    switch (Proj().proj_get_type(crs)) {
        case PJ_TYPE_GEOGRAPHIC_2D_CRS:
        case PJ_TYPE_GEOGRAPHIC_3D_CRS:
            return true;
        case PJ_TYPE_COMPOUND_CRS: {
            const Pj horizontal(Proj().proj_crs_get_sub_crs(c, crs, 0));
            return horizontal && IsGeographic(c, horizontal.get());
        }
        case PJ_TYPE_BOUND_CRS: {
            const Pj base(Proj().proj_get_source_crs(c, crs));
            return base && IsGeographic(c, base.get());
        }
        default:
            return false;
    }
}

}  // namespace

// The operations of one grid to WGS84, one for each photograph: the one
// PROJ chooses at the photograph's centre when it converts points as cs2cs
// does (proj_create_crs_to_crs: of the operations whose area holds the
// point, the most accurate), so that the photograph's corners agree with
// cs2cs anywhere on Earth (NAD27 in California goes through the operation
// for the United States, not Canada's, which PROJ ranks first for the zone
// as a whole). Every corner and tile of a photograph goes through its one
// operation. An operation PROJ falls back to that is a ballpark (a point
// outside every known area) is never used; the grid's whole operation is.
//
// Each operation is made ready once: the centre's result is compared with
// those of the operations already in hand (equal to the bit means the same
// operation), so a photograph costs two or three point conversions, and
// PROJ is asked which operation it used only for a new one.
class AreaOperations {
public:
    // `crs`: the grid the operations start from (TWD97 TM2 zone 121 for
    // TWD67 TM2 zone 121, whose corners are shifted first: `twd67`).
    // Throws NoAccurateTransformError when no operation of the grid as a
    // whole is accurate.
    AreaOperations(Context ctx, Pj crs, std::string name, bool twd67, bool geographic,
                   std::optional<LonLatArea> areaOfUse)
        : ctx_(std::move(ctx)),
          crs_(std::move(crs)),
          name_(std::move(name)),
          twd67_(twd67),
          geographic_(geographic),
          areaOfUse_(areaOfUse) {
        PJ_CONTEXT* c = ctx_.get();
        const Pj wgs84(Proj().proj_create(c, "EPSG:4326"));
        if (!wgs84) {
            throw NoAccurateTransformError(name_, "PROJ's database cannot be read (" +
                                                      LastProjError(c) + ")");
        }
        Pj whole = WholeOperation(wgs84.get());
        wholeTransform_ = MakeTransform(whole.get());
        // As cs2cs makes it: every operation PROJ knows between the two,
        // each with its area, the one for a point chosen at the point.
        const Pj perPoint(Proj().proj_create_crs_to_crs_from_pj(c, crs_.get(), wgs84.get(), nullptr,
                                                         nullptr));
        if (perPoint) {
            perPoint_.reset(Proj().proj_normalize_for_visualization(c, perPoint.get()));
        }
        known_.push_back({std::move(whole), wholeTransform_.get()});
        // From the grid to its own longitude and latitude: a conversion
        // without any datum shift, good enough to say where a photograph is.
        const Pj geodetic(Proj().proj_crs_get_geodetic_crs(c, crs_.get()));
        const Pj conversion(geodetic ? Proj().proj_create_crs_to_crs_from_pj(c, crs_.get(), geodetic.get(),
                                                                      nullptr, nullptr)
                                     : nullptr);
        if (conversion) {
            toLonLat_.reset(Proj().proj_normalize_for_visualization(c, conversion.get()));
        }
    }

    AreaOperations(const AreaOperations&) = delete;
    AreaOperations& operator=(const AreaOperations&) = delete;

    const GroundTransform& whole() const { return *wholeTransform_; }

    PhotoPlace Place(const GroundQuad& corners) {
        PhotoPlace place;
        place.transform = wholeTransform_.get();
        GeoPoint points[4] = {corners.lowerLeft, corners.lowerRight, corners.upperRight,
                              corners.upperLeft};
        if (geographic_) {
            for (const GeoPoint& p : points) {
                if (!(std::fabs(p.x) <= 180 && std::fabs(p.y) <= 90)) {
                    place.offTheGlobe = true;
                    return place;
                }
            }
        }
        if (twd67_) {
            for (GeoPoint& p : points) {
                p = Twd67ToTwd97Tm2Zone121(p);
            }
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (areaOfUse_) {
            const std::optional<LonLatArea> area = AreaOf(points);
            const Overlap overlap = area ? OverlapOf(*areaOfUse_, *area) : Overlap::Whole;
            if (overlap != Overlap::Whole) {
                place.outsideAreaOfUse = std::string(overlap == Overlap::None ? "" : "partly ") +
                                         "outside the area of use of " + name_ + " (" +
                                         DescribeArea(*areaOfUse_) + ")";
            }
        }
        const GeoPoint centre{(points[0].x + points[1].x + points[2].x + points[3].x) / 4,
                              (points[0].y + points[1].y + points[2].y + points[3].y) / 4};
        place.transform = &AtPoint(centre);
        return place;
    }

private:
    struct Known {
        Pj operation;  // in ctx_, longitude and latitude order
        const GroundTransform* transform;  // null: a ballpark, never used
    };

    // The first operation PROJ ranks for the grid as a whole that is no
    // ballpark and whose grids are at hand: for points of unknown area.
    Pj WholeOperation(const PJ* wgs84) {
        PJ_CONTEXT* c = ctx_.get();
        const Factory factory = NewFactory(c, name_);
        const PjList operations(Proj().proj_create_operations(c, crs_.get(), wgs84, factory.get()));
        const int count = operations ? Proj().proj_list_get_count(operations.get()) : 0;
        bool ballpark = false;
        for (int i = 0; i < count; ++i) {
            const Pj operation(Proj().proj_list_get(c, operations.get(), i));
            if (operation && IsAccurate(c, operation.get(), ballpark)) {
                Pj lonLat(Proj().proj_normalize_for_visualization(c, operation.get()));
                if (!lonLat) {
                    throw NoAccurateTransformError(name_, LastProjError(c));
                }
                return lonLat;
            }
        }
        throw NoAccurateTransformError(name_, ballpark ? kBallparkOnly : "PROJ knows none");
    }

    // The transformation of the operation PROJ uses at `point`.
    const GroundTransform& AtPoint(GeoPoint point) {
        if (!perPoint_) {
            return *wholeTransform_;
        }
        const PJ_COORD in = Proj().proj_coord(static_cast<double>(point.x), static_cast<double>(point.y), 0, 0);
        const PJ_COORD out = Proj().proj_trans(perPoint_.get(), PJ_FWD, in);
        if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y) || out.xy.x == HUGE_VAL) {
            Proj().proj_errno_reset(perPoint_.get());
            return *wholeTransform_;
        }
        for (const Known& known : known_) {
            const PJ_COORD same = Proj().proj_trans(known.operation.get(), PJ_FWD, in);
            if (same.xy.x == out.xy.x && same.xy.y == out.xy.y) {
                return known.transform != nullptr ? *known.transform : *wholeTransform_;
            }
        }
        PJ_CONTEXT* c = ctx_.get();
        Pj used(Proj().proj_trans_get_last_used_operation(perPoint_.get()));
        if (!used) {
            return *wholeTransform_;
        }
        bool ballpark = false;
        const GroundTransform* transform = nullptr;
        if (IsAccurate(c, used.get(), ballpark)) {
            made_.push_back(MakeTransform(used.get()));
            transform = made_.back().get();
        }
        known_.push_back({std::move(used), transform});
        return transform != nullptr ? *transform : *wholeTransform_;
    }

    // The longitude and latitude box of the points, none when one of them
    // cannot be converted.
    std::optional<LonLatArea> AreaOf(const GeoPoint (&points)[4]) const {
        if (!toLonLat_) {
            return std::nullopt;
        }
        long double lon[4];
        long double lat[4];
        for (int k = 0; k < 4; ++k) {
            const PJ_COORD out =
                Proj().proj_trans(toLonLat_.get(), PJ_FWD,
                           Proj().proj_coord(static_cast<double>(points[k].x),
                                      static_cast<double>(points[k].y), 0, 0));
            if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y) || out.xy.x == HUGE_VAL) {
                Proj().proj_errno_reset(toLonLat_.get());
                return std::nullopt;
            }
            lon[k] = out.xy.x;
            lat[k] = out.xy.y;
        }
        LonLatArea area{*std::min_element(lon, lon + 4), *std::min_element(lat, lat + 4),
                        *std::max_element(lon, lon + 4), *std::max_element(lat, lat + 4)};
        if (area.east - area.west > 180) {
            // Across the 180th meridian: from the westernmost eastern
            // longitude round to the easternmost western one.
            area.west = 180;
            area.east = -180;
            for (const long double x : lon) {
                if (x >= 0) {
                    area.west = std::min(area.west, x);
                } else {
                    area.east = std::max(area.east, x);
                }
            }
        }
        return area;
    }

    // A transformation of its own for `operation` (made in ctx_, in
    // longitude, latitude order), with its own context.
    std::unique_ptr<GroundTransform> MakeTransform(const PJ* operation) {
        Context own = NewContext();
        Pj copy(Proj().proj_clone(own.get(), operation));
        if (!copy) {
            throw OutOfMemoryError();
        }
        auto transform = std::make_unique<ProjTransform>(std::move(own), std::move(copy), name_);
        if (twd67_) {
            return std::make_unique<Twd67Tm2Zone121Transform>(std::move(transform));
        }
        return transform;
    }

    // Declared first, destroyed last: every PJ below belongs to it.
    Context ctx_;
    Pj crs_;
    Pj perPoint_;
    Pj toLonLat_;
    const std::string name_;
    const bool twd67_;
    const bool geographic_;
    const std::optional<LonLatArea> areaOfUse_;
    std::unique_ptr<GroundTransform> wholeTransform_;
    std::vector<std::unique_ptr<GroundTransform>> made_;
    std::vector<Known> known_;
    std::mutex mutex_;
};

namespace {

// The grid of `crs`. Every PJ made in `ctx` is destroyed before `ctx`: the
// caller declares `crs` after `ctx`, and both move into the grid's
// operations together.
SourceGrid GridFromCrs(Context& ctx, Pj& crs) {
    PJ_CONTEXT* c = ctx.get();
    SourceGrid grid;
    const char* name = Proj().proj_get_name(crs.get());
    grid.name = name != nullptr ? name : "the source grid";
    if (IsGrid(c, crs.get(), "EPSG:3827")) {
        throw NoAccurateTransformError(
            grid.name, "no published transformation from TWD67 to TWD97 with a stated accuracy is "
                       "known outside Taiwan island (zone 119: Penghu), and Ortholay does not "
                       "guess one");
    }
    grid.geographic = IsGeographic(c, crs.get());
    const std::optional<LonLatArea> areaOfUse = AreaOfUse(c, crs.get());
    const bool twd67 = IsGrid(c, crs.get(), "EPSG:3828");
    if (twd67) {
        crs.reset(Proj().proj_create(c, "EPSG:3826"));
        if (!crs) {
            throw UnknownCrsError("EPSG:3826");
        }
    } else {
        grid.twd97Tm2Zone121 = IsGrid(c, crs.get(), "EPSG:3826");
    }
    grid.areas = std::make_unique<AreaOperations>(std::move(ctx), std::move(crs), grid.name, twd67,
                                                  grid.geographic, areaOfUse);
    // The grid's own transformation is the areas' whole one, so that points
    // of unknown area and photographs agree where PROJ's choice is the same.
    grid.transform = std::make_unique<SharedTransform>(grid.areas->whole());
    return grid;
}

// The .prj beside a photograph: any name there counts, a link whose target
// is missing or that loops included, so that such a file fails the run by
// its name (reading it cannot open it) instead of leaving the photograph
// silently in the default grid.
std::string PrjPathFor(const std::string& basePath) {
    for (const char* extension : {".prj", ".PRJ", ".Prj"}) {
        const std::string path = basePath + extension;
        if (NameIsTaken(path)) {
            return path;
        }
    }
    return {};
}

}  // namespace

const std::vector<CrsPreset>& CrsPresets() { return kPresets; }

GeoPoint Twd67ToTwd97Tm2Zone121(GeoPoint twd67) {
    const long double e = twd67.x;
    const long double n = twd67.y;
    return {e + kTwd67ShiftEast + kTwd67A * e + kTwd67B * n,
            n + kTwd67ShiftNorth + kTwd67A * n + kTwd67B * e};
}

SourceGrid::SourceGrid() = default;
SourceGrid::~SourceGrid() = default;
SourceGrid::SourceGrid(SourceGrid&&) noexcept = default;
SourceGrid& SourceGrid::operator=(SourceGrid&&) noexcept = default;

PhotoPlace SourceGrid::Place(const GroundQuad& corners) const {
    if (!areas) {
        PhotoPlace place;
        place.transform = transform.get();
        return place;
    }
    return areas->Place(corners);
}

SourceGrid CreateSourceGrid(const std::string& source) {
    Context ctx = NewContext();
    Pj crs = CrsFromText(ctx.get(), source);
    return GridFromCrs(ctx, crs);
}

SourceGrid CreateSourceGridFromPrj(const std::filesystem::path& prjFile) {
    const std::string path = platform::Utf8FromPath(prjFile);
    const std::string text = ReadPrjText(path);
    Context ctx = NewContext();
    Pj crs = CrsFromPrjText(ctx.get(), path, text);
    return GridFromCrs(ctx, crs);
}

GeoBox BoxToWgs84(const GroundTransform& transform, const GeoBox& gridBox) {
    const GeoPoint southWest = transform.ToWgs84({gridBox.west, gridBox.south});
    const GeoPoint northEast = transform.ToWgs84({gridBox.east, gridBox.north});
    GeoBox degrees;
    degrees.west = southWest.x;
    degrees.south = southWest.y;
    degrees.east = northEast.x;
    degrees.north = northEast.y;
    degrees.rotation = gridBox.rotation;
    return degrees;
}

SourceGrids::SourceGrids(std::string chosen) : chosen_(Trimmed(chosen)) {}

SourceGrids::~SourceGrids() = default;

void SourceGrids::PrepareChosen() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!chosen_.empty() && !chosenGrid_) {
        chosenGrid_ = std::make_unique<SourceGrid>(CreateSourceGrid(chosen_));
    }
}

const SourceGrid& SourceGrids::ForPhoto(const std::string& basePath) {
    const std::string prjPath = PrjPathFor(basePath);
    const std::string prjText = prjPath.empty() ? std::string() : ReadPrjText(prjPath);
    // The default grid's key cannot be mistaken for any .prj's text.
    const std::string key = prjPath.empty() ? std::string() : "prj:" + prjText;

    const std::lock_guard<std::mutex> lock(mutex_);
    if (!chosen_.empty()) {
        if (!chosenGrid_) {
            chosenGrid_ = std::make_unique<SourceGrid>(CreateSourceGrid(chosen_));
        }
        // A .prj beside the photograph must agree with the choice; each
        // distinct text is compared once (a null entry marks it as checked).
        if (!prjPath.empty() && byPrjText_.find(key) == byPrjText_.end()) {
            Context ctx = NewContext();
            const Pj fromPrj = CrsFromPrjText(ctx.get(), prjPath, prjText);
            const Pj chosenCrs = CrsFromText(ctx.get(), chosen_);
            if (!SameGrid(ctx.get(), fromPrj.get(), chosenCrs.get())) {
                throw PrjMismatchError(prjPath, chosen_);
            }
            byPrjText_.emplace(key, nullptr);
        }
        return *chosenGrid_;
    }
    auto found = byPrjText_.find(key);
    if (found == byPrjText_.end()) {
        SourceGrid grid = prjPath.empty()
                              ? CreateSourceGrid(kDefaultSourceCrs)
                              : CreateSourceGridFromPrj(platform::PathFromUtf8(prjPath));
        found = byPrjText_.emplace(key, std::make_unique<SourceGrid>(std::move(grid))).first;
    }
    return *found->second;
}

// WGS84's geodesic, through PROJ's own geodesic routines (loaded with the
// rest of PROJ), for ground lengths on the ellipsoid.
long double GeodesicMetres(GeoPoint a, GeoPoint b) {
    static const geod_geodesic geodesic = [] {
        geod_geodesic g{};
        Proj().geod_init(&g, 6378137.0, 1 / 298.257223563);
        return g;
    }();
    double metres = 0;
    Proj().geod_inverse(&geodesic, static_cast<double>(a.y), static_cast<double>(a.x),
                        static_cast<double>(b.y), static_cast<double>(b.x), &metres, nullptr, nullptr);
    return metres;
}

}  // namespace ortholay
