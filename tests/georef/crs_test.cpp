// Source grids through PROJ: corners against cs2cs (a second, independent
// use of PROJ's data), .prj files, the choice of the grid per photograph,
// refusals, the TWD67 shift, and use from many threads.
#include "georef/crs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "test_support.h"

namespace ortholay {
namespace {

using ortholay::testing::ScratchDir;
using ortholay::testing::WriteText;

constexpr long double kPi = 3.14159265358979323846L;

// Ground distance in metres between two longitude, latitude points a few
// millimetres apart (a local plane is exact enough at that scale).
long double MetresApart(const GeoPoint& a, const GeoPoint& b) {
    const long double north = (a.y - b.y) * 110574.0L;
    const long double east = (a.x - b.x) * 111320.0L * std::cos(a.y * kPi / 180);
    return std::sqrt(north * north + east * east);
}

bool HaveCs2cs() { return std::system("command -v cs2cs > /dev/null 2>&1") == 0; }

// Longitude, latitude of each grid point as cs2cs gives them. cs2cs takes a
// geographic grid named by its EPSG code latitude first.
std::vector<GeoPoint> Cs2cs(const std::string& source, const std::vector<GeoPoint>& grid,
                            bool latitudeFirst = false) {
    const std::string input = ::testing::TempDir() + "crs_cs2cs_points." + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(input);
        out.precision(17);
        for (const GeoPoint& p : grid) {
            const double x = static_cast<double>(latitudeFirst ? p.y : p.x);
            const double y = static_cast<double>(latitudeFirst ? p.x : p.y);
            out << x << ' ' << y << '\n';
        }
    }
    const std::string command =
        "cs2cs -f %.12f '" + source + "' EPSG:4326 < '" + input + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t got;
    while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << output;
    std::remove(input.c_str());
    std::istringstream lines(output);
    std::vector<GeoPoint> result;
    std::string latitude, longitude;
    while (lines >> latitude >> longitude) {  // EPSG:4326 is latitude first
        std::string height;
        lines >> height;
        result.push_back({std::strtold(longitude.c_str(), nullptr),
                          std::strtold(latitude.c_str(), nullptr)});
    }
    EXPECT_EQ(result.size(), grid.size()) << output;
    return result;
}

const char* const kEsriTwd97Tm2Zone121 =
    "PROJCS[\"TWD_1997_TM_Taiwan\",GEOGCS[\"GCS_TWD_1997\",DATUM[\"D_TWD_1997\",SPHEROID["
    "\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
    "0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\","
    "250000.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",121.0],"
    "PARAMETER[\"Scale_Factor\",0.9999],PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\","
    "1.0]]";

const char* const kEsriTwd67Tm2Zone121 =
    "PROJCS[\"TWD_1967_TM_Taiwan\",GEOGCS[\"GCS_TWD_1967\",DATUM[\"D_TWD_1967\",SPHEROID["
    "\"GRS_1967_Truncated\",6378160.0,298.25]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
    "0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\","
    "250000.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",121.0],"
    "PARAMETER[\"Scale_Factor\",0.9999],PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\","
    "1.0]]";

const char* const kOgcTwd97Tm2Zone119 =
    "PROJCS[\"TWD97 / TM2 zone 119\",GEOGCS[\"TWD97\",DATUM[\"Taiwan_Datum_1997\",SPHEROID["
    "\"GRS 1980\",6378137,298.257222101,AUTHORITY[\"EPSG\",\"7019\"]],AUTHORITY[\"EPSG\","
    "\"1026\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\","
    "0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"3824\"]],PROJECTION["
    "\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\","
    "119],PARAMETER[\"scale_factor\",0.9999],PARAMETER[\"false_easting\",250000],PARAMETER["
    "\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"Easting\",EAST],"
    "AXIS[\"Northing\",NORTH],AUTHORITY[\"EPSG\",\"3825\"]]\r\n";

// Corners of photographs in each grid: Ortholay's PROJ path against cs2cs,
// within 1 mm on the ground.
TEST(SourceGrid, CornersWithinOneMillimetreOfCs2cs) {
    if (!HaveCs2cs()) {
        GTEST_SKIP() << "cs2cs (PROJ) not found";
    }
    struct Row {
        const char* name;
        const char* source;  // what Ortholay is given
        const char* cs2cs;   // what cs2cs is given
        std::vector<GeoPoint> grid;
    };
    const std::vector<Row> rows = {
        {"TWD97 TM2 121: Taipei, Kenting, Hualien, far east and west", "EPSG:3826", "EPSG:3826",
         {{300000.125L, 2770000.875L}, {220000, 2430000}, {310000, 2650000}, {150000, 2800000},
          {350000, 2450000}}},
        {"the default preset", "twd97-121", "EPSG:3826", {{304567.89L, 2771234.5L}}},
        {"TWD97 TM2 119: Penghu, Kinmen, Matsu north of 26 N", "EPSG:3825", "EPSG:3825",
         {{308000, 2608000}, {184000, 2705000}, {344000, 2895000}, {399000, 2918000}}},
        {"zone 119 preset", "twd97-119", "EPSG:3825", {{184123.25L, 2705432.75L}}},
        {"UTM 51N", "EPSG:32651", "EPSG:32651",
         {{349000, 2770000}, {500000, 2800000}, {250000, 2400000}}},
        {"UTM 51N as a PROJ string", "+proj=utm +zone=51 +datum=WGS84 +units=m", "EPSG:32651",
         {{349000, 2770000}}},
    };
    long double largest = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SourceGrid grid = CreateSourceGrid(row.source);
        const std::vector<GeoPoint> expected = Cs2cs(row.cs2cs, row.grid);
        ASSERT_EQ(expected.size(), row.grid.size());
        for (std::size_t i = 0; i < row.grid.size(); ++i) {
            const GeoPoint got = grid.transform->ToWgs84(row.grid[i]);
            SCOPED_TRACE(::testing::Message() << row.grid[i].x << ", " << row.grid[i].y);
            const long double apart = MetresApart(got, expected[i]);
            EXPECT_LT(apart, 0.001L);
            largest = std::max(largest, apart);
        }
    }
    char summary[64];
    std::snprintf(summary, sizeof summary, "%.3Le", largest);
    RecordProperty("largest_difference_metres", summary);
}

// A photograph's four corners: `size` metres (or degrees) square, its
// lower-left corner at (x, y).
GroundQuad Square(long double x, long double y, long double size) {
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
}

// Photographs anywhere on Earth: each goes through the operation PROJ
// chooses for its own area, so its corners agree with cs2cs (which chooses
// per point) within 1 mm. NAD27 in California lies 8 to 9 m off through the
// operation for Canada, which PROJ ranks first for the zone as a whole.
TEST(SourceGrid, PhotographsGoThroughTheOperationOfTheirArea) {
    if (!HaveCs2cs()) {
        GTEST_SKIP() << "cs2cs (PROJ) not found";
    }
    struct Row {
        const char* name;
        const char* source;
        GroundQuad corners;
    };
    const std::vector<Row> rows = {
        {"NAD27 UTM 11N, Los Angeles", "EPSG:26711", Square(384709, 3768208, 2000)},
        {"NAD27 UTM 11N, British Columbia", "EPSG:26711", Square(321183, 5528046, 2000)},
        {"NAD27 UTM 11N, Northwest Territories", "EPSG:26711", Square(500000, 6700000, 2000)},
        {"NAD27 UTM 11N, Baja California", "EPSG:26711", Square(537914, 3525900, 2000)},
        {"NAD27 geographic, Los Angeles", "EPSG:4267", Square(-118.25L, 34.05L, 0.02L)},
        {"ED50 UTM 31N, Barcelona", "EPSG:23031", Square(430703, 4582589, 2000)},
        {"ED50 UTM 31N, North Sea", "EPSG:23031", Square(500091, 6261943, 2000)},
        {"ED50 UTM 31N, Bergen", "EPSG:23031", Square(627951, 6697312, 2000)},
        {"OSGB 1936 British National Grid", "EPSG:27700", Square(433653, 344858, 2000)},
        {"TWD97 TM2 121, Taipei", "EPSG:3826", Square(304000, 2770626, 2000)},
        {"TWD97 TM2 119, Dongyin (outside its area of use)", "EPSG:3825",
         Square(398700, 2918400, 500)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SourceGrid grid = CreateSourceGrid(row.source);
        const PhotoPlace place = grid.Place(row.corners);
        ASSERT_NE(place.transform, nullptr);
        EXPECT_FALSE(place.offTheGlobe);
        const std::vector<GeoPoint> corners = {row.corners.lowerLeft, row.corners.lowerRight,
                                               row.corners.upperRight, row.corners.upperLeft};
        const std::vector<GeoPoint> expected = Cs2cs(row.source, corners, grid.geographic);
        ASSERT_EQ(expected.size(), corners.size());
        for (std::size_t i = 0; i < corners.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << corners[i].x << ", " << corners[i].y);
            EXPECT_LT(MetresApart(place.transform->ToWgs84(corners[i]), expected[i]), 0.001L);
        }
    }
}

// Operations are made once each: the photographs of one flight share one,
// another region (the Northwest Territories) gets its own.
TEST(SourceGrid, OperationsAreKeptPerArea) {
    const SourceGrid grid = CreateSourceGrid("EPSG:26711");
    const PhotoPlace first = grid.Place(Square(384709, 3768208, 500));
    const PhotoPlace next = grid.Place(Square(385209, 3768208, 500));
    const PhotoPlace canada = grid.Place(Square(500000, 6700000, 500));
    EXPECT_EQ(first.transform, next.transform);
    EXPECT_NE(first.transform, canada.transform);
    EXPECT_EQ(grid.Place(Square(500500, 6700000, 500)).transform, canada.transform);
}

// A geographic grid places photographs in degrees: world-file values beyond
// 180 degrees of longitude or 90 of latitude (metres, as TM2 world files
// hold) are no place in it. A photograph outside its grid's area of use is
// told, wholly or partly.
TEST(SourceGrid, PlacesTellWhatDoesNotFit) {
    struct Row {
        const char* name;
        const char* source;
        GroundQuad corners;
        bool offTheGlobe;
        const char* outside;  // the warning, or "" when the photograph fits
    };
    const char* const zone119 =
        "outside the area of use of TWD97 / TM2 zone 119 (longitude 118 to 120, latitude 18.63 "
        "to 24.65)";
    const std::vector<Row> rows = {
        {"TM2 metres in WGS84", "EPSG:4326", Square(304000, 2770626, 250), true, ""},
        {"TM2 metres in WGS84, one corner", "EPSG:4326", Square(121.5L, 25, 100), true, ""},
        {"latitude beyond the pole", "EPSG:4326", Square(121.5L, 89.99L, 0.02L), true, ""},
        {"degrees in WGS84", "EPSG:4326", Square(121.5L, 25, 0.01L), false, ""},
        {"degrees at the corner of the globe", "EPSG:4326", Square(-180, -90, 0.01L), false, ""},
        {"metres in a projected grid", "EPSG:3826", Square(304000, 2770626, 250), false, ""},
        {"Kinmen in zone 119", "EPSG:3825", Square(181000, 2703000, 250), false, ""},
        {"Dongyin in zone 119", "EPSG:3825", Square(398700, 2918400, 250), false, zone119},
        {"Penghu in zone 121", "twd97-121", Square(96791, 2600451, 250), false,
         "outside the area of use of TWD97 / TM2 zone 121 (longitude 119.99 to 122.06, latitude "
         "20.41 to 26.72)"},
        {"across the edge of zone 119's area", "EPSG:3825", Square(300000, 2720000, 20000), false,
         "partly outside the area of use of TWD97 / TM2 zone 119 (longitude 118 to 120, latitude "
         "18.63 to 24.65)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SourceGrid grid = CreateSourceGrid(row.source);
        const PhotoPlace place = grid.Place(row.corners);
        EXPECT_EQ(place.offTheGlobe, row.offTheGlobe);
        if (!row.offTheGlobe) {
            EXPECT_EQ(place.outsideAreaOfUse, row.outside);
            EXPECT_NE(place.transform, nullptr);
        }
    }
}

// The .prj files a photograph may come with: Esri's own WKT, OGC WKT,
// TWD67 in Esri's words, and files that hold no coordinate system.
TEST(SourceGrid, ReadsPrjFilesOrNamesTheFile) {
    struct Row {
        const char* name;
        std::string text;
        const char* sameAs;        // the grid the file describes, or nullptr
        bool twd97Tm2Zone121;
        const char* errorPrefix;   // the message's start after the path, or nullptr
    };
    const std::vector<Row> rows = {
        {"Esri TWD97 TM2 121", kEsriTwd97Tm2Zone121, "EPSG:3826", true, nullptr},
        {"OGC TWD97 TM2 119 with CR LF", kOgcTwd97Tm2Zone119, "EPSG:3825", false, nullptr},
        {"Esri TWD67 TM2 121", kEsriTwd67Tm2Zone121, "twd67-121", false, nullptr},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
         "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
         "UNIT[\"Degree\",0.0174532925199433]]", "EPSG:4326", false, nullptr},
        {"not WKT", "hello world", nullptr, false, ": "},
        {"cut short", "PROJCS[\"TWD_1997_TM_Taiwan\",GEOGCS[\"GCS_TWD_1997\"", nullptr, false, ": "},
        {"empty", "  \r\n", nullptr, false, ": the file is empty"},
        {"binary", std::string("GEOGCS[\0\x01\xff", 10), nullptr, false, ": the file is not text"},
        {"nested beyond reason", [] {
             std::string deep;
             for (int i = 0; i < 20000; ++i) {
                 deep += "PROJCS[\"a\",";
             }
             return deep;
         }(), nullptr, false, ": "},
        {"larger than any .prj", std::string(2 << 20, ' ') + kEsriTwd97Tm2Zone121, nullptr, false,
         ": the file is too large for a .prj"},
        {"a vertical system only", "VERT_CS[\"EGM96 height\",VERT_DATUM[\"EGM96 geoid\",2005],"
         "UNIT[\"metre\",1],AXIS[\"Up\",UP]]", nullptr, false,
         ": it holds no horizontal coordinate system"},
    };
    const GeoPoint probe{262345.5L, 2612345.25L};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string path = dir.file("a01.prj");
        WriteText(path, row.text);
        if (row.errorPrefix == nullptr) {
            const SourceGrid grid = CreateSourceGridFromPrj(path);
            const SourceGrid named = CreateSourceGrid(row.sameAs);
            EXPECT_EQ(grid.twd97Tm2Zone121, row.twd97Tm2Zone121);
            const GeoPoint at = row.sameAs == std::string("EPSG:4326") ? GeoPoint{121.5L, 25}
                                                                       : probe;
            const GeoPoint got = grid.transform->ToWgs84(at);
            const GeoPoint want = named.transform->ToWgs84(at);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            continue;
        }
        try {
            CreateSourceGridFromPrj(path);
            ADD_FAILURE() << "no error";
        } catch (const PrjReadError& error) {
            const std::string expected =
                "Cannot read the coordinate system of " + path + row.errorPrefix;
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
        }
    }
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("a02.prj"));
    EXPECT_THROW(CreateSourceGridFromPrj(dir.file("a02.prj")), FileOpenError);
}

// The resident memory of this process now, in bytes.
long long ResidentBytes() {
    long long pages = 0;
    long long resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// How far the resident memory of a child process running `work` rose above
// what it started with (this process's), in bytes; the child exits 0 when
// `work` returns true.
long long ChildGrowthBytes(const std::function<bool()>& work, int* status) {
    const long long start = ResidentBytes();
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(work() ? 0 : 1);
    }
    int waited = -1;
    struct rusage usage {};
    ::wait4(child, &waited, 0, &usage);
    *status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
    return static_cast<long long>(usage.ru_maxrss) * 1024 - start;
}

// A .prj beside a photograph that cannot be read is a failure naming it,
// whatever is in the way: a link to nothing, a link that loops, a folder, a
// pipe, or a file far larger than any .prj, refused by its size before it
// is read (a sparse 3 GB file: no time, no memory). A link to a good .prj
// is followed.
TEST(SourceGrids, SidecarsThatCannotBeReadAreNamed) {
    struct Row {
        const char* name;
        std::function<void(const std::string& prj)> make;
        const char* error;  // PRJ for the .prj's path; nullptr: read
    };
    const std::vector<Row> rows = {
        {"dangling link",
         [](const std::string& prj) { std::filesystem::create_symlink("missing.prj", prj); },
         "Cannot open file PRJ"},
        {"looping link",
         [](const std::string& prj) { std::filesystem::create_symlink("a01.prj", prj); },
         "Cannot open file PRJ"},
        {"links looping in two",
         [](const std::string& prj) {
             std::filesystem::create_symlink("a01.prj", prj + ".other");
             std::filesystem::create_symlink("a01.prj.other", prj);
         },
         "Cannot open file PRJ"},
        {"folder", [](const std::string& prj) { std::filesystem::create_directory(prj); },
         "Cannot open file PRJ"},
        {"pipe", [](const std::string& prj) { ASSERT_EQ(::mkfifo(prj.c_str(), 0600), 0); },
         "Cannot open file PRJ"},
        {"sparse 3 GB",
         [](const std::string& prj) {
             WriteText(prj, kEsriTwd97Tm2Zone121);
             std::filesystem::resize_file(prj, 3ull << 30);
         },
         "Cannot read the coordinate system of PRJ: the file is too large for a .prj"},
        {"link to a good .prj",
         [](const std::string& prj) {
             WriteText(prj + ".target", kEsriTwd97Tm2Zone121);
             std::filesystem::create_symlink("a01.prj.target", prj);
         },
         nullptr},
    };
    for (const char* chosen : {"", "twd97-121"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (*chosen != 0 ? ", grid chosen" : ""));
            ScratchDir dir;
            const std::string base = dir.file("a01");
            row.make(base + ".prj");
            SourceGrids grids(chosen);
            if (row.error == nullptr) {
                EXPECT_EQ(grids.ForPhoto(base).name, "TWD97 / TM2 zone 121");
                continue;
            }
            std::string expected = row.error;
            expected.replace(expected.find("PRJ"), 3, base + ".prj");
            int status = -1;
            const long long growth = ChildGrowthBytes(
                [&] {
                    try {
                        grids.ForPhoto(base);
                    } catch (const Error& error) {
                        return error.what() == expected;
                    }
                    return false;
                },
                &status);
            EXPECT_EQ(status, 0) << "not failed with: " << expected;
            EXPECT_LT(growth, 256ll << 20) << "the .prj was read whole";
        }
    }
}

// Which grid each photograph gets: the one chosen (a .prj beside it must
// agree), else its .prj, else the default.
TEST(SourceGrids, ChosenGridPrjOrDefault) {
    struct Row {
        const char* name;
        const char* chosen;
        const char* prj;  // nullptr: no .prj beside the photograph
        const char* gridName;
        bool twd97Tm2Zone121;
        const char* error;  // the message with PRJ for the .prj's path, or nullptr
    };
    const std::vector<Row> rows = {
        {"nothing chosen, no .prj", "", nullptr, "TWD97 / TM2 zone 121", true, nullptr},
        {"nothing chosen, Esri .prj", "", kEsriTwd97Tm2Zone121, "TWD97 / TM2 zone 121", true,
         nullptr},
        {"nothing chosen, zone 119 .prj", "", kOgcTwd97Tm2Zone119, "TWD97 / TM2 zone 119", false,
         nullptr},
        {"chosen, no .prj", "twd97-119", nullptr, "TWD97 / TM2 zone 119", false, nullptr},
        {"chosen, agreeing Esri .prj", "twd97-121", kEsriTwd97Tm2Zone121, "TWD97 / TM2 zone 121",
         true, nullptr},
        {"chosen as EPSG code, agreeing OGC .prj", "EPSG:3825", kOgcTwd97Tm2Zone119,
         "TWD97 / TM2 zone 119", false, nullptr},
        {"chosen, differing .prj", "twd97-121", kOgcTwd97Tm2Zone119, nullptr, false,
         "The coordinate system of PRJ is not twd97-121, the one chosen"},
        {"chosen, unreadable .prj", "EPSG:3825", "nonsense", nullptr, false,
         "Cannot read the coordinate system of PRJ: "},
        {"nothing chosen, unreadable .prj", "", "nonsense", nullptr, false,
         "Cannot read the coordinate system of PRJ: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string base = dir.file("a01");
        if (row.prj != nullptr) {
            WriteText(base + ".prj", row.prj);
        }
        SourceGrids grids(row.chosen);
        if (row.error == nullptr) {
            const SourceGrid& grid = grids.ForPhoto(base);
            EXPECT_EQ(grid.name, row.gridName);
            EXPECT_EQ(grid.twd97Tm2Zone121, row.twd97Tm2Zone121);
            // Made ready once: the second photograph gets the same grid.
            EXPECT_EQ(&grids.ForPhoto(base), &grid);
            continue;
        }
        std::string expected = row.error;
        expected.replace(expected.find("PRJ"), 3, base + ".prj");
        try {
            grids.ForPhoto(base);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
        }
        // And again: a failure is never remembered as a success.
        EXPECT_THROW(grids.ForPhoto(base), Error);
    }
}

// Grids that cannot be converted accurately, or are no grids, are refused
// with a message that names them and says why.
TEST(SourceGrid, RefusesUnknownAndBallparkGrids) {
    const std::string twd67Zone119 =
        "no published transformation from TWD67 to TWD97 with a stated accuracy is known outside "
        "Taiwan island (zone 119: Penghu), and Ortholay does not guess one";
    const std::string ballpark =
        "PROJ knows only a ballpark one, which leaves out the datum shift and can be hundreds of "
        "metres off";
    struct Row {
        const char* source;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"twd67-119", "No accurate transformation from TWD67 / TM2 zone 119 to WGS84: " + twd67Zone119},
        {"EPSG:3827", "No accurate transformation from TWD67 / TM2 zone 119 to WGS84: " + twd67Zone119},
        {"EPSG:3821", "No accurate transformation from TWD67 to WGS84: " + ballpark},
        {"+proj=tmerc +lon_0=121 +k=0.9999 +x_0=250000 +ellps=aust_SA +units=m",
         "No accurate transformation from unknown to WGS84: " + ballpark},
        {"twd97-120", "Unknown coordinate system 'twd97-120'"},
        {"EPSG:999999", "Unknown coordinate system 'EPSG:999999'"},
        {"EPSG:5773", "Unknown coordinate system 'EPSG:5773'"},
        {"", "Unknown coordinate system ''"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        try {
            CreateSourceGrid(row.source);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), row.message);
        }
    }
}

// A point the projection cannot take back to the ellipsoid fails with its
// coordinates and the grid named, and the transformation stays usable.
TEST(SourceGrid, RefusesPointsOutsideTheProjection) {
    const SourceGrid grid = CreateSourceGrid("twd97-121");
    struct Row {
        GeoPoint point;
        const char* message;
    };
    const std::vector<Row> rows = {
        {{1e12L, 2770000}, "Cannot convert the point (1000000000000, 2770000) of TWD97 / TM2 zone "
                           "121 to WGS84"},
        {{300000, std::numeric_limits<long double>::quiet_NaN()},
         "Cannot convert the point (300000, nan) of TWD97 / TM2 zone 121 to WGS84"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            grid.transform->ToWgs84(row.point);
            ADD_FAILURE() << "no error";
        } catch (const PointTransformError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
        EXPECT_NEAR(grid.transform->ToWgs84({250000, 2650000}).x, 121.0L, 1e-12L);
    }
}

// Every preset is its EPSG definition, and twd67-121 is the four-parameter
// shift followed by TWD97 TM2 121.
TEST(SourceGrid, PresetsAreTheirDefinitions) {
    const GeoPoint probe{271234.5L, 2761234.25L};
    for (const CrsPreset& preset : CrsPresets()) {
        SCOPED_TRACE(preset.name);
        EXPECT_FALSE(std::string(preset.description).empty());
        if (std::string(preset.name) == "twd67-119") {
            EXPECT_THROW(CreateSourceGrid(preset.name), NoAccurateTransformError);
            continue;
        }
        const GeoPoint byName = CreateSourceGrid(preset.name).transform->ToWgs84(probe);
        const GeoPoint byCode = CreateSourceGrid(preset.definition).transform->ToWgs84(probe);
        EXPECT_EQ(byName.x, byCode.x);
        EXPECT_EQ(byName.y, byCode.y);
    }
    EXPECT_EQ(std::string(CrsPresets().front().name), kDefaultSourceCrs);
    const GeoPoint viaTwd97 =
        CreateSourceGrid("EPSG:3826").transform->ToWgs84(Twd67ToTwd97Tm2Zone121(probe));
    const GeoPoint twd67 = CreateSourceGrid("twd67-121").transform->ToWgs84(probe);
    EXPECT_EQ(twd67.x, viaTwd97.x);
    EXPECT_EQ(twd67.y, viaTwd97.y);
}

// The four-parameter shift against what was published about it. No pair of
// TWD67 and TWD97 coordinates of one control point was found in public
// sources; what was found is the mean difference between the published
// TWD67 coordinates of 20 control points in the Zhongli-Guanyin area and
// their positions measured by e-GPS (TWD97 to a few centimetres): 829.93 m
// east and 203.84 m south (Yeh, Wu, Yang, Huang, Han, "Coordinate
// Transformation Between TWD67, TWD97 and e-GPS By Using Seven Parameters
// Method: case study on Jhongli"). The shift varies by some 0.4 m over a
// 20 km square around the area's centre, where it matches the mean to 0.2 m.
// The first row is the formula worked by hand.
TEST(Twd67ToTwd97, MatchesPublishedShift) {
    struct Row {
        const char* name;
        GeoPoint twd67;
        long double east, north;  // expected shift, metres
        long double tolerance;
    };
    const std::vector<Row> rows = {
        // 807.8 + 0.00001549 * 250000 + 0.000006521 * 2650000 = 828.95315
        // -248.6 + 0.00001549 * 2650000 + 0.000006521 * 250000 = -205.92125
        {"worked by hand", {250000, 2650000}, 828.95315L, -205.92125L, 1e-9L},
        {"Zhongli-Guanyin, centre", {264000, 2766000}, 829.93L, -203.84L, 0.2L},
        {"Zhongli-Guanyin, 10 km south-west", {254000, 2756000}, 829.93L, -203.84L, 0.45L},
        {"Zhongli-Guanyin, 10 km north-east", {274000, 2776000}, 829.93L, -203.84L, 0.45L},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GeoPoint twd97 = Twd67ToTwd97Tm2Zone121(row.twd67);
        EXPECT_NEAR(twd97.x - row.twd67.x, row.east, row.tolerance);
        EXPECT_NEAR(twd97.y - row.twd67.y, row.north, row.tolerance);
    }
}

// The box of the classic document for another grid: two corners through
// the transformation, rotation kept.
TEST(BoxToWgs84, ConvertsSouthWestAndNorthEast) {
    const SourceGrid grid = CreateSourceGrid("twd97-119");
    GeoBox box;
    box.west = 184000;
    box.south = 2705000;
    box.east = 185000.5L;
    box.north = 2706000.25L;
    box.rotation = 0;
    const GeoBox degrees = BoxToWgs84(*grid.transform, box);
    const GeoPoint southWest = grid.transform->ToWgs84({box.west, box.south});
    const GeoPoint northEast = grid.transform->ToWgs84({box.east, box.north});
    EXPECT_EQ(degrees.west, southWest.x);
    EXPECT_EQ(degrees.south, southWest.y);
    EXPECT_EQ(degrees.east, northEast.x);
    EXPECT_EQ(degrees.north, northEast.y);
    EXPECT_EQ(degrees.rotation, 0);
    EXPECT_NEAR(degrees.west, 118.34, 0.01);
}

// Eight threads converting at once, two grids interleaved, give exactly the
// results of one thread.
TEST(SourceGrid, ManyThreadsGiveTheSameResults) {
    const SourceGrid zone121 = CreateSourceGrid("twd97-121");
    const SourceGrid twd67 = CreateSourceGrid("twd67-121");
    std::vector<GeoPoint> grid;
    for (int i = 0; i < 400; ++i) {
        grid.push_back({200000 + 250.25L * i, 2500000 + 700.5L * i});
    }
    auto convertAll = [&](std::vector<GeoPoint>* out) {
        for (const GeoPoint& p : grid) {
            out->push_back(zone121.transform->ToWgs84(p));
            out->push_back(twd67.transform->ToWgs84(p));
        }
    };
    std::vector<GeoPoint> expected;
    convertAll(&expected);
    std::vector<std::vector<GeoPoint>> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back(convertAll, &result);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(result[i], expected[i]) << i;
        }
    }
}

}  // namespace
}  // namespace ortholay
