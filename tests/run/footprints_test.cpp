// Footprints: the four true corners of every photograph, as GDAL's GeoJSON
// driver reads them from `ortholay-cli footprints`, checked against PROJ's
// cs2cs and against the kml document of the same folder, digit for digit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "georef/crs.h"
#include "georef/ground_quad.h"
#include "run/footprints.h"
#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

int Shell(const std::string& command, std::string* out = nullptr) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// A world file's pixel-edge point in the grid, worked out here on its own.
void EdgeToGrid(double a, double e, double c, double f, bool centre, double column, double row,
                double* x, double* y) {
    const double shift = centre ? 0.5 : 0.0;
    *x = a * (column - shift) + c;
    *y = e * (row - shift) + f;
}

struct Photo {
    const char* name;
    int width;
    int height;
    const char* worldFile;
    const char* cs2csGrid;  // the grid its corners are in; "" for one that cannot be placed
    const char* prj;        // a NAME.prj beside it, or ""
};

// Three grids and one photograph that cannot be placed (items 3 to 5 missing).
const Photo kPhotos[] = {
    {"t121", 64, 48, "0.5\n0\n0\n-0.5\n304000.25\n2771000.75\n", "EPSG:3826", ""},
    {"t119", 40, 30, "0.25\n0\n0\n-0.25\n300000.125\n2600000.875\n", "EPSG:3825",
     "PROJCS[\"TWD_1997_TM_Penghu\",GEOGCS[\"GCS_TWD_1997\",DATUM[\"D_TWD_1997\",SPHEROID["
     "\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
     "0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\","
     "250000.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",119.0],"
     "PARAMETER[\"Scale_Factor\",0.9999],PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]"},
    {"utm51", 32, 32, "2\n0\n0\n-2\n350000\n2800000\n", "EPSG:32651",
     "PROJCS[\"WGS_1984_UTM_Zone_51N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID["
     "\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
     "0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\","
     "500000.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",123.0],"
     "PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]"},
    {"wrong", 16, 16, "0.5\n0\n0\n", "", ""},
};

void WriteFolder(const std::string& folder) {
    for (const Photo& photo : kPhotos) {
        testing::WritePhoto(folder, photo.name, photo.width, photo.height, testing::JpegKind::Baseline,
                            photo.worldFile);
        if (photo.prj[0] != '\0') {
            testing::WriteText(folder + "/" + photo.name + ".prj", photo.prj);
        }
    }
}

// GDAL's reading of the GeoJSON, one line per feature: its fields and its
// geometry as WKT, through the CSV driver.
std::map<std::string, std::map<std::string, std::string>> ReadWithGdal(const std::string& path) {
    std::string csv;
    EXPECT_EQ(Shell("ogr2ogr -q -f CSV /vsistdout/ " + Quoted(path) +
                        " -lco GEOMETRY=AS_WKT 2>&1",
                    &csv),
              0)
        << csv;
    std::map<std::string, std::map<std::string, std::string>> features;
    std::istringstream lines(csv);
    std::string header;
    std::getline(lines, header);
    // Fields in quotes hold commas (the WKT); the rest do not.
    const std::regex field("(\"([^\"]*)\"|[^,]*)(,|$)");
    const auto split = [&](const std::string& line) {
        std::vector<std::string> out;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), field);
             it != std::sregex_iterator() && out.size() < 32; ++it) {
            out.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[1].str());
            if ((*it)[3].length() == 0) {
                break;
            }
        }
        return out;
    };
    const std::vector<std::string> names = split(header);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> values = split(line);
        std::map<std::string, std::string> feature;
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            feature[names[i]] = values[i];
        }
        features[feature["world_file"]] = feature;
    }
    return features;
}

std::vector<std::pair<double, double>> RingOf(const std::string& wkt) {
    std::vector<std::pair<double, double>> ring;
    const std::size_t open = wkt.find("((");
    std::istringstream points(wkt.substr(open + 2));
    std::string point;
    while (std::getline(points, point, ',')) {
        double lon = 0;
        double lat = 0;
        std::istringstream(point) >> lon >> lat;
        ring.emplace_back(lon, lat);
    }
    return ring;
}

double MetresApart(std::pair<double, double> a, std::pair<double, double> b) {
    constexpr double kMetresPerDegree = 111320.0;
    const double dx = (a.first - b.first) * kMetresPerDegree * std::cos(a.second * M_PI / 180);
    const double dy = (a.second - b.second) * kMetresPerDegree;
    return std::hypot(dx, dy);
}

TEST(Footprints, GdalReadsEveryPhotographOnCornersThatCs2csConfirms) {
    for (const bool centre : {true, false}) {
        SCOPED_TRACE(centre ? "--origin centre" : "--origin corner");
        ScratchDir scratch;
        const std::string folder = scratch.file("photos");
        fs::create_directories(folder);
        WriteFolder(folder);
        const std::string geojson = scratch.file("f.geojson");
        std::string out;
        std::string err;
        // A photograph that cannot be placed fails the command, which still
        // writes every other one.
        EXPECT_EQ(testing::RunCli({"footprints", folder, "-o", geojson, "--origin",
                                   centre ? "centre" : "corner"},
                                  &out, &err),
                  1);
        EXPECT_NE(err.find("wrong.jgw: List index out of bounds (4)\n"), std::string::npos) << err;
        const auto features = ReadWithGdal(geojson);
        ASSERT_EQ(features.size(), std::size(kPhotos));
        for (const Photo& photo : kPhotos) {
            SCOPED_TRACE(photo.name);
            const auto& feature = features.at(std::string(photo.name) + ".jgw");
            EXPECT_EQ(feature.at("name"), std::string(photo.name) + ".jpg");
            if (photo.cs2csGrid[0] == '\0') {
                EXPECT_EQ(feature.at("WKT"), "");
                EXPECT_EQ(feature.at("error"), "List index out of bounds (4)");
                continue;
            }
            EXPECT_EQ(feature.at("width"), std::to_string(photo.width));
            EXPECT_EQ(feature.at("height"), std::to_string(photo.height));
            const std::vector<std::pair<double, double>> ring = RingOf(feature.at("WKT"));
            ASSERT_EQ(ring.size(), 5u);
            EXPECT_EQ(ring.front(), ring.back());
            // The corners the ring should have, lower-left first, by cs2cs.
            std::istringstream world(photo.worldFile);
            double a, d, b, e, c, f;
            world >> a >> d >> b >> e >> c >> f;
            std::string input;
            const double corners[4][2] = {{0, double(photo.height)},
                                          {double(photo.width), double(photo.height)},
                                          {double(photo.width), 0},
                                          {0, 0}};
            for (const auto& corner : corners) {
                double x, y;
                EdgeToGrid(a, e, c, f, centre, corner[0], corner[1], &x, &y);
                char line[128];
                std::snprintf(line, sizeof line, "%.6f %.6f\n", x, y);
                input += line;
            }
            testing::WriteText(scratch.file("in.txt"), input);
            std::string proj;
            ASSERT_EQ(Shell("cs2cs -f %.12f " + std::string(photo.cs2csGrid) + " EPSG:4326 < " +
                                Quoted(scratch.file("in.txt")),
                            &proj),
                      0);
            std::istringstream lines(proj);
            for (int i = 0; i < 4; ++i) {
                double lat, lon;
                std::string height;
                lines >> lat >> lon >> height;
                EXPECT_LT(MetresApart(ring[static_cast<std::size_t>(i)], {lon, lat}), 0.001)
                    << "corner " << i;
            }
            // Ground resolution: the pixel size of a metre grid, give or take
            // the grid's scale factor (well under 1 %).
            EXPECT_NEAR(std::stod(feature.at("resolution_m")), a, a * 0.01);
        }
    }
}

// The map and the document agree: the footprint's corners are the kml
// document's gx:LatLonQuad, printed the same.
TEST(Footprints, CornersAreTheKmlDocumentsDigitForDigit) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    WriteFolder(folder);
    fs::remove(folder + "/wrong.jgw");
    fs::remove(folder + "/wrong.jpg");
    std::string kml;
    std::string geojson;
    std::string err;
    ASSERT_EQ(testing::RunCli({"--format", "kml", "-q", folder}, &kml, &err), 0) << err;
    // Without -o the GeoJSON goes to standard output.
    ASSERT_EQ(testing::RunCli({"footprints", folder}, &geojson, &err), 0) << err;
    const std::regex quad("<coordinates>([^<]*)</coordinates>");
    std::vector<std::string> fromKml;
    for (auto it = std::sregex_iterator(kml.begin(), kml.end(), quad); it != std::sregex_iterator(); ++it) {
        std::istringstream points((*it)[1].str());
        std::string point;
        while (points >> point) {
            fromKml.push_back(point);
        }
    }
    const std::regex position("\\[(-?[0-9.]+), (-?[0-9.]+)\\]");
    std::vector<std::string> fromGeoJson;
    for (auto it = std::sregex_iterator(geojson.begin(), geojson.end(), position);
         it != std::sregex_iterator(); ++it) {
        fromGeoJson.push_back((*it)[1].str() + "," + (*it)[2].str());
    }
    // GeoJSON repeats the first corner to close each ring.
    ASSERT_EQ(fromGeoJson.size(), 15u);
    ASSERT_EQ(fromKml.size(), 12u);
    for (std::size_t photo = 0; photo < 3; ++photo) {
        for (std::size_t corner = 0; corner < 4; ++corner) {
            EXPECT_EQ(fromGeoJson[photo * 5 + corner], fromKml[photo * 4 + corner]);
        }
    }
}

// RFC 7946's right-hand rule holds whichever way the rows run: a world file
// with a positive E (rows going north) turns the corners clockwise, and the
// ring is written the other way round.
TEST(Footprints, RingsRunCounterClockwiseWhateverTheRowDirection) {
    for (const char* worldFile : {"1\n0\n0\n-1\n304000\n2771000\n", "1\n0\n0\n1\n304000\n2771000\n",
                                  "-1\n0\n0\n-1\n304000\n2771000\n"}) {
        SCOPED_TRACE(worldFile);
        ScratchDir scratch;
        testing::WritePhoto(scratch.str(), "p", 20, 10, testing::JpegKind::Baseline, worldFile);
        FootprintSettings settings;
        settings.folder = scratch.str();
        settings.names = {"p.jgw"};
        const FootprintSet set = ComputeFootprints(settings);
        ASSERT_TRUE(set.photos[0].placed) << set.photos[0].error;
        const std::string json = FootprintsGeoJson(set);
        const std::regex position("\\[(-?[0-9.]+), (-?[0-9.]+)\\]");
        std::vector<std::pair<double, double>> ring;
        for (auto it = std::sregex_iterator(json.begin(), json.end(), position);
             it != std::sregex_iterator(); ++it) {
            ring.emplace_back(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
        }
        ASSERT_EQ(ring.size(), 5u);
        double area = 0;
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
            area += ring[i].first * ring[i + 1].second - ring[i + 1].first * ring[i].second;
        }
        EXPECT_GT(area, 0);
    }
}

// A chosen grid that cannot be used fails the whole command before any
// photograph; a folder that cannot be listed too.
TEST(Footprints, UnusableGridOrFolderFailsTheCommand) {
    ScratchDir scratch;
    testing::WritePhoto(scratch.str(), "p", 8, 8);
    struct Row {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"footprints", scratch.str(), "--source-crs", "EPSG:999999"},
         "Unknown coordinate system 'EPSG:999999'\n"},
        {{"footprints", scratch.file("missing")}, "Cannot open file "},
    };
    for (const Row& row : rows) {
        std::string out;
        std::string err;
        EXPECT_EQ(testing::RunCli(row.args, &out, &err), 1);
        EXPECT_NE(err.find(row.message), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
}

// The pointer's grid position on the map: the transformation run backwards
// lands where cs2cs's inverse does.
TEST(Footprints, GridFromWgs84InvertsTheTransformation) {
    const SourceGrid grid = CreateSourceGrid("twd97-121");
    const struct {
        GeoPoint lonLat;
        GeoPoint start;
    } rows[] = {
        {{121.5, 25.0}, {304000, 2771000}},
        {{120.2, 22.6}, {304000, 2771000}},  // 300 km from the start
        {{121.0, 23.5}, {250000, 2600000}},
    };
    for (const auto& row : rows) {
        const std::optional<GeoPoint> found = GridFromWgs84(*grid.transform, row.lonLat, row.start);
        ASSERT_TRUE(found.has_value());
        const GeoPoint back = grid.transform->ToWgs84(*found);
        EXPECT_NEAR(static_cast<double>(back.x), static_cast<double>(row.lonLat.x), 1e-9);
        EXPECT_NEAR(static_cast<double>(back.y), static_cast<double>(row.lonLat.y), 1e-9);
    }
}

}  // namespace
}  // namespace ortholay
