// The kml and kmz formats read back by real readers: xmllint, GDAL's LIBKML
// driver (ogrinfo, /vsizip/ for kmz) and togeojson, with every corner
// checked against PROJ's cs2cs to 1 mm (TWD97 TM2 121 by default, other
// grids chosen by --source-crs or a .prj), tiles checked for shared
// edges, and the archive's entries and bytes checked against the photographs
// and the kml run's tiles.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <minizip/unzip.h>
#include <png.h>

#include "georef/geo_box.h"
#include "georef/tile_grid.h"
#include "georef/tm2.h"
#include "output/kml_document.h"
#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Runs a shell command; returns its exit status, standard output in `out`.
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
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct ArchiveEntry {
    std::string name;
    int method = -1;
    unsigned long flags = 0;
    std::vector<std::uint8_t> bytes;
};

// Every entry of a zip archive in archive order, read with minizip's unzip.
std::vector<ArchiveEntry> ReadArchive(const std::string& path) {
    std::vector<ArchiveEntry> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        ADD_FAILURE() << "not a zip archive: " << path;
        return entries;
    }
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[1024];
        EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0),
                  UNZ_OK);
        ArchiveEntry entry;
        entry.name = name;
        entry.method = static_cast<int>(info.compression_method);
        entry.flags = info.flag;
        EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
        entry.bytes.resize(static_cast<std::size_t>(info.uncompressed_size));
        if (!entry.bytes.empty()) {
            EXPECT_EQ(unzReadCurrentFile(zip, entry.bytes.data(),
                                         static_cast<unsigned>(entry.bytes.size())),
                      static_cast<int>(entry.bytes.size()));
        }
        EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC of " << entry.name;
        entries.push_back(std::move(entry));
    }
    unzClose(zip);
    return entries;
}

// A photograph of the fixture, with its world file's terms.
struct FixturePhoto {
    std::string baseName;
    int width;
    int height;
    long double A, D, B, E, C, F;
};

// Far from the central meridian, where a two-corner box misses by metres;
// one with rotation terms and a name with CJK characters and "&".
const std::vector<FixturePhoto> kPhotos = {
    {"東區&1", 1000, 750, 0.25L, 0.002L, 0.003L, -0.25L, 160000.125L, 2650000.875L},
    {"e350", 1000, 750, 0.25L, 0, 0, -0.25L, 350000.125L, 2750000.875L},
};

constexpr int kCut = 400;  // 3 columns by 2 rows of tiles per photograph

std::string WorldFileText(const FixturePhoto& photo) {
    std::ostringstream text;
    text.precision(21);
    text << static_cast<double>(photo.A) << "\n" << static_cast<double>(photo.D) << "\n"
         << static_cast<double>(photo.B) << "\n" << static_cast<double>(photo.E) << "\n"
         << static_cast<double>(photo.C) << "\n" << static_cast<double>(photo.F) << "\n";
    return text.str();
}

void WriteFixture(const std::string& folder) {
    for (const FixturePhoto& photo : kPhotos) {
        testing::WritePhoto(folder, photo.baseName, photo.width, photo.height,
                            testing::JpegKind::Baseline, WorldFileText(photo));
    }
}

// The grid position of pixel edge (column, row), stated here on its own: with
// C and F at the centre of the upper-left pixel its outer corner lies half a
// pixel up and left.
void GridPoint(const FixturePhoto& p, bool centre, long double column, long double row,
               long double* x, long double* y) {
    const long double shift = centre ? 0.5L : 0.0L;
    *x = p.A * (column - shift) + p.B * (row - shift) + p.C;
    *y = p.D * (column - shift) + p.E * (row - shift) + p.F;
}

struct Overlay {
    std::string href;
    std::vector<std::pair<double, double>> ring;  // lon, lat; closed
};

std::map<std::string, Overlay> ReadWithTogeojson(const std::string& kmlPath) {
    std::string out;
    const std::string command = "NODE_PATH=" + Quoted(ORTHOLAY_NODE_MODULES) + " node " +
                                Quoted(ORTHOLAY_READ_OVERLAYS) + " " + Quoted(kmlPath);
    EXPECT_EQ(Shell(command, &out), 0) << command;
    std::map<std::string, Overlay> overlays;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = line.find('\t', tab1 + 1);
        Overlay overlay;
        overlay.href = line.substr(tab1 + 1, tab2 - tab1 - 1);
        std::istringstream points(line.substr(tab2 + 1));
        std::string point;
        while (std::getline(points, point, ';')) {
            double lon = 0;
            double lat = 0;
            std::istringstream(point) >> lon >> lat;
            overlay.ring.emplace_back(lon, lat);
        }
        overlays[line.substr(0, tab1)] = overlay;
    }
    return overlays;
}

// cs2cs's longitude and latitude for points of `source` (TWD97 TM2 121 by
// default), in order.
std::vector<std::pair<double, double>> Cs2cs(const std::vector<std::pair<long double, long double>>& grid,
                                             const std::string& scratch,
                                             const std::string& source = "EPSG:3826") {
    std::string input;
    char line[128];
    for (const auto& [x, y] : grid) {
        std::snprintf(line, sizeof line, "%.6Lf %.6Lf\n", x, y);
        input += line;
    }
    testing::WriteText(scratch, input);
    std::string out;
    EXPECT_EQ(Shell("cs2cs -f %.12f " + Quoted(source) + " EPSG:4326 < " + Quoted(scratch), &out), 0);
    std::vector<std::pair<double, double>> points;
    std::istringstream lines(out);
    double lat = 0;
    double lon = 0;
    std::string height;
    while (lines >> lat >> lon >> height) {
        points.emplace_back(lon, lat);
    }
    return points;
}

double MetresApart(std::pair<double, double> a, std::pair<double, double> b) {
    constexpr double kMetresPerDegree = 111320.0;  // a slight overestimate north-south
    const double dx = (a.first - b.first) * kMetresPerDegree * std::cos(a.second * M_PI / 180);
    const double dy = (a.second - b.second) * kMetresPerDegree;
    return std::hypot(dx, dy);
}

struct FormatCase {
    const char* name;
    const char* format;
    bool cut;
    bool centre;
};

void PrintTo(const FormatCase& row, std::ostream* out) {
    *out << row.name;
}

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, RealReadersPlaceEveryOverlayOnItsTrueCorners) {
    const FormatCase& row = GetParam();
    const bool kmz = std::string(row.format) == "kmz";
    ScratchDir scratch;
    const std::string photos = scratch.file("photos");
    fs::create_directories(photos);
    WriteFixture(photos);
    const std::vector<std::string> photoFiles = FileNames(photos);
    const std::string document = scratch.file(kmz ? "out/aerial.kmz" : "out/aerial.kml");
    fs::create_directories(scratch.file("out"));

    std::vector<std::string> args = {photos, "-q", "--format", row.format, "-o", document,
                                     "--origin", row.centre ? "centre" : "corner"};
    if (row.cut) {
        args.insert(args.end(), {"--cut", "--cut-width", std::to_string(kCut), "--cut-height",
                                 std::to_string(kCut)});
    }
    std::string err;
    ASSERT_EQ(testing::RunCli(args, nullptr, &err), 0) << err;

    // The overlays the document must hold: name -> (photo, pixel rectangle).
    struct Expected {
        const FixturePhoto* photo;
        TileBounds pixels;
        std::string fileName;
    };
    std::map<std::string, Expected> expected;
    for (const FixturePhoto& photo : kPhotos) {
        if (!row.cut) {
            expected[photo.baseName] = {&photo, {0, 0, photo.width, photo.height},
                                        photo.baseName + ".jpg"};
            continue;
        }
        const TileGrid grid = PlanTiles(photo.width, photo.height, kCut, kCut);
        for (int r = 0; r < grid.rows; ++r) {
            for (int c = 0; c < grid.columns; ++c) {
                const std::string name =
                    photo.baseName + "_" + std::to_string(r) + "_" + std::to_string(c);
                expected[name] = {&photo, TileBoundsAt(grid, r, c), name + ".jpg"};
            }
        }
    }

    std::string kmlPath = document;
    std::string gdalPath = document;
    std::vector<ArchiveEntry> entries;
    if (kmz) {
        entries = ReadArchive(document);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].name, "doc.kml");
        EXPECT_EQ(entries[0].method, 8) << "the document is deflated";
        kmlPath = scratch.file("doc.kml");
        testing::WriteBytes(kmlPath, entries[0].bytes);
        gdalPath = "/vsizip/" + document + "/doc.kml";
        // Nothing is written beside the photographs.
        EXPECT_EQ(FileNames(photos), photoFiles);
        EXPECT_EQ(FileNames(scratch.file("out")), std::vector<std::string>{"aerial.kmz"});
        std::set<std::string> names;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const ArchiveEntry& entry = entries[i];
            SCOPED_TRACE(entry.name);
            EXPECT_EQ(entry.name.rfind("files/", 0), 0u);
            EXPECT_EQ(entry.method, 0) << "JPEG entries are stored";
            const bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                           [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
            EXPECT_EQ((entry.flags & 0x800) != 0, !ascii) << "UTF-8 flag";
            names.insert(entry.name.substr(6));
        }
        std::set<std::string> wanted;
        for (const auto& [name, e] : expected) {
            wanted.insert(e.fileName);
        }
        EXPECT_EQ(names, wanted);
    }

    // xmllint accepts the document.
    EXPECT_EQ(Shell("xmllint --noout " + Quoted(kmlPath) + " 2>&1"), 0);

    // GDAL's LIBKML driver reads every overlay as a polygon.
    std::string gdal;
    EXPECT_EQ(Shell("ogrinfo -ro -al -q " + Quoted(gdalPath) + " 2>&1", &gdal), 0) << gdal;
    std::size_t polygons = 0;
    for (std::size_t at = gdal.find("POLYGON"); at != std::string::npos;
         at = gdal.find("POLYGON", at + 1)) {
        ++polygons;
    }
    EXPECT_EQ(polygons, expected.size()) << gdal;

    // togeojson returns every ground overlay, with its href and four corners.
    const std::map<std::string, Overlay> overlays = ReadWithTogeojson(kmlPath);
    ASSERT_EQ(overlays.size(), expected.size());
    std::vector<std::pair<long double, long double>> grid;
    std::vector<std::pair<double, double>> read;
    for (const auto& [name, e] : expected) {
        SCOPED_TRACE(name);
        const auto found = overlays.find(name);
        ASSERT_NE(found, overlays.end());
        const Overlay& overlay = found->second;
        const std::string wantedHref = kmz ? "files/" + e.fileName : "../photos/" + e.fileName;
        EXPECT_EQ(overlay.href, wantedHref);
        ASSERT_EQ(overlay.ring.size(), 5u);
        // Lower-left, lower-right, upper-right, upper-left.
        const long double columns[4] = {static_cast<long double>(e.pixels.x0), static_cast<long double>(e.pixels.x1),
                                        static_cast<long double>(e.pixels.x1), static_cast<long double>(e.pixels.x0)};
        const long double rows[4] = {static_cast<long double>(e.pixels.y1), static_cast<long double>(e.pixels.y1),
                                     static_cast<long double>(e.pixels.y0), static_cast<long double>(e.pixels.y0)};
        for (int k = 0; k < 4; ++k) {
            long double x;
            long double y;
            GridPoint(*e.photo, row.centre, columns[k], rows[k], &x, &y);
            grid.emplace_back(x, y);
            read.push_back(overlay.ring[static_cast<std::size_t>(k)]);
        }
    }
    const std::vector<std::pair<double, double>> proj = Cs2cs(grid, scratch.file("corners.txt"));
    ASSERT_EQ(proj.size(), read.size());
    double worst = 0;
    for (std::size_t i = 0; i < proj.size(); ++i) {
        worst = std::max(worst, MetresApart(read[i], proj[i]));
    }
    EXPECT_LT(worst, 0.001) << "metres from cs2cs at the worst corner";

    if (row.cut) {
        // Every edge between neighbouring tiles is shared: the same two
        // corners, to the bit, on both sides.
        int unshared = 0;
        for (const FixturePhoto& photo : kPhotos) {
            const TileGrid tiles = PlanTiles(photo.width, photo.height, kCut, kCut);
            const auto ring = [&](int r, int c) {
                return overlays.at(photo.baseName + "_" + std::to_string(r) + "_" + std::to_string(c)).ring;
            };
            for (int r = 0; r < tiles.rows; ++r) {
                for (int c = 0; c < tiles.columns; ++c) {
                    if (c + 1 < tiles.columns) {
                        // right edge (lower-right, upper-right) = left edge of the next
                        unshared += ring(r, c)[1] != ring(r, c + 1)[0];
                        unshared += ring(r, c)[2] != ring(r, c + 1)[3];
                    }
                    if (r + 1 < tiles.rows) {
                        // bottom edge (lower-left, lower-right) = top edge of the one below
                        unshared += ring(r, c)[0] != ring(r + 1, c)[3];
                        unshared += ring(r, c)[1] != ring(r + 1, c)[2];
                    }
                }
            }
        }
        EXPECT_EQ(unshared, 0);
    }

    if (kmz) {
        // The images are the photographs' own bytes, or the very tiles a kml
        // run writes beside them.
        ScratchDir kmlRun;
        const std::string kmlPhotos = kmlRun.file("photos");
        fs::create_directories(kmlPhotos);
        WriteFixture(kmlPhotos);
        if (row.cut) {
            ASSERT_EQ(testing::RunCli({kmlPhotos, "-q", "--format", "kml", "-o", kmlRun.file("a.kml"),
                                       "--cut", "--cut-width", std::to_string(kCut),
                                       "--cut-height", std::to_string(kCut)},
                                      nullptr, &err),
                      0)
                << err;
        }
        const std::string source = row.cut ? kmlPhotos : photos;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].name);
            EXPECT_EQ(entries[i].bytes, testing::ReadBytes(source + "/" + entries[i].name.substr(6)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Formats,
                         ::testing::Values(FormatCase{"KmlWholeCentre", "kml", false, true},
                                           FormatCase{"KmlCutCorner", "kml", true, false},
                                           FormatCase{"KmzWholeCentre", "kmz", false, true},
                                           FormatCase{"KmzCutCentre", "kmz", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ortholay

namespace ortholay {
namespace {

// What the command line makes of the format options: the file it leaves,
// what it prints, and the exit status.
TEST(FormatOptions, CommandLineTable) {
    struct Row {
        const char* name;
        std::vector<std::string> args;  // after the folder; OUT stands for the output path
        int status;
        std::string outputStarts;  // the output file's first bytes ("" : no file)
        std::string printed;       // a text standard output or standard error holds
    };
    const std::vector<Row> rows = {
        {"kmz needs a file", {"--format", "kmz"}, 2, "", "needs -o"},
        {"origin is no classic option", {"--origin", "corner", "-o", "OUT.kml"}, 2, "", "--origin"},
        {"unknown format", {"--format", "kml3"}, 2, "", "kml3"},
        {"a .kmz name means kmz", {"-o", "OUT.KMZ"}, 0, "PK\x03\x04", ""},
        {"classic stays the default", {"-o", "OUT.kml"}, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kml xmlns=\"http://earth.google.com/kml/2.0\">", ""},
        {"kml on standard output: hrefs under the folder", {"--format", "kml"}, 0, "",
         "<href>FOLDER/a01.jpg</href>"},
        {"kml with a file: hrefs relative to it", {"--format", "kml", "-o", "OUT.kml"}, 0, "<?xml",
         ""},
        {"an href prefix is taken as typed", {"--format", "kml", "-p", "https://maps.example.org/a&b/"},
         0, "", "<href>https://maps.example.org/a&amp;b/a01.jpg</href>"},
        {"pyramid is no classic option", {"--pyramid", "-o", "OUT.kml"}, 2, "", "--pyramid needs"},
        {"pyramid needs a file", {"--pyramid", "--format", "kml"}, 2, "", "needs -o"},
        {"pyramid and cut exclude each other", {"--pyramid", "--cut", "-o", "OUT.kmz"}, 2, "",
         "exclude each other"},
        {"tile size without pyramid", {"--tile-size", "128", "--format", "kml", "-o", "OUT.kml"}, 2,
         "", "--tile-size applies to --pyramid"},
        {"tile size 0", {"--pyramid", "--tile-size", "0", "-o", "OUT.kmz"}, 2, "", "--tile-size"},
        {"a kmz pyramid shard under any name", {"--pyramid", "--shard", "0/2", "-o", "OUT.kmz"}, 0,
         "PK\x03\x04", ""},
        {"kml pyramid shard not named as a part",
         {"-f", "kml", "--pyramid", "--shard", "0/2", "-o", "OUT.kml"}, 2, "",
         "--pyramid with --shard needs -o NAME.part-K.kml"},
        {"pyramid into kmz", {"--pyramid", "-o", "OUT.kmz"}, 0, "PK\x03\x04", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        const std::string folder = scratch.file("photos");
        fs::create_directories(folder);
        testing::WritePhoto(folder, "a01", 300, 200);
        std::vector<std::string> args = {folder, "-q"};
        std::string outputPath;
        for (std::string arg : row.args) {
            if (arg.rfind("OUT", 0) == 0) {
                outputPath = scratch.file(arg);
                arg = outputPath;
            }
            args.push_back(arg);
        }
        std::string out;
        std::string err;
        EXPECT_EQ(testing::RunCli(args, &out, &err), row.status) << err;
        if (!row.printed.empty()) {
            std::string printed = row.printed;
            const std::size_t at = printed.find("FOLDER");
            if (at != std::string::npos) {
                printed.replace(at, 6, folder);
            }
            EXPECT_NE((out + err).find(printed), std::string::npos) << out << err;
        }
        if (row.outputStarts.empty()) {
            if (!outputPath.empty()) {
                EXPECT_FALSE(fs::exists(outputPath));
            }
        } else {
            const std::string written = testing::ReadText(outputPath);
            EXPECT_EQ(written.substr(0, row.outputStarts.size()), row.outputStarts);
        }
    }
}

TEST(FormatOptions, KmlHrefsFollowTheDocumentsFolder) {
    ScratchDir scratch;
    const std::string folder = scratch.file("aerial/2003");
    fs::create_directories(folder);
    fs::create_directories(scratch.file("web"));
    testing::WritePhoto(folder, "a01", 300, 200);
    struct Row {
        std::string output;
        std::string href;
    };
    const std::vector<Row> rows = {
        {scratch.file("aerial/2003/doc.kml"), "a01.jpg"},
        {scratch.file("aerial/doc.kml"), "2003/a01.jpg"},
        {scratch.file("web/doc.kml"), "../aerial/2003/a01.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        std::string err;
        ASSERT_EQ(testing::RunCli({folder, "-q", "--format", "kml", "-o", row.output}, nullptr, &err), 0)
            << err;
        EXPECT_NE(testing::ReadText(row.output).find("<href>" + row.href + "</href>"),
                  std::string::npos);
    }
}

// Decodes hrefs with Python's urllib, a reader of URI references of its own:
// one href a line in, the decoded bytes in hexadecimal a line out.
std::vector<std::string> DecodedByPython(const std::vector<std::string>& hrefs,
                                         const std::string& scratch) {
    std::string lines;
    for (const std::string& href : hrefs) {
        lines += href + "\n";
    }
    testing::WriteText(scratch, lines);
    std::string out;
    EXPECT_EQ(Shell("python3 -c 'import sys, urllib.parse\n"
                    "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                    "    print(urllib.parse.unquote_to_bytes(line.rstrip(\"\\n\")).hex())' " +
                        Quoted(scratch),
                    &out),
              0);
    std::vector<std::string> decoded;
    std::istringstream hex(out);
    for (std::string line; std::getline(hex, line);) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        decoded.push_back(bytes);
    }
    return decoded;
}

// Names that are no URI as they stand (a space, "%", "#", "?", bytes of Big5
// that are not UTF-8, the same name in two folders) under a folder whose
// name needs encoding too: GDAL and togeojson read hrefs that are URI
// references, and each decoded href is the very file (kml) or the archive's
// entry that Info-ZIP's unzip extracts under that name (kmz).
TEST(Hrefs, ReadersDecodeEveryHrefToItsFile) {
    ScratchDir scratch;
    const std::string folder = scratch.file("aerial 2003");
    fs::create_directories(folder + "/sub");
    const std::vector<std::string> names = {"east 100%", "w#1", "a?b", "台北", "\xA5\x78\xA5\x5F",
                                            "\xA5\x78\xA5\x60", "sub/w#1"};
    std::vector<std::string> args = {folder};
    for (std::size_t i = 0; i < names.size(); ++i) {
        testing::WritePhoto(folder, names[i], 80 + 8 * static_cast<int>(i), 60);
        args.push_back(names[i] + ".jgw");
    }
    fs::create_directories(scratch.file("out"));
    for (const std::string format : {"kml", "kmz"}) {
        SCOPED_TRACE(format);
        const std::string document = scratch.file("out/doc." + format);
        std::vector<std::string> run = args;
        run.insert(run.end(), {"-q", "-f", format, "-o", document});
        std::string err;
        ASSERT_EQ(testing::RunCli(run, nullptr, &err), 0) << err;
        std::string kmlPath = document;
        std::string gdalPath = document;
        const std::string unpacked = scratch.file("unpacked");
        if (format == "kmz") {
            const std::vector<ArchiveEntry> entries = ReadArchive(document);
            ASSERT_EQ(entries.size(), names.size() + 1);
            kmlPath = scratch.file("doc.kml");
            testing::WriteBytes(kmlPath, entries[0].bytes);
            gdalPath = "/vsizip/" + document + "/doc.kml";
            fs::create_directories(unpacked);
            std::string out;
            ASSERT_EQ(Shell("cd " + Quoted(unpacked) + " && unzip -q " + Quoted(document) + " 2>&1", &out), 0)
                << out;
        }
        std::string lint;
        EXPECT_EQ(Shell("xmllint --noout " + Quoted(kmlPath) + " 2>&1", &lint), 0) << lint;

        // togeojson's hrefs, in document order, and GDAL's icon fields.
        std::vector<std::string> hrefs;
        std::string geojson;
        EXPECT_EQ(Shell("NODE_PATH=" + Quoted(ORTHOLAY_NODE_MODULES) + " node " +
                            Quoted(ORTHOLAY_READ_OVERLAYS) + " " + Quoted(kmlPath),
                        &geojson),
                  0);
        std::istringstream overlays(geojson);
        for (std::string line; std::getline(overlays, line);) {
            const std::size_t tab = line.find('\t');
            hrefs.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
        }
        std::string gdal;
        EXPECT_EQ(Shell("ogrinfo -ro -al -q " + Quoted(gdalPath) + " 2>&1", &gdal), 0) << gdal;
        std::vector<std::string> icons;
        std::istringstream lines(gdal);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("icon (String) = ");
            if (at != std::string::npos) {
                icons.push_back(line.substr(at + 16));
            }
        }
        std::sort(hrefs.begin(), hrefs.end());
        std::sort(icons.begin(), icons.end());
        EXPECT_EQ(icons, hrefs);
        ASSERT_EQ(hrefs.size(), names.size());

        const std::vector<std::string> decoded = DecodedByPython(hrefs, scratch.file("hrefs.txt"));
        ASSERT_EQ(decoded.size(), hrefs.size());
        std::set<std::string> files;
        for (std::size_t i = 0; i < hrefs.size(); ++i) {
            SCOPED_TRACE(hrefs[i]);
            EXPECT_EQ(hrefs[i].find_first_of(" #?"), std::string::npos);
            // The file the decoded href names: beside the document (kml), or
            // unzipped from the archive (kmz).
            const std::string file = (format == "kml" ? scratch.file("out") : unpacked) + "/" + decoded[i];
            ASSERT_TRUE(fs::is_regular_file(file)) << decoded[i];
            files.insert(fs::canonical(file).string());
            if (format == "kmz") {
                EXPECT_EQ(hrefs[i], decoded[i]) << "an entry's name needs no encoding";
            }
        }
        // Every photograph is there once, with its own bytes.
        std::multiset<std::string> wanted;
        std::multiset<std::string> got;
        for (const std::string& name : names) {
            const std::vector<std::uint8_t> bytes = testing::ReadBytes(folder + "/" + name + ".jpg");
            wanted.insert(std::string(bytes.begin(), bytes.end()));
        }
        for (const std::string& file : files) {
            const std::vector<std::uint8_t> bytes = testing::ReadBytes(file);
            got.insert(std::string(bytes.begin(), bytes.end()));
        }
        EXPECT_EQ(files.size(), names.size());
        EXPECT_TRUE(got == wanted);
    }
}

// A run that fails leaves neither a new archive nor any scratch file: an
// archive already there is kept as it was.
TEST(FormatOptions, AFailedKmzRunKeepsThePreviousArchive) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    fs::create_directories(scratch.file("out"));
    testing::WritePhoto(folder, "a01", 300, 200);
    testing::WriteText(folder + "/a02.jgw", "0.25\n0\n0\n-0.25\n305000\n2771000\n");
    testing::WriteText(folder + "/a02.jpg", "not a JPEG");
    const std::string archive = scratch.file("out/aerial.kmz");
    testing::WriteText(archive, "previous");
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        std::vector<std::string> args = {folder, "-q", "-o", archive};
        if (cut) {
            args.push_back("--cut");
        }
        std::string err;
        EXPECT_EQ(testing::RunCli(args, nullptr, &err), 1);
        EXPECT_NE(err.find("JPEG error"), std::string::npos) << err;
        EXPECT_EQ(testing::ReadText(archive), "previous");
        EXPECT_EQ(FileNames(scratch.file("out")), std::vector<std::string>{"aerial.kmz"});
        EXPECT_EQ(FileNames(folder), (std::vector<std::string>{"a01.jgw", "a01.jpg", "a02.jgw", "a02.jpg"}));
    }
}

// The hrefs of a document (Icon and Link alike), as a reader gets them back.
std::vector<std::string> Hrefs(const std::string& text) {
    std::vector<std::string> hrefs;
    std::size_t at = 0;
    while ((at = text.find("<href>", at)) != std::string::npos) {
        at += 6;
        std::string href = text.substr(at, text.find("</href>", at) - at);
        for (std::size_t amp; (amp = href.find("&amp;")) != std::string::npos;) {
            href.replace(amp, 5, "&");
        }
        hrefs.push_back(href);
    }
    return hrefs;
}


// A super-overlay run in kml and kmz: every link of every document resolves
// (inside the archive for kmz), xmllint takes every document, GDAL's LIBKML
// driver reads the root and node documents of every level, and the leaves
// of each photograph add up to it exactly.
TEST(SuperOverlays, EveryLinkResolvesAndReadersTakeEveryDocument) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    WriteFixture(folder);
    for (const std::string format : {"kml", "kmz"}) {
        SCOPED_TRACE(format);
        const std::string outFolder = scratch.file("out-" + format);
        fs::create_directories(outFolder);
        const std::string output = outFolder + "/doc." + format;
        std::string err;
        ASSERT_EQ(testing::RunCli({folder, "-q", "--format", format, "--pyramid", "--tile-size", "128",
                                   "-o", output},
                                  nullptr, &err),
                  0)
            << err;
        // The files of the tree, by their path relative to where the root
        // document lies: on disk beside doc.kml, or the archive's entries.
        std::string tree;  // where those paths are read from
        std::string root;  // the root document's path there
        std::string gdalBase;
        if (format == "kml") {
            tree = outFolder;
            root = "doc.kml";
            gdalBase = outFolder + "/";
            EXPECT_EQ(FileNames(outFolder), (std::vector<std::string>{"doc.kml", "doc_files"}));
            std::vector<std::string> trees = FileNames(outFolder + "/doc_files");
            EXPECT_EQ(trees, (std::vector<std::string>{"e350", "東區&1"}));
        } else {
            EXPECT_EQ(FileNames(outFolder), std::vector<std::string>{"doc.kmz"});
            tree = scratch.file("unpacked");
            const std::vector<ArchiveEntry> entries = ReadArchive(output);
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries[0].name, "doc.kml");
            for (const ArchiveEntry& entry : entries) {
                const bool document = entry.name.size() > 4 &&
                                      entry.name.compare(entry.name.size() - 4, 4, ".kml") == 0;
                EXPECT_EQ(entry.method, document ? 8 : 0) << entry.name;
                fs::create_directories(fs::path(tree + "/" + entry.name).parent_path());
                testing::WriteBytes(tree + "/" + entry.name, entry.bytes);
            }
            root = "doc.kml";
            gdalBase = "/vsizip/" + output + "/";
        }
        // Walks the links from the root: every document reached once, every
        // href a file of the tree.
        std::vector<std::string> documents;
        std::set<std::string> seen = {root};
        std::vector<std::string> pending = {root};
        std::size_t images = 0;
        while (!pending.empty()) {
            const std::string doc = pending.back();
            pending.pop_back();
            documents.push_back(doc);
            const std::string text = testing::ReadText(tree + "/" + doc);
            const fs::path base = fs::path(doc).parent_path();
            for (const std::string& href : Hrefs(text)) {
                const std::string target = (base / href).lexically_normal().string();
                ASSERT_TRUE(fs::is_regular_file(tree + "/" + target))
                    << href << " in " << doc << " does not resolve";
                if (target.size() > 4 && target.compare(target.size() - 4, 4, ".kml") == 0) {
                    EXPECT_TRUE(seen.insert(target).second) << target << " linked twice";
                    pending.push_back(target);
                } else {
                    ++images;
                }
            }
        }
        // 1000 x 750 in tiles of 128: 1 + 4 + 12 + 48 nodes per photograph.
        EXPECT_EQ(documents.size(), 1u + 2 * 65);
        EXPECT_EQ(images, 2u * 65);
        std::string paths;
        for (const std::string& doc : documents) {
            paths += " " + Quoted(tree + "/" + doc);
        }
        std::string lint;
        EXPECT_EQ(Shell("xmllint --noout" + paths + " 2>&1", &lint), 0) << lint;

        std::string gdal;
        EXPECT_EQ(Shell("ogrinfo -ro -al -q " + Quoted(gdalBase + "doc.kml") + " 2>&1", &gdal), 0)
            << gdal;
        EXPECT_NE(gdal.find("Layer name: 92年台北東區航照"), std::string::npos) << gdal;
        const std::string treeFolder = format == "kml" ? "doc_files/" : "files/";
        for (const FixturePhoto& photo : kPhotos) {
            SCOPED_TRACE(photo.baseName);
            for (const std::string node : {"0/0/0", "1/1/1", "2/3/2", "3/7/5"}) {
                const std::string path = treeFolder + photo.baseName + "/" + node + ".kml";
                EXPECT_EQ(Shell("ogrinfo -ro -al -q " + Quoted(gdalBase + path) + " 2>&1", &gdal), 0)
                    << gdal;
                EXPECT_NE(gdal.find("drawOrder (Integer) = " + node.substr(0, 1)), std::string::npos)
                    << path << "\n" << gdal;
                EXPECT_NE(gdal.find("POLYGON (("), std::string::npos) << gdal;
            }
            // Every pixel of the photograph in exactly one leaf: the leaves'
            // sizes add up to the photograph's, row by row and column by column.
            const std::string leaves = tree + "/" + treeFolder + photo.baseName + "/3";
            std::int64_t area = 0;
            for (int x = 0; x < 8; ++x) {
                int columnHeight = 0;
                for (int y = 0; y < 6; ++y) {
                    int w = 0;
                    int h = 0;
                    testing::DecodeFixtureJpeg(
                        testing::ReadBytes(leaves + "/" + std::to_string(x) + "/" +
                                           std::to_string(y) + ".jpg"),
                        &w, &h);
                    EXPECT_EQ(w, x < 7 ? 128 : 1000 - 7 * 128);
                    area += static_cast<std::int64_t>(w) * h;
                    columnHeight += h;
                }
                EXPECT_EQ(columnHeight, photo.height);
            }
            EXPECT_EQ(area, static_cast<std::int64_t>(photo.width) * photo.height);
            EXPECT_FALSE(fs::exists(leaves + "/8"));
        }
    }
}

// A photograph damaged half-way fails the run: its tree is neither left half
// made nor put in place, a tree of an earlier run stays as it was, and no
// staging folder remains; a kmz leaves out the tiles it had made.
TEST(SuperOverlays, AFailedPhotographLeavesNoHalfTree) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    testing::WritePhoto(folder, "a01", 600, 400);
    testing::WritePhoto(folder, "a02", 2000, 1500);
    std::vector<std::uint8_t> damaged = testing::ReadBytes(folder + "/a02.jpg");
    damaged.resize(damaged.size() * 6 / 10);
    testing::WriteBytes(folder + "/a02.jpg", damaged);
    for (const bool oldTree : {false, true}) {
        SCOPED_TRACE(oldTree ? "an old tree in place" : "no tree before");
        const std::string out = scratch.file(oldTree ? "old" : "new");
        const std::string trees = out + "/doc_files";
        fs::create_directories(trees);
        if (oldTree) {
            // As an earlier version left it: a tree's layout, no mark.
            fs::create_directories(trees + "/a02/0/0");
            testing::WriteText(trees + "/a02/0/0/0.jpg", "old");
            testing::WriteText(trees + "/a02/0/0/0.kml", "old");
        }
        std::string err;
        EXPECT_EQ(testing::RunCli({folder, "-q", "--format", "kml", "--pyramid", "-o", out + "/doc.kml"},
                                  nullptr, &err),
                  1);
        EXPECT_NE(err.find("JPEG error"), std::string::npos) << err;
        EXPECT_NE(err.find("a02.jgw"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(out + "/doc.kml"));
        // a01 was complete and stays complete; a02 is as it was before.
        EXPECT_EQ(FileNames(trees), oldTree ? (std::vector<std::string>{"a01", "a02"})
                                            : std::vector<std::string>{"a01"});
        if (oldTree) {
            EXPECT_EQ(FileNames(trees + "/a02"), std::vector<std::string>{"0"});
            EXPECT_EQ(testing::ReadText(trees + "/a02/0/0/0.jpg"), "old");
        }
    }
    // In kmz, going on past the failure: the archive holds a01's tree and
    // none of the tiles a02 had made before its decode failed.
    const std::string kmz = scratch.file("kept-going.kmz");
    std::string err;
    EXPECT_EQ(testing::RunCli({folder, "-q", "--pyramid", "--keep-going", "-o", kmz}, nullptr, &err), 1);
    std::set<std::string> trees;
    for (const ArchiveEntry& entry : ReadArchive(kmz)) {
        trees.insert(entry.name.substr(0, entry.name.find('/', 6)));
    }
    EXPECT_EQ(trees, (std::set<std::string>{"doc.kml", "files/a01"}));
}

}  // namespace
}  // namespace ortholay

namespace ortholay {
namespace {

// ---- source grids other than the default: --source-crs and NAME.prj

// An ESRI .prj of TWD97 TM2 zone 119 as GIS programs write it (EPSG:3825).
constexpr const char* kTwd97Zone119Prj =
    "PROJCS[\"TWD_1997_TM_Penghu\",GEOGCS[\"GCS_TWD_1997\",DATUM[\"D_TWD_1997\","
    "SPHEROID[\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",250000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",119.0],PARAMETER[\"Scale_Factor\",0.9999],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";

// The same for zone 121 (EPSG:3826), the default grid.
constexpr const char* kTwd97Zone121Prj =
    "PROJCS[\"TWD_1997_TM_Taiwan\",GEOGCS[\"GCS_TWD_1997\",DATUM[\"D_TWD_1997\","
    "SPHEROID[\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",250000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",121.0],PARAMETER[\"Scale_Factor\",0.9999],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";

// Zone 119 grid metres: Kinmen; Nangan and Dongyin of Matsu, north of 26 N
// and outside the grid's EPSG area of use. One has rotation terms.
const std::vector<FixturePhoto> kZone119Photos = {
    {"kinmen", 64, 48, 0.25L, 0.001L, 0.002L, -0.25L, 181000.125L, 2703000.875L},
    {"nangan", 64, 48, 0.5L, 0, 0, -0.5L, 343000.125L, 2894600.875L},
    {"dongyin", 64, 48, 0.5L, 0, 0, -0.5L, 398700.125L, 2918400.875L},
};

// UTM zone 51N metres, over Taipei (2 degrees west of the zone's meridian).
const std::vector<FixturePhoto> kUtm51Photos = {
    {"taipei", 64, 48, 0.25L, 0, 0, -0.25L, 348600.125L, 2770200.875L},
};

// NAD27 UTM zone 11N metres: Los Angeles, where the operation PROJ ranks
// first for the zone as a whole (Canada's) lies 8 to 9 m from cs2cs, and
// the Northwest Territories, where another one holds.
const std::vector<FixturePhoto> kNad27Photos = {
    {"los-angeles", 64, 48, 0.25L, 0, 0, -0.25L, 384709.125L, 3768208.875L},
    {"hay-river", 64, 48, 0.5L, 0, 0, -0.5L, 500000.25L, 6700000.75L},
};

// ED50 UTM zone 31N metres: Barcelona, the North Sea and Bergen, each with
// an operation of its own.
const std::vector<FixturePhoto> kEd50Photos = {
    {"barcelona", 64, 48, 0.25L, 0, 0, -0.25L, 430703.125L, 4582589.875L},
    {"north-sea", 64, 48, 0.25L, 0, 0, -0.25L, 500091.125L, 6261943.875L},
    {"bergen", 64, 48, 0.25L, 0, 0, -0.25L, 627951.125L, 6697312.875L},
};

void WritePhotos(const std::string& folder, const std::vector<FixturePhoto>& photos,
                 const std::string& prj) {
    for (const FixturePhoto& photo : photos) {
        testing::WritePhoto(folder, photo.baseName, photo.width, photo.height,
                            testing::JpegKind::Baseline, WorldFileText(photo));
        if (!prj.empty()) {
            testing::WriteText(folder + "/" + photo.baseName + ".prj", prj);
        }
    }
}

struct GridCase {
    const char* name;
    const std::vector<FixturePhoto>* photos;
    std::string prj;                // beside every photograph as NAME.prj ("": none)
    std::vector<std::string> args;  // the choice of grid on the command line
    const char* cs2cs;              // the grid as cs2cs is told
};

void PrintTo(const GridCase& row, std::ostream* out) {
    *out << row.name;
}

class SourceGridRun : public ::testing::TestWithParam<GridCase> {};

// Every corner of a kml run, as togeojson reads it, within 1 mm of cs2cs
// from the photographs' grid.
TEST_P(SourceGridRun, KmlCornersWithinOneMillimetreOfCs2cs) {
    const GridCase& row = GetParam();
    ScratchDir scratch;
    const std::string photos = scratch.file("photos");
    fs::create_directories(photos);
    WritePhotos(photos, *row.photos, row.prj);
    const std::string document = scratch.file("aerial.kml");
    std::vector<std::string> args = {photos, "-q", "--format", "kml", "-o", document};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string err;
    ASSERT_EQ(testing::RunCli(args, nullptr, &err), 0) << err;

    const std::map<std::string, Overlay> overlays = ReadWithTogeojson(document);
    ASSERT_EQ(overlays.size(), row.photos->size());
    std::vector<std::pair<long double, long double>> grid;
    std::vector<std::pair<double, double>> read;
    for (const FixturePhoto& photo : *row.photos) {
        const auto found = overlays.find(photo.baseName);
        ASSERT_NE(found, overlays.end()) << photo.baseName;
        ASSERT_EQ(found->second.ring.size(), 5u);
        const long double w = photo.width;
        const long double h = photo.height;
        const long double columns[4] = {0, w, w, 0};
        const long double rows[4] = {h, h, 0, 0};
        for (int k = 0; k < 4; ++k) {
            long double x;
            long double y;
            GridPoint(photo, true, columns[k], rows[k], &x, &y);
            grid.emplace_back(x, y);
            read.push_back(found->second.ring[static_cast<std::size_t>(k)]);
        }
    }
    const std::vector<std::pair<double, double>> proj =
        Cs2cs(grid, scratch.file("corners.txt"), row.cs2cs);
    ASSERT_EQ(proj.size(), read.size());
    for (std::size_t i = 0; i < proj.size(); ++i) {
        SCOPED_TRACE("corner " + std::to_string(i));
        EXPECT_LT(MetresApart(read[i], proj[i]), 0.001) << "metres from cs2cs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceGridRun,
    ::testing::Values(
        GridCase{"Twd97Zone119FromPrj", &kZone119Photos, kTwd97Zone119Prj, {}, "EPSG:3825"},
        GridCase{"Twd97Zone119ChosenAgreeingWithPrj", &kZone119Photos, kTwd97Zone119Prj,
                 {"--source-crs", "twd97-119"}, "EPSG:3825"},
        GridCase{"Utm51nChosen", &kUtm51Photos, "", {"--source-crs", "EPSG:32651"}, "EPSG:32651"},
        GridCase{"Nad27Chosen", &kNad27Photos, "", {"--source-crs", "EPSG:26711"}, "EPSG:26711"},
        GridCase{"Ed50Chosen", &kEd50Photos, "", {"--source-crs", "EPSG:23031"}, "EPSG:23031"}),
    [](const auto& info) { return std::string(info.param.name); });

// The <north>, <south>, <east>, <west> of every LatLonBox of a classic
// document, in document order.
std::vector<GeoBox> ClassicBoxes(const std::string& document) {
    const auto value = [&](const std::string& tag, std::size_t from) {
        const std::size_t at = document.find("<" + tag + ">", from);
        return std::stold(document.substr(at + tag.size() + 2));
    };
    std::vector<GeoBox> boxes;
    for (std::size_t at = document.find("<LatLonBox"); at != std::string::npos;
         at = document.find("<LatLonBox", at + 1)) {
        GeoBox box;
        box.north = value("north", at);
        box.south = value("south", at);
        box.east = value("east", at);
        box.west = value("west", at);
        boxes.push_back(box);
    }
    return boxes;
}

// Classic with --convert and another grid: the box's south-west and
// north-east corners (C and F the outer corner) through PROJ, within 1 mm of
// cs2cs. The default grid, chosen in any way, keeps the built-in series'
// document to the byte.
TEST(SourceGridClassic, ConvertedBoxesFollowTheChosenGrid) {
    ScratchDir scratch;
    const std::string photos = scratch.file("photos");
    fs::create_directories(photos);
    WritePhotos(photos, kZone119Photos, "");
    std::string out;
    std::string err;
    ASSERT_EQ(testing::RunCli({photos, "-q", "--convert", "--source-crs", "EPSG:3825"}, &out, &err), 0)
        << err;
    const std::vector<GeoBox> boxes = ClassicBoxes(out);
    ASSERT_EQ(boxes.size(), kZone119Photos.size());
    // Listed by name: dongyin, kinmen, nangan.
    std::vector<FixturePhoto> sorted = kZone119Photos;
    std::sort(sorted.begin(), sorted.end(),
              [](const FixturePhoto& a, const FixturePhoto& b) { return a.baseName < b.baseName; });
    std::vector<std::pair<long double, long double>> grid;
    for (const FixturePhoto& p : sorted) {
        grid.emplace_back(p.C, p.F + p.E * p.height);  // south-west
        grid.emplace_back(p.C + p.A * p.width, p.F);   // north-east
    }
    const std::vector<std::pair<double, double>> proj =
        Cs2cs(grid, scratch.file("corners.txt"), "EPSG:3825");
    ASSERT_EQ(proj.size(), 2 * boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(sorted[i].baseName);
        const std::pair<double, double> southWest(static_cast<double>(boxes[i].west),
                                                  static_cast<double>(boxes[i].south));
        const std::pair<double, double> northEast(static_cast<double>(boxes[i].east),
                                                  static_cast<double>(boxes[i].north));
        EXPECT_LT(MetresApart(southWest, proj[2 * i]), 0.001);
        EXPECT_LT(MetresApart(northEast, proj[2 * i + 1]), 0.001);
    }

    // Zone 121 photographs: the default, the grid named, or an equivalent
    // .prj beside them, all give the same bytes.
    ScratchDir zone121;
    const std::string folder = zone121.file("photos");
    fs::create_directories(folder);
    WriteFixture(folder);
    std::string byDefault;
    ASSERT_EQ(testing::RunCli({folder, "-q", "--convert", "--cut", "--cut-width", "400"}, &byDefault, &err), 0)
        << err;
    for (const std::vector<std::string>& choice :
         {std::vector<std::string>{"--source-crs", "twd97-121"},
          std::vector<std::string>{"--source-crs", "EPSG:3826"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(choice.empty() ? "NAME.prj" : choice[1]);
        if (choice.empty()) {
            for (const FixturePhoto& photo : kPhotos) {
                testing::WriteText(folder + "/" + photo.baseName + ".prj", kTwd97Zone121Prj);
            }
        }
        std::vector<std::string> args = {folder, "-q", "--convert", "--cut", "--cut-width", "400"};
        args.insert(args.end(), choice.begin(), choice.end());
        std::string document;
        ASSERT_EQ(testing::RunCli(args, &document, &err), 0) << err;
        EXPECT_EQ(document, byDefault);
    }

    // ... and that is the built-in series' box, to the digit.
    std::string e350;
    ASSERT_EQ(testing::RunCli({folder, "-q", "--convert", "--source-crs", "EPSG:3826", "e350.jgw"},
                              &e350, &err),
              0)
        << err;
    const FixturePhoto& east = kPhotos[1];
    GeoBox eastGrid;
    eastGrid.west = east.C;
    eastGrid.north = east.F;
    eastGrid.east = east.C + east.A * east.width;
    eastGrid.south = east.F + east.E * east.height;
    const GeoBox series = Tm2BoxToGeographic(eastGrid);
    for (const auto& [tag, value] : {std::pair<std::string, long double>{"north", series.north},
                                     {"south", series.south}, {"east", series.east},
                                     {"west", series.west}}) {
        const std::string line = "<" + tag + ">" + FormatKmlNumber(value) + "</" + tag + ">";
        EXPECT_NE(e350.find(line), std::string::npos) << line << "\n" << e350;
    }

    // Without --convert the classic document is in grid units and reads no
    // .prj: one PROJ cannot read changes nothing.
    std::string gridUnits;
    ASSERT_EQ(testing::RunCli({photos, "-q"}, &gridUnits, &err), 0) << err;
    for (const FixturePhoto& photo : kZone119Photos) {
        testing::WriteText(photos + "/" + photo.baseName + ".prj", "GEOGCS[\"cut short");
    }
    std::string besideUnreadable;
    ASSERT_EQ(testing::RunCli({photos, "-q"}, &besideUnreadable, &err), 0) << err;
    EXPECT_EQ(besideUnreadable, gridUnits);
    EXPECT_NE(gridUnits.find("<west>181000.125</west>"), std::string::npos) << gridUnits;
}

// Grids the command line refuses: the message alone on its line (then the
// entry, for a photograph's .prj), the exit status, and -o left as it was.
TEST(SourceGridCli, RefusedGridsThroughTheCommandLine) {
    const std::string twd67Zone119 =
        "No accurate transformation from TWD67 / TM2 zone 119 to WGS84: no published "
        "transformation from TWD67 to TWD97 with a stated accuracy is known outside Taiwan "
        "island (zone 119: Penghu), and Ortholay does not guess one.\n";
    struct Row {
        const char* name;
        std::string prj;  // beside k01 ("": none)
        std::vector<std::string> args;
        const char* output;  // file name of -o
        int status;
        std::string message;  // standard error starts with it, as shown; PHOTOS: the folder
        std::string entry;    // and holds this line ("": no entry line)
    };
    const std::vector<Row> rows = {
        {"Twd67Zone119", "", {"--format", "kml", "--source-crs", "twd67-119"}, "a.kml", 1,
         twd67Zone119, ""},
        {"Twd67Zone119Kmz", "", {"--source-crs", "EPSG:3827"}, "a.kmz", 1, twd67Zone119, ""},
        {"Ballpark", "", {"--convert", "--source-crs", "EPSG:3821"}, "a.kml", 1,
         "No accurate transformation from TWD67 to WGS84: PROJ knows only a ballpark one, which "
         "leaves out the datum shift and can be hundreds of metres off.\n",
         ""},
        {"Unknown", "", {"--format", "kml", "--source-crs", "twd97-120"}, "a.kml", 1,
         "Unknown coordinate system 'twd97-120'\n", ""},
        {"PrjDiffersFromTheChoice", kTwd97Zone119Prj, {"--format", "kml", "--source-crs", "twd97-121"},
         "a.kml", 1, "The coordinate system of PHOTOS/k01.prj is not twd97-121, the one chosen.\n",
         "ortholay-cli: while publishing k01.jgw (entry 1 of 1)\n"},
        {"PrjUnreadable", "GEOGCS[\"cut short", {"--format", "kml"}, "a.kml", 1,
         "Cannot read the coordinate system of PHOTOS/k01.prj: ",
         "ortholay-cli: while publishing k01.jgw (entry 1 of 1)\n"},
        {"ClassicWithoutConvert", "", {"--source-crs", "EPSG:3825"}, "a.kml", 2,
         "ortholay-cli: --source-crs applies when coordinates are converted", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        const std::string photos = scratch.file("photos");
        fs::create_directories(photos);
        testing::WritePhoto(photos, "k01", 64, 48, testing::JpegKind::Baseline,
                            "0.25\n0\n0\n-0.25\n181000.125\n2703000.875\n");
        if (!row.prj.empty()) {
            testing::WriteText(photos + "/k01.prj", row.prj);
        }
        const std::string output = scratch.file(row.output);
        testing::WriteText(output, "previous");
        std::vector<std::string> args = {photos, "-q", "-o", output};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string err;
        EXPECT_EQ(testing::RunCli(args, nullptr, &err), row.status) << err;
        std::string message = row.message;
        const std::size_t at = message.find("PHOTOS");
        if (at != std::string::npos) {
            message.replace(at, 6, photos);
        }
        EXPECT_EQ(err.rfind(message, 0), 0u) << err;
        EXPECT_EQ(err.find("ortholay-cli: while publishing") != std::string::npos, !row.entry.empty())
            << err;
        if (!row.entry.empty()) {
            EXPECT_NE(err.find(row.entry), std::string::npos) << err;
        }
        EXPECT_EQ(testing::ReadText(output), "previous");
        EXPECT_EQ(FileNames(scratch.str()), (std::vector<std::string>{row.output, "photos"}));
    }
}

// A grid must fit its photographs: world files in metres under a geographic
// grid are invalid, however the grid was chosen; a photograph outside its
// grid's area of use is a warning, a failure with --strict; a .prj that is
// a dangling or looping link fails by its name. The message alone on its
// line, then the entry; -o as it was after a failure.
TEST(SourceGridCli, GridsMustFitTheirPhotographs) {
    const std::string tm2 = "0.25\n0\n0\n-0.25\n181000.125\n2703000.875\n";
    const std::string degrees = "0.00001\n0\n0\n-0.00001\n121.5\n25.0\n";
    const std::string wgs84Prj =
        "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
        "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
    const std::string utm51Area =
        "outside the area of use of WGS 84 / UTM zone 51N (longitude 120 to 126, latitude 0 to "
        "84)";
    struct Row {
        const char* name;
        std::string worldFile;  // k01.jgw
        std::string prj;        // k01.prj's text ("": none)
        const char* prjLink;    // or k01.prj a link to this (nullptr: none)
        std::vector<std::string> args;
        int status;
        std::string message;  // standard error starts with it; PHOTOS: the folder
    };
    const std::string entry = "ortholay-cli: while publishing k01.jgw (entry 1 of 1)\n";
    const std::vector<Row> rows = {
        {"MetresUnderWgs84Chosen", tm2, "", nullptr, {"--format", "kml", "--source-crs", "EPSG:4326"},
         1, "Invalid world file PHOTOS/k01.jgw.\n" + entry},
        {"MetresUnderWgs84Prj", tm2, wgs84Prj, nullptr, {"--format", "kml"}, 1,
         "Invalid world file PHOTOS/k01.jgw.\n" + entry},
        {"MetresUnderWgs84Classic", tm2, "", nullptr, {"--convert", "--source-crs", "EPSG:4326"}, 1,
         "Invalid world file PHOTOS/k01.jgw.\n" + entry},
        {"MetresUnderWgs84Kmz", tm2, wgs84Prj, nullptr, {"--format", "kmz", "--cut"}, 1,
         "Invalid world file PHOTOS/k01.jgw.\n" + entry},
        {"DegreesUnderWgs84", degrees, wgs84Prj, nullptr, {"--format", "kml"}, 0, ""},
        {"OutsideTheAreaOfUse", tm2, "", nullptr, {"--format", "kml", "--source-crs", "EPSG:32651"},
         0, "warning: k01.jgw: " + utm51Area + "\n"},
        {"OutsideTheAreaOfUseStrict", tm2, "", nullptr,
         {"--format", "kml", "--strict", "--source-crs", "EPSG:32651"}, 1,
         "PHOTOS/k01.jgw lies " + utm51Area + "\n" + entry},
        {"PrjDanglingLink", tm2, "", "missing.prj", {"--format", "kml"}, 1,
         "Cannot open file PHOTOS/k01.prj.\n" + entry},
        {"PrjLoopingLink", tm2, "", "k01.prj", {"--format", "kml", "--source-crs", "twd97-121"}, 1,
         "Cannot open file PHOTOS/k01.prj.\n" + entry},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        const std::string photos = scratch.file("photos");
        fs::create_directories(photos);
        testing::WritePhoto(photos, "k01", 64, 48, testing::JpegKind::Baseline, row.worldFile);
        if (!row.prj.empty()) {
            testing::WriteText(photos + "/k01.prj", row.prj);
        }
        if (row.prjLink != nullptr) {
            fs::create_symlink(row.prjLink, photos + "/k01.prj");
        }
        const std::string output = scratch.file("a.out");
        testing::WriteText(output, "previous");
        std::vector<std::string> args = {photos, "-o", output};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string err;
        EXPECT_EQ(testing::RunCli(args, nullptr, &err), row.status) << err;
        std::string message = row.message;
        const std::size_t at = message.find("PHOTOS");
        if (at != std::string::npos) {
            message.replace(at, 6, photos);
        }
        // The message and its entry line, then at most one line that names
        // the file at fault with the reason.
        EXPECT_EQ(err.substr(0, message.size()), message);
        const std::string cause = err.substr(std::min(message.size(), err.size()));
        if (!cause.empty()) {
            EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n'), 1) << cause;
            EXPECT_NE(cause.find(photos + "/k01."), std::string::npos) << cause;
        }
        if (row.status != 0) {
            EXPECT_EQ(testing::ReadText(output), "previous");
        } else {
            EXPECT_NE(testing::ReadText(output).find("<gx:LatLonQuad>"), std::string::npos);
        }
    }
}

// --list-crs names every preset with its EPSG code and description.
TEST(SourceGridCli, ListCrsPrintsThePresets) {
    std::string out;
    std::string err;
    ASSERT_EQ(testing::RunCli({"--list-crs"}, &out, &err), 0) << err;
    for (const char* line : {"twd97-121  EPSG:3826  TWD97 TM2 zone 121: Taiwan island (the default)\n",
                             "twd97-119  EPSG:3825  TWD97 TM2 zone 119: Penghu, Kinmen, Matsu\n",
                             "twd67-121  EPSG:3828  TWD67 TM2 zone 121: ", "twd67-119  EPSG:3827  "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// ---------------------------------------------------------------- north-up

// A photograph of dark dots on grey at known sub-pixel places, and the grids
// it is tried in: two places of TWD97 TM2 zone 121 (90 km from
// the central meridian, where grid north is 0.37 degrees off true north, and
// on it), and a world file turned by 20 degrees.
struct DotCase {
    const char* what;
    const char* crs;
    long double A, B, C, D, E, F;
};

const DotCase kDotCases[] = {
    {"E 160 km", "EPSG:3826", 0.25L, 0, 160000.125L, 0, -0.25L, 2700000.125L},
    {"E 250 km", "EPSG:3826", 0.25L, 0, 250000.125L, 0, -0.25L, 2650000.125L},
    {"turned 20 degrees", "EPSG:3826", 0.25L * 0.9396926207859084L, 0.25L * 0.3420201433256687L,
     200000.0L, 0.25L * 0.3420201433256687L, -0.25L * 0.9396926207859084L, 2750000.0L},
};

// Dots are grey discs, flat inside kDotFlat pixels and falling to the
// background by a raised cosine out to kDotEdge, so that a centroid measured
// on 8-bit pixels is precise. The output's rounding moves a centroid in two
// ways. At random, from the pixels whose value is not flat: Gaussian dots of
// 2.5 pixels scattered by 1.5 mm rms and up to 4 mm (and as much when
// resampled in double precision and then rounded, so it is no mapping
// error); on a disc with a narrow edge only the ring counts, against the
// whole disc's darkness, about 0.1 mm rms. And by sticking: where the
// output grid nearly coincides with the photograph's (on the central
// meridian), a shift of a few thousandths of a pixel rounds every pixel back
// to the photograph's own value, so a dot moves less than it should, by up
// to 0.5 level over the edge's slope; a steep edge (about 80 levels a pixel
// here) keeps that within about 1.6 mm. A wide smooth edge would stick over
// 2.5 mm.
constexpr int kDotColumns = 9;
constexpr int kDotRows = 6;
constexpr int kDotSpacing = 128;
constexpr int kDotMargin = 80;
constexpr int kDotWidth = 2 * kDotMargin + (kDotColumns - 1) * kDotSpacing;
constexpr int kDotHeight = 2 * kDotMargin + (kDotRows - 1) * kDotSpacing;
constexpr double kDotFlat = 37;
constexpr double kDotEdge = 41;
constexpr int kDotReach = 44;       // the radius a dot is measured within
constexpr int kBackground = 235;    // below white: cubic overshoot is never clipped
constexpr int kDotDepth = 200;

// Dot (i, j): its centre in photograph pixels (pixel k's centre at k), at
// sub-pixel places spread evenly (golden-ratio steps), so that the rounding
// of the pixels does not repeat from dot to dot.
std::pair<double, double> DotAt(int i, int j) {
    const double n = kDotColumns * j + i;
    return {kDotMargin + kDotSpacing * i + std::fmod(n * 0.6180339887, 1.0),
            kDotMargin + kDotSpacing * j + std::fmod(n * 0.7548776662 + 0.3, 1.0)};
}

void WriteDotPhoto(const std::string& folder, const DotCase& c) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kDotWidth) * kDotHeight * 3);
    for (int y = 0; y < kDotHeight; ++y) {
        for (int x = 0; x < kDotWidth; ++x) {
            const int i = std::clamp((x - kDotMargin + kDotSpacing / 2) / kDotSpacing, 0, kDotColumns - 1);
            const int j = std::clamp((y - kDotMargin + kDotSpacing / 2) / kDotSpacing, 0, kDotRows - 1);
            const auto [u, v] = DotAt(i, j);
            const double r = std::hypot(x - u, y - v);
            const double t = std::clamp((r - kDotFlat) / (kDotEdge - kDotFlat), 0.0, 1.0);
            const double value = kBackground - kDotDepth * 0.5 * (1 + std::cos(M_PI * t));
            for (int k = 0; k < 3; ++k) {
                rgb[(static_cast<std::size_t>(y) * kDotWidth + x) * 3 + k] =
                    static_cast<std::uint8_t>(std::lround(value));
            }
        }
    }
    testing::LibjpegEncoding encoding;
    encoding.quality = 100;
    testing::WriteBytes(folder + "/dots.jpg",
                        testing::EncodeWithLibjpeg(rgb.data(), kDotWidth, kDotHeight, 3, 2 /* JCS_RGB */,
                                                   encoding));
    char text[512];
    std::snprintf(text, sizeof text, "%.15Lf\n%.15Lf\n%.15Lf\n%.15Lf\n%.6Lf\n%.6Lf\n", c.A, c.D,
                  c.B, c.E, c.C, c.F);
    testing::WriteText(folder + "/dots.jgw", text);
}

// Every dot's place as cs2cs converts it: the dot's centroid in the pixels
// the photograph decodes to (so that the JPEG's own rounding is not counted
// against the resampling), its grid point with C and F naming the centre of
// the upper-left pixel.
std::vector<std::pair<double, double>> DotsByCs2cs(const DotCase& c, const std::string& folder,
                                                   const std::string& scratch) {
    int w = 0, h = 0;
    const std::vector<std::uint8_t> rgb =
        testing::DecodeFixtureJpeg(testing::ReadBytes(folder + "/dots.jpg"), &w, &h);
    std::vector<std::pair<long double, long double>> grid;
    for (int j = 0; j < kDotRows; ++j) {
        for (int i = 0; i < kDotColumns; ++i) {
            const auto [u0, v0] = DotAt(i, j);
            double sum = 0, su = 0, sv = 0;
            for (long y = std::lround(v0) - kDotReach; y <= std::lround(v0) + kDotReach; ++y) {
                for (long x = std::lround(u0) - kDotReach; x <= std::lround(u0) + kDotReach; ++x) {
                    if (std::hypot(x - u0, y - v0) > kDotReach) {
                        continue;
                    }
                    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
                    const double weight = kBackground - (p[0] + p[1] + p[2]) / 3.0;
                    sum += weight;
                    su += weight * x;
                    sv += weight * y;
                }
            }
            const long double u = su / sum, v = sv / sum;
            grid.emplace_back(c.A * u + c.B * v + c.C, c.D * u + c.E * v + c.F);
        }
    }
    return Cs2cs(grid, scratch, c.crs);
}

// An RGBA or RGB raster as a reader handed it back, placed by a north-up
// box of whole pixels.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
    double west = 0, north = 0, lonStep = 0, latStep = 0;
};

// Where the dots are found against where cs2cs puts them, in millimetres:
// the mean offset east and north (what a placement error would shift) and
// every dot's own distance. Each dot is found by the centroid of its
// darkness (background minus grey, linear in the pixels, so that cubic
// resampling keeps it) within kDotReach pixels of where cs2cs puts it.
struct DotErrors {
    double east = 0;
    double north = 0;
    double worst = 1e9;  // stays huge when a dot is missing or touches the collar
    std::vector<double> each;
    std::vector<std::pair<double, double>> at;  // each dot's expected centre, output pixels
};

DotErrors FindDots(const Raster& r, const std::vector<std::pair<double, double>>& expected) {
    DotErrors errors;
    if (expected.size() != static_cast<std::size_t>(kDotColumns * kDotRows)) {
        return errors;
    }
    double worst = 0;
    for (const auto& [lon, lat] : expected) {
        const double cx = (lon - r.west) / r.lonStep - 0.5;
        const double cy = (r.north - lat) / r.latStep - 0.5;
        double sum = 0, sx = 0, sy = 0;
        for (long y = std::lround(cy) - kDotReach; y <= std::lround(cy) + kDotReach; ++y) {
            for (long x = std::lround(cx) - kDotReach; x <= std::lround(cx) + kDotReach; ++x) {
                if (std::hypot(x - cx, y - cy) > kDotReach) {
                    continue;
                }
                if (x < 0 || y < 0 || x >= r.width || y >= r.height) {
                    return errors;
                }
                const std::uint8_t* p =
                    &r.pixels[(static_cast<std::size_t>(y) * r.width + x) * r.channels];
                if (r.channels == 4 && p[3] != 255) {
                    return errors;
                }
                const double w = kBackground - (p[0] + p[1] + p[2]) / 3.0;
                sum += w;
                sx += w * x;
                sy += w * y;
            }
        }
        const std::pair<double, double> found{r.west + (sx / sum + 0.5) * r.lonStep,
                                              r.north - (sy / sum + 0.5) * r.latStep};
        errors.each.push_back(MetresApart(found, {lon, lat}) * 1000);
        errors.at.emplace_back(cx, cy);
        worst = std::max(worst, errors.each.back());
        errors.east += (found.first - lon) * 111320.0 * std::cos(lat * M_PI / 180) * 1000;
        errors.north += (found.second - lat) * 110770.0 * 1000;
    }
    errors.east /= static_cast<double>(expected.size());
    errors.north /= static_cast<double>(expected.size());
    errors.worst = worst;
    return errors;
}

// The dots' errors, for a failure's message.
std::string Listed(const DotErrors& errors) {
    std::string text = "mean east " + std::to_string(errors.east) + " mm, north " +
                       std::to_string(errors.north) + " mm; each:";
    for (const double e : errors.each) {
        char value[16];
        std::snprintf(value, sizeof value, " %.2f", e);
        text += value;
    }
    return text;
}

std::vector<std::uint8_t> ReadPngRgba(const std::string& path, int* width, int* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << path;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << path;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return pixels;
}

double BoxValue(const std::string& text, const std::string& tag, std::size_t from = 0) {
    const std::size_t at = text.find("<" + tag + ">", from);
    EXPECT_NE(at, std::string::npos) << tag;
    return at == std::string::npos ? 0 : std::stod(text.substr(at + tag.size() + 2));
}

// The whole photograph north-up, as the kml format writes it (one PNG beside
// the photograph, placed by LatLonBox): every dot within 2 mm of cs2cs.
TEST(NorthUp, DotsOfTheWholePhotographLieWhereCs2csPutsThem) {
    ScratchDir scratch;
    for (const DotCase& c : kDotCases) {
        SCOPED_TRACE(c.what);
        const std::string folder = scratch.file(std::string("dots-") + c.what);
        fs::create_directories(folder);
        WriteDotPhoto(folder, c);
        const std::string doc = folder + "/doc.kml";
        std::string err;
        ASSERT_EQ(testing::RunCli({folder, "-q", "--format", "kml", "--north-up", "--source-crs",
                                   c.crs, "-o", doc},
                                  nullptr, &err),
                  0)
            << err;
        const std::string text = testing::ReadText(doc);
        EXPECT_NE(text.find("<href>dots_northup.png</href>"), std::string::npos) << text;
        EXPECT_EQ(text.find("LatLonQuad"), std::string::npos);
        Raster r;
        r.channels = 4;
        r.pixels = ReadPngRgba(folder + "/dots_northup.png", &r.width, &r.height);
        r.west = BoxValue(text, "west");
        r.north = BoxValue(text, "north");
        r.lonStep = (BoxValue(text, "east") - r.west) / r.width;
        r.latStep = (r.north - BoxValue(text, "south")) / r.height;
        const DotErrors errors = FindDots(r, DotsByCs2cs(c, folder, scratch.file("cs2cs.txt")));
        EXPECT_LE(std::hypot(errors.east, errors.north), 1.5) << Listed(errors);
        EXPECT_LE(errors.worst, 2.0) << Listed(errors);
    }
}

// The north-up pyramid read by real readers: GDAL's super-overlay raster
// driver opens it and gdal_translate's mosaic of it puts every dot read from
// lossless tiles within 2 mm of cs2cs, and the others within 5 mm (JPEG
// tiles at quality 75 move a dot's edge); GDAL's LIBKML driver and togeojson read
// every node's box as written, and neighbouring leaves share edges to the
// digit.
TEST(NorthUp, ThePyramidReadsBackInGdalAndTogeojson) {
    ScratchDir scratch;
    for (const DotCase& c : kDotCases) {
        SCOPED_TRACE(c.what);
        const std::string folder = scratch.file(std::string("dots-") + c.what);
        fs::create_directories(folder);
        WriteDotPhoto(folder, c);
        const std::string out = scratch.file(std::string("out-") + c.what);
        fs::create_directories(out);
        std::string err;
        ASSERT_EQ(testing::RunCli({folder, "-q", "--format", "kml", "--pyramid", "--north-up",
                                   "--source-crs", c.crs, "-o", out + "/doc.kml"},
                                  nullptr, &err),
                  0)
            << err;
        std::string info;
        ASSERT_EQ(Shell("gdalinfo " + Quoted(out + "/doc.kml") + " 2>&1", &info), 0) << info;
        EXPECT_NE(info.find("KMLSUPEROVERLAY"), std::string::npos) << info;
        Raster r;
        r.channels = 3;
        std::sscanf(info.c_str() + info.find("Size is"), "Size is %d, %d", &r.width, &r.height);
        std::sscanf(info.c_str() + info.find("Origin = "), "Origin = (%lf,%lf)", &r.west, &r.north);
        std::sscanf(info.c_str() + info.find("Pixel Size = "), "Pixel Size = (%lf,%lf)", &r.lonStep,
                    &r.latStep);
        r.latStep = -r.latStep;
        const std::string ppm = out + "/mosaic.ppm";
        ASSERT_EQ(Shell("gdal_translate -q -of PNM -b 1 -b 2 -b 3 " + Quoted(out + "/doc.kml") +
                            " " + Quoted(ppm) + " 2>&1",
                        &info),
                  0)
            << info;
        const std::vector<std::uint8_t> bytes = testing::ReadBytes(ppm);
        int w = 0, h = 0, max = 0, used = 0;
        ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(bytes.data()), "P6 %d %d %d%n", &w, &h,
                              &max, &used),
                  3);
        ASSERT_EQ(w, r.width);
        ASSERT_EQ(h, r.height);
        r.pixels.assign(bytes.begin() + used + 1, bytes.end());
        ASSERT_EQ(r.pixels.size(), static_cast<std::size_t>(w) * h * 3);
        // GDAL's box is the pyramid's: its corners within 1 cm of level 0's.
        const std::string level0 = testing::ReadText(out + "/doc_files/dots/0/0/0.kml");
        const std::size_t box0 = level0.find("<LatLonBox>");
        const std::pair<double, double> corners[2][2] = {
            {{r.west, r.north}, {BoxValue(level0, "west", box0), BoxValue(level0, "north", box0)}},
            {{r.west + w * r.lonStep, r.north - h * r.latStep},
             {BoxValue(level0, "east", box0), BoxValue(level0, "south", box0)}}};
        for (const auto& corner : corners) {
            EXPECT_LE(MetresApart(corner[0], corner[1]), 0.01);
        }
        // The dots in GDAL's mosaic: placed as in the lossless whole image
        // (the mean offset); a dot read from the lossless collar tiles (PNG)
        // within 2 mm as there, one that quality-75 JPEG tiles hold within
        // what their compression leaves of its edge.
        const DotErrors errors = FindDots(r, DotsByCs2cs(c, folder, scratch.file("cs2cs.txt")));
        EXPECT_LE(std::hypot(errors.east, errors.north), 1.0) << Listed(errors);
        ASSERT_EQ(errors.at.size(), errors.each.size()) << Listed(errors);
        int leaf = 0;
        while (fs::exists(out + "/doc_files/dots/" + std::to_string(leaf + 1))) {
            ++leaf;
        }
        std::size_t lossless = 0;
        for (std::size_t k = 0; k < errors.each.size(); ++k) {
            bool png = true;
            const auto [cx, cy] = errors.at[k];
            for (long ty = std::lround(cy - kDotReach) / 256; ty <= std::lround(cy + kDotReach) / 256; ++ty) {
                for (long tx = std::lround(cx - kDotReach) / 256; tx <= std::lround(cx + kDotReach) / 256; ++tx) {
                    png = png && fs::exists(out + "/doc_files/dots/" + std::to_string(leaf) + "/" +
                                            std::to_string(tx) + "/" + std::to_string(ty) + ".png");
                }
            }
            lossless += png ? 1 : 0;
            EXPECT_LE(errors.each[k], png ? 2.0 : 5.0) << k << (png ? " PNG " : " JPEG ") << Listed(errors);
        }
        EXPECT_GE(lossless, 5u) << Listed(errors);

        // Every node document: one overlay for togeojson and LIBKML, its box
        // the one written; leaves side by side share their edges' text.
        const std::string tree = out + "/doc_files/dots";
        std::size_t nodes = 0;
        std::map<std::pair<int, int>, std::string> leaves;
        int leafLevel = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            const std::string path = entry.path().string();
            if (path.size() < 4 || path.compare(path.size() - 4, 4, ".kml") != 0) {
                continue;
            }
            ++nodes;
            const std::string text = testing::ReadText(path);
            const std::size_t box = text.find("<LatLonBox>");
            ASSERT_NE(box, std::string::npos) << path;
            const double north = BoxValue(text, "north", box), south = BoxValue(text, "south", box);
            const double east = BoxValue(text, "east", box), west = BoxValue(text, "west", box);
            const std::map<std::string, Overlay> read = ReadWithTogeojson(path);
            ASSERT_EQ(read.size(), 1u) << path;
            for (const auto& [lon, lat] : read.begin()->second.ring) {
                EXPECT_TRUE(lon == east || lon == west) << path;
                EXPECT_TRUE(lat == north || lat == south) << path;
            }
            std::string gdal;
            EXPECT_EQ(Shell("ogrinfo -ro -al -q " + Quoted(path) + " 2>&1", &gdal), 0) << gdal;
            EXPECT_NE(gdal.find("POLYGON"), std::string::npos) << path << "\n" << gdal;
            const fs::path rel = fs::relative(entry.path(), tree);
            const int level = std::stoi(rel.begin()->string());
            const int x = std::stoi(std::next(rel.begin())->string());
            const int y = std::stoi(entry.path().stem().string());
            if (level > leafLevel) {
                leafLevel = level;
                leaves.clear();
            }
            if (level == leafLevel) {
                leaves[{x, y}] = text.substr(box, text.find("</LatLonBox>") - box);
            }
        }
        EXPECT_GT(nodes, 5u);
        const auto edge = [](const std::string& box, const std::string& tag) {
            const std::size_t at = box.find("<" + tag + ">") + tag.size() + 2;
            return box.substr(at, box.find('<', at) - at);
        };
        for (const auto& [at, box] : leaves) {
            const auto right = leaves.find({at.first + 1, at.second});
            if (right != leaves.end()) {
                EXPECT_EQ(edge(box, "east"), edge(right->second, "west"));
                EXPECT_EQ(edge(box, "north"), edge(right->second, "north"));
            }
            const auto below = leaves.find({at.first, at.second + 1});
            if (below != leaves.end()) {
                EXPECT_EQ(edge(box, "south"), edge(below->second, "north"));
            }
        }
    }
}

// Cut tiles north-up in a kmz archive: every tile a LatLonBox, the tiles
// that hold collar PNG with transparent pixels and the others JPEG, all
// inside the archive and named by the document; neighbours share box edges
// to the digit and togeojson reads every box as written.
TEST(NorthUp, CutTilesInAKmzArchive) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    WriteDotPhoto(folder, kDotCases[2]);  // turned: a wide collar
    const std::string output = scratch.file("tiles.kmz");
    std::string err;
    ASSERT_EQ(testing::RunCli({folder, "-q", "--north-up", "--cut", "--cut-width", "400",
                               "--cut-height", "300", "--source-crs", "EPSG:3826", "-o", output},
                              nullptr, &err),
              0)
        << err;
    std::map<std::string, std::vector<std::uint8_t>> entries;
    for (const ArchiveEntry& entry : ReadArchive(output)) {
        entries[entry.name] = entry.bytes;
    }
    ASSERT_TRUE(entries.count("doc.kml"));
    const std::string doc(entries["doc.kml"].begin(), entries["doc.kml"].end());
    EXPECT_EQ(doc.find("LatLonQuad"), std::string::npos);
    testing::WriteText(scratch.file("doc.kml"), doc);
    const std::map<std::string, Overlay> read = ReadWithTogeojson(scratch.file("doc.kml"));
    std::map<std::pair<int, int>, std::array<std::string, 4>> boxes;  // n s e w
    int png = 0, jpg = 0;
    for (std::size_t at = doc.find("<GroundOverlay>"); at != std::string::npos;
         at = doc.find("<GroundOverlay>", at + 1)) {
        const auto field = [&](const std::string& tag) {
            const std::size_t from = doc.find("<" + tag + ">", at) + tag.size() + 2;
            return doc.substr(from, doc.find("</" + tag + ">", from) - from);
        };
        const std::string name = field("name");
        const std::string href = field("href");
        ASSERT_TRUE(entries.count(href)) << href;
        const std::vector<std::uint8_t>& bytes = entries[href];
        if (href.size() > 4 && href.compare(href.size() - 4, 4, ".png") == 0) {
            ++png;
            const std::string path = scratch.file("tile.png");
            testing::WriteBytes(path, bytes);
            int w = 0, h = 0;
            const std::vector<std::uint8_t> rgba = ReadPngRgba(path, &w, &h);
            bool transparent = false;
            for (std::size_t i = 3; i < rgba.size(); i += 4) {
                transparent = transparent || rgba[i] == 0;
            }
            EXPECT_TRUE(transparent) << href;
        } else {
            ++jpg;
            EXPECT_EQ(bytes.at(0), 0xFF) << href;
            EXPECT_EQ(bytes.at(1), 0xD8) << href;
        }
        const std::array<std::string, 4> box = {field("north"), field("south"), field("east"),
                                                field("west")};
        const std::size_t second = name.rfind('_');
        const std::size_t first = name.rfind('_', second - 1);
        boxes[{std::stoi(name.substr(first + 1)), std::stoi(name.substr(second + 1))}] = box;
        ASSERT_TRUE(read.count(name)) << name;
        for (const auto& [lon, lat] : read.at(name).ring) {
            EXPECT_TRUE(lon == std::stod(box[2]) || lon == std::stod(box[3])) << name;
            EXPECT_TRUE(lat == std::stod(box[0]) || lat == std::stod(box[1])) << name;
        }
    }
    EXPECT_GT(png, 0);
    EXPECT_GT(jpg, 0);
    EXPECT_EQ(static_cast<std::size_t>(png + jpg), read.size());
    for (const auto& [at, box] : boxes) {
        const auto right = boxes.find({at.first, at.second + 1});
        if (right != boxes.end()) {
            EXPECT_EQ(box[2], right->second[3]);
            EXPECT_EQ(box[0], right->second[0]);
        }
        const auto below = boxes.find({at.first + 1, at.second});
        if (below != boxes.end()) {
            EXPECT_EQ(box[1], below->second[0]);
        }
    }
    // Nothing is written beside the photograph.
    EXPECT_EQ(FileNames(folder), (std::vector<std::string>{"dots.jgw", "dots.jpg"}));
}

}  // namespace
}  // namespace ortholay

namespace ortholay {
namespace {

// Runs Python with a short program on the arguments (archive surgery with
// zipfile, which writes what it is told).
int Python(const std::string& program, const std::vector<std::string>& args) {
    std::string command = "python3 -c " + Quoted(program);
    for (const std::string& arg : args) {
        command += " " + Quoted(arg);
    }
    std::string out;
    const int status = Shell(command + " 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    return status;
}

// The file offset of the bytes of an archive's entry, and their count.
std::pair<long, long> EntryData(const std::string& archive, const std::string& name) {
    unzFile zip = unzOpen64(archive.c_str());
    EXPECT_NE(zip, nullptr);
    EXPECT_EQ(unzLocateFile(zip, name.c_str(), 1), UNZ_OK) << name;
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    const long offset = static_cast<long>(unzGetCurrentFileZStreamPos64(zip));
    unzCloseCurrentFile(zip);
    unzClose(zip);
    return {offset, static_cast<long>(info.compressed_size)};
}

// A merge takes no byte of a part on trust and blames what failed: a
// damaged image, an image too many or too few, a doc.kml that would inflate
// beyond any document, a part's text edited; and a full disk is the
// output's failure, not a part's. Each leaves OUT as it was and nothing
// beside it.
TEST(Merge, NoByteOfAPartIsTrusted) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    for (int i = 0; i < 6; ++i) {
        testing::WritePhoto(folder, "p" + std::to_string(i), 320 + 16 * i, 240);
    }
    const std::string parts = scratch.file("parts");
    fs::create_directories(parts);
    std::string err;
    for (const std::string ext : {"kml", "kmz"}) {
        for (int k = 0; k < 2; ++k) {
            const std::string part = parts + "/o.part-" + std::to_string(k) + "." + ext;
            ASSERT_EQ(testing::RunCli({folder, "-q", "-f", ext, "--cut", "--cut-width", "200",
                                       "--cut-height", "200", "--shard", std::to_string(k) + "/2",
                                       "-o", part},
                                      nullptr, &err),
                      0)
                << err;
        }
    }
    const std::string kmz0 = parts + "/o.part-0.kmz";
    const std::string kmz1 = parts + "/o.part-1.kmz";
    const std::string kml0 = parts + "/o.part-0.kml";
    const std::string kml1 = parts + "/o.part-1.kml";
    const std::string work = scratch.file("work");
    fs::create_directories(work);

    struct Row {
        const char* what;
        std::function<std::vector<std::string>()> make;  // the parts, in the order given
        std::string message;                             // standard error, whole
    };
    const auto copy = [&](const std::string& from, const std::string& name) {
        const std::string to = work + "/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    };
    const std::vector<Row> rows = {
        {"a byte flipped in a stored image",
         [&] {
             const std::string part = copy(kmz1, "flipped.kmz");
             const auto [offset, size] = EntryData(part, "files/p1_0_1.jpg");
             std::vector<std::uint8_t> bytes = testing::ReadBytes(part);
             bytes[static_cast<std::size_t>(offset + size / 2)] ^= 0x10;
             testing::WriteBytes(part, bytes);
             return std::vector<std::string>{kmz0, part};
         },
         "Not a complete part document: " + work + "/flipped.kmz.\n"
         "ortholay-cli merge: entry files/p1_0_1.jpg does not match its CRC\n"},
        {"an extra entry named like another part's image, listed first",
         [&] {
             const std::string part = copy(kmz1, "extra.kmz");
             Python("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
                    "    z.writestr('files/p0_0_0.jpg', b'not the image')\n",
                    {part});
             return std::vector<std::string>{part, kmz0};
         },
         "Not a complete part document: " + work + "/extra.kmz.\n"
         "ortholay-cli merge: entry files/p0_0_0.jpg is linked by no overlay of its document\n"},
        {"an image missing from part 1",
         [&] {
             const std::string part = work + "/missing.kmz";
             Python("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2], 'w') as b:\n"
                    "    for i in a.infolist():\n"
                    "        if i.filename != 'files/p3_0_1.jpg':\n"
                    "            b.writestr(i, a.read(i.filename))\n",
                    {kmz1, part});
             return std::vector<std::string>{kmz0, part};
         },
         "Not a complete part document: " + work + "/missing.kmz.\n"
         "ortholay-cli merge: entry files/p3_0_1.jpg, which its document links, is missing\n"},
        {"a doc.kml that would inflate a thousandfold",
         [&] {
             const std::string part = work + "/bomb.kmz";
             Python("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2], 'w') as b:\n"
                    "    b.writestr(zipfile.ZipInfo('doc.kml'), a.read('doc.kml') + b' ' * (200 << 20),\n"
                    "               compress_type=zipfile.ZIP_DEFLATED)\n",
                    {kmz1, part});
             return std::vector<std::string>{kmz0, part};
         },
         "__BOMB__"},
        {"one digit of a kml part's coordinates edited",
         [&] {
             std::string text = testing::ReadText(kml1);
             const std::size_t at = text.find("<coordinates>") + 13;
             text[at + 3] = text[at + 3] == '7' ? '8' : '7';
             const std::string part = work + "/edited.kml";
             testing::WriteText(part, text);
             return std::vector<std::string>{kml0, part};
         },
         "Not a complete part document: " + work + "/edited.kml.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<std::string> given = row.make();
        const std::string ext = given[0].substr(given[0].size() - 3);
        const std::string out = scratch.file("out/o." + ext);
        fs::create_directories(scratch.file("out"));
        testing::WriteText(out, "a document that stays");
        std::vector<std::string> args = {"merge", "-o", out};
        args.insert(args.end(), given.begin(), given.end());
        EXPECT_EQ(testing::RunCli(args, nullptr, &err), 1);
        if (row.message == "__BOMB__") {
            EXPECT_EQ(err.rfind("Not a complete part document: " + work + "/bomb.kmz.\n"
                                "ortholay-cli merge: doc.kml would inflate to ", 0), 0u)
                << err;
        } else {
            EXPECT_EQ(err, row.message);
        }
        EXPECT_TRUE(testing::ReadText(out) == "a document that stays");
        EXPECT_EQ(FileNames(scratch.file("out")), std::vector<std::string>{"o." + ext});
        fs::remove_all(scratch.file("out"));
    }

    // The good parts still merge to the unsharded run's bytes (hrefs are
    // relative to the document's folder: the parts' own).
    for (const std::string ext : {"kml", "kmz"}) {
        const std::string whole = parts + "/whole." + ext;
        ASSERT_EQ(testing::RunCli({folder, "-q", "-f", ext, "--cut", "--cut-width", "200",
                                   "--cut-height", "200", "-o", whole},
                                  nullptr, &err),
                  0);
        const std::string merged = parts + "/merged." + ext;
        ASSERT_EQ(testing::RunCli({"merge", "-o", merged, parts + "/o.part-1." + ext,
                                   parts + "/o.part-0." + ext},
                                  nullptr, &err),
                  0)
            << err;
        EXPECT_TRUE(testing::ReadBytes(merged) == testing::ReadBytes(whole)) << ext;
    }

    // A full disk: a small tmpfs holds OUT.
    const std::string full = scratch.file("full");
    fs::create_directories(full);
    if (::system(("mount -t tmpfs -o size=64k tmpfs " + Quoted(full) + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "the full-disk case needs a tmpfs mount (root, mount allowed)";
    }
    for (const std::string ext : {"kml", "kmz"}) {
        testing::WriteText(full + "/o." + ext, "a document that stays");
    }
    // Filled to the last block.
    Shell("dd if=/dev/zero of=" + Quoted(full + "/filler") + " bs=1k 2>/dev/null");
    for (const std::string ext : {"kml", "kmz"}) {
        SCOPED_TRACE(ext);
        const std::string out = full + "/o." + ext;
        EXPECT_EQ(testing::RunCli({"merge", "-o", out, parts + "/o.part-0." + ext,
                                   parts + "/o.part-1." + ext},
                                  nullptr, &err),
                  1);
        EXPECT_EQ(err, "Stream write error.\northolay-cli merge: while writing " + out + "\n");
        EXPECT_TRUE(testing::ReadText(out) == "a document that stays");
    }
    EXPECT_EQ(FileNames(full), (std::vector<std::string>{"filler", "o.kml", "o.kmz"}));
    EXPECT_EQ(::system(("umount " + Quoted(full)).c_str()), 0);
}

// Super-overlays in kmz shards: each part carries its photographs' trees,
// and the merge copies them into the archive an unsharded run writes, byte
// for byte, tiles in their places whatever order the threads made them in;
// GDAL reads the merged archive. A tree is taken only whole and as its
// shard wrote it: each damage below fails the merge naming the part and
// the entry (or the tree), and leaves OUT as it was and nothing beside it.
TEST(Merge, KmzTreesAreCopiedWholeOrNotAtAll) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder);
    for (int i = 0; i < 5; ++i) {
        testing::WritePhoto(folder, "p" + std::to_string(i), 320 + 16 * i, 240);
    }
    const std::string parts = scratch.file("parts");
    fs::create_directories(parts);
    std::string err;
    // Plain trees (gx:LatLonQuad, all JPEG) and north-up ones (LatLonBox,
    // PNG tiles on the collar): the parts given in reverse order.
    for (const std::string kind : {"plain", "north-up"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> options = {"-q", "--pyramid", "--tile-size", "64"};
        if (kind == "north-up") {
            options.push_back("--north-up");
        }
        const auto run = [&](std::vector<std::string> more) {
            std::vector<std::string> args = {folder};
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), more.begin(), more.end());
            return testing::RunCli(args, nullptr, &err);
        };
        const std::string whole = parts + "/" + kind + ".kmz";
        ASSERT_EQ(run({"-o", whole}), 0) << err;
        std::vector<std::string> merge = {"merge", "-o", parts + "/" + kind + "-merged.kmz"};
        for (int k = 2; k >= 0; --k) {
            const std::string part = parts + "/" + kind + ".part-" + std::to_string(k) + ".kmz";
            ASSERT_EQ(run({"--shard", std::to_string(k) + "/3", "-o", part}), 0) << err;
            merge.push_back(part);
        }
        ASSERT_EQ(testing::RunCli(merge, nullptr, &err), 0) << err;
        EXPECT_TRUE(testing::ReadBytes(merge[2]) == testing::ReadBytes(whole));
        std::string gdal;
        if (kind == "north-up") {
            EXPECT_EQ(Shell("gdalinfo " + Quoted("/vsizip/" + merge[2] + "/doc.kml") + " 2>&1", &gdal), 0)
                << gdal;
            EXPECT_NE(gdal.find("KMLSUPEROVERLAY"), std::string::npos) << gdal;
        } else {
            EXPECT_EQ(Shell("ogrinfo -ro -al -q " +
                                Quoted("/vsizip/" + merge[2] + "/files/p4/2/1/1.kml") + " 2>&1",
                            &gdal),
                      0)
                << gdal;
            EXPECT_NE(gdal.find("drawOrder (Integer) = 2"), std::string::npos) << gdal;
        }
    }

    // Shard 1 holds p1 and p4; 336 x 240 in tiles of 64 is four levels.
    const std::string part0 = parts + "/plain.part-0.kmz";
    const std::string part1 = parts + "/plain.part-1.kmz";
    const std::string part2 = parts + "/plain.part-2.kmz";
    const std::string work = scratch.file("work");
    fs::create_directories(work);
    // Part 1 rebuilt by Python's zipfile: `edit` is a statement on `name`
    // and `data` (each entry's), run before the entry is written; `data =
    // None` leaves the entry out; `extra` runs once, at the end.
    const auto rebuilt = [&](const std::string& name, const std::string& edit,
                             const std::string& extra = "") {
        const std::string to = work + "/" + name;
        Python("import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2], 'w') as b,"
               " zipfile.ZipFile(sys.argv[3]) as other:\n"
               "    for i in a.infolist():\n"
               "        name, data = i.filename, a.read(i.filename)\n"
               "        " + edit + "\n"
               "        if data is not None:\n"
               "            b.writestr(i, data)\n"
               "    " + (extra.empty() ? "pass" : extra) + "\n",
               {part1, to, part0});
        return to;
    };
    // Part 1 with one byte in the middle of an entry's stored data flipped.
    const auto flipped = [&](const std::string& name, const std::string& entry) {
        const std::string part = work + "/" + name;
        fs::copy_file(part1, part);
        const auto [offset, size] = EntryData(part, entry);
        std::vector<std::uint8_t> bytes = testing::ReadBytes(part);
        bytes[static_cast<std::size_t>(offset + size / 2)] ^= 0x10;
        testing::WriteBytes(part, bytes);
        return part;
    };
    struct Row {
        const char* what;
        std::function<std::string()> make;  // part 1 as damaged
        std::string detail;                 // the second line of standard error ("": none)
    };
    const std::vector<Row> rows = {
        {"a byte of a stored tile flipped",
         [&] { return flipped("flipped.kmz", "files/p4/2/1/1.jpg"); },
         "entry files/p4/2/1/1.jpg does not match its CRC"},
        {"a byte of a deflated node document flipped",
         [&] { return flipped("node-flipped.kmz", "files/p1/1/0/0.kml"); },
         "entry files/p1/1/0/0.kml does not inflate to what its record states"},
        {"a node document missing",
         [&] {
             return rebuilt("node-missing.kmz",
                            "data = None if name == 'files/p1/1/1/0.kml' else data");
         },
         "entry files/p1/1/1/0.kml, which its tree links, is missing"},
        {"an entry in a tree's folder that no node links",
         [&] {
             return rebuilt("stray.kmz", "pass", "b.writestr('files/p4/3/9/9.jpg', b'no tile')");
         },
         "entry files/p4/3/9/9.jpg is linked by no node of its tree"},
        {"a tile swapped for another photograph's, its CRC its own",
         [&] {
             return rebuilt("swapped.kmz",
                            "data = other.read('files/p0/0/0/0.jpg') "
                            "if name == 'files/p1/2/1/1.jpg' else data");
         },
         "tree files/p1 does not match its mark"},
        {"a node document linking into another tree",
         [&] {
             return rebuilt("escape.kmz",
                            "data = data.replace(b'../../1/0/0.kml', b'../../../p0/1/0/0.kml') "
                            "if name == 'files/p4/0/0/0.kml' else data");
         },
         "entry files/p4/0/0/0.kml links ../../../p0/1/0/0.kml outside its tree"},
        {"a whole tree gone",
         [&] {
             return rebuilt("tree-gone.kmz",
                            "data = None if name.startswith('files/p4/') else data");
         },
         "tree files/p4 is missing"},
        {"the part cut short",
         [&] {
             std::vector<std::uint8_t> bytes = testing::ReadBytes(part1);
             bytes.resize(bytes.size() / 2);
             testing::WriteBytes(work + "/cut-short.kmz", bytes);
             return work + "/cut-short.kmz";
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string damaged = row.make();
        const std::string out = scratch.file("out/o.kmz");
        fs::create_directories(scratch.file("out"));
        testing::WriteText(out, "a document that stays");
        EXPECT_EQ(testing::RunCli({"merge", "-o", out, part2, damaged, part0}, nullptr, &err), 1);
        EXPECT_EQ(err, "Not a complete part document: " + damaged + ".\n" +
                           (row.detail.empty() ? "" : "ortholay-cli merge: " + row.detail + "\n"));
        EXPECT_TRUE(testing::ReadText(out) == "a document that stays");
        EXPECT_EQ(FileNames(scratch.file("out")), std::vector<std::string>{"o.kmz"});
        fs::remove_all(scratch.file("out"));
    }
}


// Every file below `folder`, by its path relative to it, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> FilesBelow(const std::string& folder) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = testing::ReadBytes(entry.path().string());
        }
    }
    return files;
}

// Photographs of one name in two sub-folders of the listing ("a/x.jgw",
// "b/x.jgw", placed apart) get an image or a tree each, in the kml and kmz
// formats alike, plain and north-up; a photograph without a sub-folder keeps
// its name; sharded runs merge into the unsharded run's bytes. A tree that
// would lie inside another photograph's tree on disk ("a" and "a/x") is
// refused naming both; in an archive the two trees are entries apart.
TEST(SuperOverlays, SubFoldersOfTheListingKeepPhotographsApart) {
    ScratchDir scratch;
    const std::string folder = scratch.file("photos");
    fs::create_directories(folder + "/a");
    fs::create_directories(folder + "/b");
    testing::WritePhoto(folder + "/a", "x", 96, 64);
    testing::WritePhoto(folder + "/b", "x", 96, 64, testing::JpegKind::Baseline,
                        "0.25\n0\n0\n-0.25\n305100.125\n2771100.875\n");
    testing::WritePhoto(folder, "y", 80, 48);
    testing::WritePhoto(folder, "a", 80, 48);
    const std::vector<std::string> apart = {"a/x.jgw", "b/x.jgw", "y.jgw"};
    const std::vector<std::string> nested = {"a.jgw", "a/x.jgw"};
    struct Row {
        const char* name;
        std::string format;
        std::vector<std::string> options;
        std::vector<std::string> names;
        // What each photograph's first href resolves to, below the output
        // folder (kml) or the archive (kmz); empty: the run is refused.
        std::vector<std::string> linked;
        bool sharded;  // shards and merge compared with the whole run
    };
    const std::vector<std::string> pyramid = {"--pyramid", "--tile-size", "32"};
    const std::vector<std::string> northUpPyramid = {"--pyramid", "--tile-size", "32", "--north-up"};
    const std::vector<Row> rows = {
        {"kml pyramid", "kml", pyramid, apart,
         {"doc_files/a/x/0/0/0.kml", "doc_files/b/x/0/0/0.kml", "doc_files/y/0/0/0.kml"}, true},
        {"kml north-up pyramid", "kml", northUpPyramid, apart,
         {"doc_files/a/x/0/0/0.kml", "doc_files/b/x/0/0/0.kml", "doc_files/y/0/0/0.kml"}, true},
        {"kmz pyramid", "kmz", pyramid, apart,
         {"files/a/x/0/0/0.kml", "files/b/x/0/0/0.kml", "files/y/0/0/0.kml"}, true},
        {"kmz north-up pyramid", "kmz", northUpPyramid, apart,
         {"files/a/x/0/0/0.kml", "files/b/x/0/0/0.kml", "files/y/0/0/0.kml"}, true},
        {"kml north-up", "kml", {"--north-up"}, apart,
         {"../photos/a/x_northup.png", "../photos/b/x_northup.png", "../photos/y_northup.png"}, false},
        {"kmz north-up", "kmz", {"--north-up"}, apart,
         {"files/a/x_northup.png", "files/b/x_northup.png", "files/y_northup.png"}, false},
        {"kml north-up cut", "kml", {"--north-up", "--cut", "--cut-width", "64", "--cut-height", "64"}, apart,
         {"../photos/a/x_0_0.png", "../photos/b/x_0_0.png", "../photos/y_0_0.png"}, false},
        {"kmz north-up cut", "kmz", {"--north-up", "--cut", "--cut-width", "64", "--cut-height", "64"}, apart,
         {"files/a/x_0_0.png", "files/b/x_0_0.png", "files/y_0_0.png"}, false},
        {"kml pyramid, a tree inside a tree", "kml", northUpPyramid, nested, {}, false},
        {"kmz pyramid, a tree inside a tree", "kmz", northUpPyramid, nested,
         {"files/a/0/0/0.kml", "files/a/x/0/0/0.kml"}, true},
    };
    int run = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = scratch.file("out" + std::to_string(run++));
        fs::create_directories(out);
        const auto cli = [&](const std::string& output, std::vector<std::string> more) {
            std::vector<std::string> args = {folder};
            args.insert(args.end(), row.names.begin(), row.names.end());
            args.insert(args.end(), {"-q", "-f", row.format, "-o", output});
            args.insert(args.end(), row.options.begin(), row.options.end());
            args.insert(args.end(), more.begin(), more.end());
            std::string err;
            const int status = testing::RunCli(args, nullptr, &err);
            return std::make_pair(status, err);
        };
        const std::string output = out + "/doc." + row.format;
        const auto [status, err] = cli(output, {});
        if (row.linked.empty()) {
            EXPECT_NE(status, 0);
            EXPECT_NE(err.find("Cannot create file " + out + "/doc_files/a/x"), std::string::npos) << err;
            EXPECT_NE(err.find("a/x.jgw"), std::string::npos) << err;
            EXPECT_NE(err.find("a.jgw"), std::string::npos) << err;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        ASSERT_EQ(status, 0) << err;
        // The first href of each photograph, in list order, and the bytes
        // it resolves to.
        std::map<std::string, std::vector<std::uint8_t>> files;
        std::string document;
        if (row.format == "kml") {
            document = testing::ReadText(output);
        } else {
            for (const ArchiveEntry& entry : ReadArchive(output)) {
                files[entry.name] = entry.bytes;
            }
            document = std::string(files["doc.kml"].begin(), files["doc.kml"].end());
        }
        // A cut photograph's first tile stands for it.
        static const std::regex laterTile("_[0-9]+_[0-9]+\\.(png|jpg)$");
        std::vector<std::string> linked;
        for (const std::string& href : Hrefs(document)) {
            if (!std::regex_search(href, laterTile) || href.find("_0_0.") != std::string::npos) {
                linked.push_back(href);
            }
        }
        ASSERT_EQ(linked, row.linked);
        std::set<std::vector<std::uint8_t>> contents;
        for (const std::string& href : linked) {
            std::vector<std::uint8_t> bytes =
                row.format == "kml" ? testing::ReadBytes(out + "/" + href) : files.at(href);
            EXPECT_FALSE(bytes.empty()) << href;
            contents.insert(std::move(bytes));
        }
        EXPECT_EQ(contents.size(), linked.size()) << "two photographs share an image";
        if (!row.sharded) {
            continue;
        }
        const std::string parts = out + "/parts";
        fs::create_directories(parts);
        std::vector<std::string> merge = {"merge", "-o", parts + "/doc." + row.format};
        for (int k = 1; k >= 0; --k) {
            const std::string part = parts + "/doc.part-" + std::to_string(k) + "." + row.format;
            const auto [partStatus, partErr] = cli(part, {"--shard", std::to_string(k) + "/2"});
            ASSERT_EQ(partStatus, 0) << partErr;
            merge.push_back(part);
        }
        std::string mergeErr;
        ASSERT_EQ(testing::RunCli(merge, nullptr, &mergeErr), 0) << mergeErr;
        EXPECT_TRUE(testing::ReadBytes(merge[2]) == testing::ReadBytes(output));
        if (row.format == "kml") {
            EXPECT_TRUE(FilesBelow(parts + "/doc_files") == FilesBelow(out + "/doc_files"));
        }
    }
}

}  // namespace
}  // namespace ortholay
