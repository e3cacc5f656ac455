#include "georef/crs.h"

#include <proj.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"

namespace ortholay {
namespace {

// Owners of PROJ's C objects. A PJ must be destroyed before its context.
struct ContextDeleter {
    void operator()(PJ_CONTEXT* ctx) const { proj_context_destroy(ctx); }
};
struct PjDeleter {
    void operator()(PJ* pj) const { proj_destroy(pj); }
};
struct ListDeleter {
    void operator()(PJ_OBJ_LIST* list) const { proj_list_destroy(list); }
};
struct FactoryDeleter {
    void operator()(PJ_OPERATION_FACTORY_CONTEXT* factory) const {
        proj_operation_factory_context_destroy(factory);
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
    Context ctx(proj_context_create());
    if (!ctx) {
        throw OutOfMemoryError();
    }
    // Failures reach the user as Ortholay's own messages, not PROJ's log.
    proj_log_level(ctx.get(), PJ_LOG_NONE);
    return ctx;
}

std::string LastProjError(PJ_CONTEXT* ctx) {
    const int code = proj_context_errno(ctx);
    const char* text = code != 0 ? proj_context_errno_string(ctx, code) : nullptr;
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
    if (crs == nullptr || proj_is_crs(crs) == 0) {
        return false;
    }
    const PJ_TYPE type = proj_get_type(crs);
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
    Pj crs(definition.empty() ? nullptr : proj_create(ctx, definition.c_str()));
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
    Pj crs(proj_create_from_wkt(ctx, text.c_str(), nullptr, &warnings, &grammarErrors));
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
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(grammarErrors);
    if (!reason.empty()) {
        throw PrjReadError(path, reason);
    }
    return crs;
}

std::string ReadPrjText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    if (bytes.size() > kMaxPrjBytes) {
        throw PrjReadError(path, "the file is too large for a .prj");
    }
    return std::string(bytes.begin(), bytes.end());
}

bool SameGrid(PJ_CONTEXT* ctx, const PJ* a, const PJ* b) {
    return proj_is_equivalent_to_with_ctx(ctx, a, b, PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS) !=
           0;
}

bool IsGrid(PJ_CONTEXT* ctx, const PJ* crs, const char* epsg) {
    Pj other(proj_create(ctx, epsg));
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
            proj_destroy(copy.operation);
            proj_context_destroy(copy.ctx);
        }
    }

    ProjTransform(const ProjTransform&) = delete;
    ProjTransform& operator=(const ProjTransform&) = delete;

    GeoPoint ToWgs84(GeoPoint grid) const override {
        PJ* operation = ForThisThread();
        PJ_COORD in = proj_coord(static_cast<double>(grid.x), static_cast<double>(grid.y), 0, 0);
        const PJ_COORD out = proj_trans(operation, PJ_FWD, in);
        if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y) || out.xy.x == HUGE_VAL) {
            proj_errno_reset(operation);
            throw PointTransformError(grid.x, grid.y, gridName_);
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
            Pj copy(proj_clone(ctx.get(), operation_.get()));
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

private:
    std::unique_ptr<GroundTransform> twd97_;
};

// The operation from `crs` to WGS84 longitude, latitude. Of the operations
// PROJ proposes (best first, as proj_create_crs_to_crs ranks them), the
// first that is no ballpark and whose grids are at hand is used for every
// point of the run.
Pj OperationToWgs84(PJ_CONTEXT* c, const PJ* crs, const std::string& name) {
    Pj wgs84(proj_create(c, "EPSG:4326"));
    Factory factory(proj_create_operation_factory_context(c, nullptr));
    if (!wgs84 || !factory) {
        throw NoAccurateTransformError(name, "PROJ's database cannot be read (" +
                                                 LastProjError(c) + ")");
    }
    proj_operation_factory_context_set_grid_availability_use(
        c, factory.get(), PROJ_GRID_AVAILABILITY_DISCARD_OPERATION_IF_MISSING_GRID);
    proj_operation_factory_context_set_spatial_criterion(
        c, factory.get(), PROJ_SPATIAL_CRITERION_PARTIAL_INTERSECTION);
    PjList operations(proj_create_operations(c, crs, wgs84.get(), factory.get()));
    const int count = operations ? proj_list_get_count(operations.get()) : 0;
    bool ballparkOnly = false;
    Pj chosen;
    for (int i = 0; i < count && !chosen; ++i) {
        Pj operation(proj_list_get(c, operations.get(), i));
        if (!operation) {
            continue;
        }
        if (proj_coordoperation_has_ballpark_transformation(c, operation.get()) != 0) {
            ballparkOnly = true;
        } else if (proj_coordoperation_is_instantiable(c, operation.get()) != 0) {
            chosen = std::move(operation);
        }
    }
    if (!chosen) {
        throw NoAccurateTransformError(
            name, ballparkOnly ? "PROJ knows only a ballpark one, which leaves out the datum "
                                 "shift and can be hundreds of metres off"
                               : "PROJ knows none");
    }
    Pj lonLat(proj_normalize_for_visualization(c, chosen.get()));
    if (!lonLat) {
        throw NoAccurateTransformError(name, LastProjError(c));
    }
    return lonLat;
}

// The grid of `crs`. Every PJ made in `ctx` is destroyed before `ctx`: the
// caller declares `crs` after `ctx`, and `ctx` moves into the transformation
// only once every other PJ of this function is gone but the operation.
SourceGrid GridFromCrs(Context& ctx, Pj& crs) {
    PJ_CONTEXT* c = ctx.get();
    SourceGrid grid;
    const char* name = proj_get_name(crs.get());
    grid.name = name != nullptr ? name : "the source grid";
    if (IsGrid(c, crs.get(), "EPSG:3827")) {
        throw NoAccurateTransformError(
            grid.name, "no published transformation from TWD67 to TWD97 with a stated accuracy is "
                       "known outside Taiwan island (zone 119: Penghu), and Ortholay does not "
                       "guess one");
    }
    const bool twd67 = IsGrid(c, crs.get(), "EPSG:3828");
    if (twd67) {
        crs.reset(proj_create(c, "EPSG:3826"));
        if (!crs) {
            throw UnknownCrsError("EPSG:3826");
        }
    } else {
        grid.twd97Tm2Zone121 = IsGrid(c, crs.get(), "EPSG:3826");
    }
    Pj operation = OperationToWgs84(c, crs.get(), grid.name);
    crs.reset();
    auto transform = std::make_unique<ProjTransform>(std::move(ctx), std::move(operation), grid.name);
    if (twd67) {
        grid.transform = std::make_unique<Twd67Tm2Zone121Transform>(std::move(transform));
    } else {
        grid.transform = std::move(transform);
    }
    return grid;
}

std::string PrjPathFor(const std::string& basePath) {
    std::error_code error;
    for (const char* extension : {".prj", ".PRJ", ".Prj"}) {
        const std::string path = basePath + extension;
        if (std::filesystem::exists(platform::PathFromUtf8(path), error)) {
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

}  // namespace ortholay
