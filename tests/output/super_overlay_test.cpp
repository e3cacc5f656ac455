/*
 * Builds real pyramids with their node documents, plus a root document linking them, and reads
 * everything back. The checks are that xmllint accepts every document and that every link,
 * followed from the root, reaches each node once. Each node's name, Lod, drawOrder, icon,
 * LatLonQuad and Region boxes must match corners worked out here. GDAL's LIBKML driver must open a
 * root and a node, and TreeEntryBefore and TreeFolderOfEntry must order and place kmz entries
 * correctly. SuperOverlayTree's SetUp writes the tree that each TEST_F reads. The same
 * LinearTransform serves the writer and the expected corners, so only the writer's choice of pixel
 * corners is under test.
 */
#include "output/super_overlay.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "output/kmz_writer.h"
#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::JpegKind;
using testing::ScratchDir;

// A plain linear grid-to-degrees mapping near Taipei: enough to tell every
// corner apart and to check that each is converted on its own.
class LinearTransform : public GroundTransform {
public:
    // Grid x mostly sets longitude, and grid y sets latitude with a small share in longitude. For
    // example, (300000, 2770000) maps to (121, 25). Every corner therefore lands somewhere
    // distinct.
    GeoPoint ToWgs84(GeoPoint grid) const override {
        return {121.0L + (grid.x - 300000.0L) * 1e-5L + (grid.y - 2770000.0L) * 1e-7L,
                25.0L + (grid.y - 2770000.0L) * 9e-6L};
    }
};

// ---------------------------------------------------------------- reading back

class XmlDocument {
public:
    explicit XmlDocument(const std::string& path) {
        // XML_PARSE_NONET stops the parser from fetching anything over the network.
        doc_ = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
        if (doc_ != nullptr) {
            context_ = xmlXPathNewContext(doc_);
            // XPath matches namespaced elements only through a prefix, so every query writes k:
            // for KML and gx: for its extensions.
            xmlXPathRegisterNs(context_, BAD_CAST "k", BAD_CAST "http://www.opengis.net/kml/2.2");
            xmlXPathRegisterNs(context_, BAD_CAST "gx", BAD_CAST "http://www.google.com/kml/ext/2.2");
        }
    }
    ~XmlDocument() {
        if (context_ != nullptr) {
            xmlXPathFreeContext(context_);
        }
        if (doc_ != nullptr) {
            xmlFreeDoc(doc_);
        }
    }
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Returns false when the file is missing or does not parse, and then no XPath context exists
    // either.
    bool ok() const { return doc_ != nullptr; }

    // Returns the text content of each matched node, in document order. The result is empty when
    // nothing matches.
    std::vector<std::string> all(const std::string& xpath) const {
        std::vector<std::string> texts;
        xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), context_);
        if (result != nullptr && result->nodesetval != nullptr) {
            for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
                xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
                texts.emplace_back(reinterpret_cast<const char*>(text));
                xmlFree(text);
            }
        }
        xmlXPathFreeObject(result);
        return texts;
    }

    // Expects exactly one match. Any other count is a non-fatal failure, after which the first
    // match (or an empty string) is returned so the test can go on.
    std::string one(const std::string& xpath) const {
        const std::vector<std::string> texts = all(xpath);
        EXPECT_EQ(texts.size(), 1u) << xpath;
        return texts.empty() ? std::string() : texts[0];
    }

private:
    xmlDocPtr doc_ = nullptr;
    xmlXPathContextPtr context_ = nullptr;
};

struct Box {
    long double north, south, east, west;
};

// Reads the north, south, east and west edges of a Region's LatLonAltBox as numbers.
Box RegionBox(const XmlDocument& doc, const std::string& region) {
    auto value = [&](const char* edge) {
        return std::strtold(doc.one(region + "/k:LatLonAltBox/k:" + edge).c_str(), nullptr);
    };
    return {value("north"), value("south"), value("east"), value("west")};
}

// Returns the Region's minimum and maximum LOD pixels.
std::pair<long, long> RegionLod(const XmlDocument& doc, const std::string& region) {
    return {std::stol(doc.one(region + "/k:Lod/k:minLodPixels")),
            std::stol(doc.one(region + "/k:Lod/k:maxLodPixels"))};
}

// The four corners, grid to degrees, worked out here from the world file's
// terms with C and F at the centre of the upper-left pixel.
std::vector<GeoPoint> ExpectedCorners(const WorldFile& w, const PixelRect& area) {
    auto at = [&](std::int64_t column, std::int64_t row) {
        // C and F sit at the centre of the upper-left pixel, so a pixel edge lies half a pixel
        // before its index. Column 0 becomes -0.5.
        const long double c = column - 0.5L;
        const long double r = row - 0.5L;
        return LinearTransform().ToWgs84({w.A * c + w.B * r + w.C, w.D * c + w.E * r + w.F});
    };
    // Corners run lower-left, lower-right, upper-right, upper-left. Row y1 is the bottom edge
    // because rows grow downwards.
    return {at(area.x0, area.y1), at(area.x1, area.y1), at(area.x1, area.y0), at(area.x0, area.y0)};
}

// Wraps text in single quotes for the shell, writing each ' as '\''. A name like "r&d <1>" then
// reaches the command as one word.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// ---------------------------------------------------------------- the tree

struct TreeRow {
    const char* name;
    // The photograph's name, used for its folder and for its documents' names.
    std::string photo;  // the photograph's name: its folder and its documents' names
    int width, height;
    std::int32_t tileSize;
    WorldFile world;
};

WorldFile Rotated() {
    // The plain rows' terms with B and D added, so each corner shifts along both grid axes and the
    // tile becomes a rotated quad.
    WorldFile w{0.25L, -0.25L, 305000.125L, 2771000.875L};
    w.D = 0.01L;
    w.B = 0.02L;
    return w;
}

const std::vector<TreeRow>& TreeRows() {
    // Built once, so SetUp and every test see the same rows, and index p matches plans_[p].
    static const std::vector<TreeRow> rows = {
        {"one tile", "a01", 60, 40, 64, {0.25L, -0.25L, 305000.125L, 2771000.875L}},
        {"three levels, odd edges", "a02", 300, 170, 64, {0.25L, -0.25L, 305000.125L, 2771000.875L}},
        {"rotated, a name to escape", "r&d <1>", 200, 330, 48, Rotated()},
    };
    return rows;
}

// Builds each row's pyramid with its node documents into out_files/PHOTO
// beside a root document out.kml that links them all.
class SuperOverlayTree : public ::testing::Test {
protected:
    // Node documents are written into the same staged folder before Commit, so documents and tiles
    // go in place together.
    void SetUp() override {
        std::vector<SuperOverlayRootLink> links;
        for (const TreeRow& row : TreeRows()) {
            const std::vector<std::uint8_t> jpeg = testing::EncodeFixtureJpeg(
                testing::TestPattern(row.width, row.height), row.width, row.height, JpegKind::Baseline);
            PyramidOptions options;
            options.tileSize = row.tileSize;
            // plans_ is filled in row order, so each test can pair a row with its plan by index.
            plans_.push_back(PlanPyramid(row.width, row.height, row.tileSize));
            fs::create_directories(dir_.path() / "out_files");
            PyramidFolder folder(dir_.file("out_files/" + row.photo), plans_.back());
            BuildPyramid(jpeg.data(), jpeg.size(), options, folder);
            const SuperOverlayPhoto photo(row.photo, plans_.back(), row.world,
                                          WorldFileOrigin::Centre, transform_);
            photo.WriteNodeDocuments(folder);
            folder.Commit();
            // The href is relative to out.kml. The root link's quad comes from the top tile 0/0/0.
            links.push_back({row.photo, "out_files/" + row.photo + "/0/0/0.kml", photo.TileQuad(0, 0, 0)});
        }
        // The title mixes non-ASCII text with &, so both its encoding and its escaping are
        // checked.
        const std::string root = SuperOverlayRootDocument("92年台北東區航照 & more", links);
        WriteFileAtomically(rootPath(), root.data(), root.size());
    }

    std::string rootPath() const { return dir_.file("out.kml"); }

    ScratchDir dir_;
    LinearTransform transform_;
    std::vector<PyramidPlan> plans_;
};

TEST_F(SuperOverlayTree, XmllintAcceptsEveryDocument) {
    std::string command = "xmllint --noout";
    std::size_t documents = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        // Counts every .kml file and adds it, quoted, to a single xmllint call.
        if (entry.path().extension() == ".kml") {
            command += " " + Quoted(entry.path().string());
            ++documents;
        }
    }
    // One document per tile plus the root document.
    std::size_t nodes = 1;
    for (const PyramidPlan& plan : plans_) {
        nodes += static_cast<std::size_t>(plan.tileCount);
    }
    EXPECT_EQ(documents, nodes);
    // xmllint exits with 0 only if every document it was given parses.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Follows every link from the root: each resolves to a file, every node is
// reached once, and each node's Region, Lod, drawOrder, icon and corners
// are what its place in the tree says.
TEST_F(SuperOverlayTree, EveryLinkResolvesAndEveryNodeIsPlacedByItsCorners) {
    XmlDocument root(rootPath());
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.one("/k:kml/k:Document/k:name"), "92年台北東區航照 & more");
    const std::vector<std::string> rootLinks = root.all("/k:kml/k:Document/k:NetworkLink/k:Link/k:href");
    ASSERT_EQ(rootLinks.size(), TreeRows().size());

    for (std::size_t p = 0; p < TreeRows().size(); ++p) {
        const TreeRow& row = TreeRows()[p];
        const PyramidPlan& plan = plans_[p];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(root.all("/k:kml/k:Document/k:NetworkLink/k:name")[p], row.photo);
        EXPECT_EQ(rootLinks[p], "out_files/" + row.photo + "/0/0/0.kml");
        const std::string rootLink = "/k:kml/k:Document/k:NetworkLink[" + std::to_string(p + 1) + "]";
        EXPECT_EQ(root.one(rootLink + "/k:Link/k:viewRefreshMode"), "onRegion");
        // A Lod of 0 to -1 keeps the root link active at any size, -1 meaning no upper limit.
        EXPECT_EQ(RegionLod(root, rootLink + "/k:Region"), (std::pair<long, long>{0, -1}));

        const fs::path tree = dir_.path() / "out_files" / row.photo;
        std::set<std::string> seen;
        // A depth-first walk over a stack of paths. weakly_canonical resolves the "../.." in child
        // links, so paths compare and relativise consistently.
        std::vector<fs::path> pending = {fs::weakly_canonical(dir_.path() / rootLinks[p])};
        while (!pending.empty()) {
            const fs::path node = pending.back();
            pending.pop_back();
            ASSERT_TRUE(fs::is_regular_file(node)) << node;
            const std::string relative = fs::relative(node, tree).string();
            EXPECT_TRUE(seen.insert(relative).second) << relative << " reached twice";
            int z = 0, x = 0, y = 0;
            // A node's path inside the tree must have the level/column/row.kml shape.
            ASSERT_EQ(std::sscanf(relative.c_str(), "%d/%d/%d.kml", &z, &x, &y), 3) << relative;
            SCOPED_TRACE(relative);
            const bool leaf = z == plan.leafLevel();

            XmlDocument doc(node.string());
            ASSERT_TRUE(doc.ok());
            const std::string d = "/k:kml/k:Document";
            const std::string overlay = d + "/k:GroundOverlay";
            const std::string name = row.photo + " " + std::to_string(z) + "/" +
                                     std::to_string(x) + "/" + std::to_string(y);
            EXPECT_EQ(doc.one(d + "/k:name"), name);
            EXPECT_EQ(doc.one(overlay + "/k:name"), name);
            EXPECT_EQ(doc.one(overlay + "/k:drawOrder"), std::to_string(z));
            const std::string icon = doc.one(overlay + "/k:Icon/k:href");
            // The icon is the bare row.jpg beside the document, and it must exist.
            EXPECT_EQ(icon, std::to_string(y) + ".jpg");
            EXPECT_TRUE(fs::is_regular_file(node.parent_path() / icon));

            // Lod: the node from tile/2 on (level 0 from any distance), its
            // overlay until 8 tiles wide unless it is a leaf.
            const long min = z == 0 ? 0 : plan.tileSize / 2;
            EXPECT_EQ(RegionLod(doc, d + "/k:Region"), (std::pair<long, long>{min, -1}));
            EXPECT_EQ(RegionLod(doc, overlay + "/k:Region"),
                      (std::pair<long, long>{min, leaf ? -1 : plan.tileSize * 8}));

            // Corners to the millimetre (1e-9 degree is about 0.1 mm).
            const std::vector<GeoPoint> corners =
                ExpectedCorners(row.world, PyramidTileArea(plan, z, x, y));
            // The coordinates are four whitespace-separated "longitude,latitude" tuples, in the
            // same order ExpectedCorners uses.
            std::istringstream quad(doc.one(overlay + "/gx:LatLonQuad/k:coordinates"));
            std::string tuple;
            std::size_t k = 0;
            for (; quad >> tuple; ++k) {
                ASSERT_LT(k, 4u);
                const std::size_t comma = tuple.find(',');
                EXPECT_NEAR(std::strtold(tuple.substr(0, comma).c_str(), nullptr), corners[k].x, 1e-9L);
                EXPECT_NEAR(std::strtold(tuple.substr(comma + 1).c_str(), nullptr), corners[k].y, 1e-9L);
            }
            EXPECT_EQ(k, 4u);
            // The Region box bounds all four corners. For the rotated row it is larger than the
            // quad.
            long double north = corners[0].y, south = north, east = corners[0].x, west = east;
            for (const GeoPoint& c : corners) {
                north = std::max(north, c.y);
                south = std::min(south, c.y);
                east = std::max(east, c.x);
                west = std::min(west, c.x);
            }
            for (const std::string& region : {d + "/k:Region", overlay + "/k:Region"}) {
                const Box box = RegionBox(doc, region);
                EXPECT_NEAR(box.north, north, 1e-9L);
                EXPECT_NEAR(box.south, south, 1e-9L);
                EXPECT_NEAR(box.east, east, 1e-9L);
                EXPECT_NEAR(box.west, west, 1e-9L);
            }
            if (z == 0) {
                // The root link's Region must match the top node's box on its north and west
                // edges.
                const Box box = RegionBox(root, rootLink + "/k:Region");
                EXPECT_NEAR(box.north, north, 1e-9L);
                EXPECT_NEAR(box.west, west, 1e-9L);
            }

            // Links to the children that exist, each with the child's Region.
            const std::vector<std::string> hrefs = doc.all(d + "/k:NetworkLink/k:Link/k:href");
            std::size_t children = 0;
            if (!leaf) {
                const PyramidLevel& below = plan.levels[static_cast<std::size_t>(z) + 1];
                // Up to two children per axis, clamped at the far edge of the level below. Tile x
                // = 2 over a level of 5 columns has one child column, column 4.
                children = static_cast<std::size_t>(std::min(2 * x + 2, below.columns) - 2 * x) *
                           static_cast<std::size_t>(std::min(2 * y + 2, below.rows) - 2 * y);
            }
            ASSERT_EQ(hrefs.size(), children);
            EXPECT_EQ(doc.all(d + "/k:NetworkLink/k:Link[k:viewRefreshMode='onRegion']").size(), children);
            for (std::size_t i = 0; i < hrefs.size(); ++i) {
                // Child links go up two folders from level/column/ to the tree's root, then down
                // into the next level.
                EXPECT_EQ(hrefs[i].rfind("../../" + std::to_string(z + 1) + "/", 0), 0u) << hrefs[i];
                const fs::path child = fs::weakly_canonical(node.parent_path() / hrefs[i]);
                pending.push_back(child);
                int cz = 0, cx = 0, cy = 0;
                ASSERT_EQ(std::sscanf(fs::relative(child, tree).c_str(), "%d/%d/%d.kml", &cz, &cx, &cy), 3);
                const std::string link = d + "/k:NetworkLink[" + std::to_string(i + 1) + "]";
                EXPECT_EQ(RegionLod(doc, link + "/k:Region"),
                          (std::pair<long, long>{plan.tileSize / 2, -1}));
                const std::vector<GeoPoint> c = ExpectedCorners(row.world, PyramidTileArea(plan, cz, cx, cy));
                const Box box = RegionBox(doc, link + "/k:Region");
                EXPECT_NEAR(box.north, std::max({c[0].y, c[1].y, c[2].y, c[3].y}), 1e-9L);
                EXPECT_NEAR(box.south, std::min({c[0].y, c[1].y, c[2].y, c[3].y}), 1e-9L);
                EXPECT_NEAR(box.east, std::max({c[0].x, c[1].x, c[2].x, c[3].x}), 1e-9L);
                EXPECT_NEAR(box.west, std::min({c[0].x, c[1].x, c[2].x, c[3].x}), 1e-9L);
            }
        }
        // No node is missed: as many were reached as the plan has tiles.
        EXPECT_EQ(static_cast<std::int64_t>(seen.size()), plan.tileCount);
    }
}

// GDAL's LIBKML driver reads the root document and a node document (its
// plain KML driver, which would answer first, is skipped).
TEST_F(SuperOverlayTree, GdalLibkmlReadsTheRootAndANode) {
    // The a02 tree's level-1 node in column 0, row 0.
    const std::string node = dir_.file("out_files/a02/1/0/0.kml");
    struct Row {
        const char* name;
        std::string path;
        std::string expected;  // a line ogrinfo must print
    };
    const std::vector<Row> rows = {
        {"root", rootPath(), "Layer name: 92年台北東區航照 & more"},
        {"node", node, "Layer name: a02 1/0/0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = dir_.file("ogrinfo.txt");
        // OGR_SKIP KML skips the plain KML driver. -ro opens read-only and -al lists every layer.
        // All output goes to a file so a failure can show it.
        const std::string command = "ogrinfo --config OGR_SKIP KML -ro -al " + Quoted(row.path) + " > " +
                                    Quoted(out) + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << testing::ReadText(out);
        const std::string text = testing::ReadText(out);
        EXPECT_NE(text.find("using driver `LIBKML'"), std::string::npos) << text;
        EXPECT_NE(text.find(row.expected), std::string::npos) << text;
    }
}

// The order of a tree's files in a kmz archive: levels, columns and rows as
// numbers (10 after 9), each node's document before its tile, whatever order
// the files came in; anything of another shape last, in byte order. And the
// tree's folder that an entry's name gives.
TEST(KmzTreeOrder, NumbersTopDownDocumentsFirst) {
    // "1/2/0.kml" comes before "1/10/0.jpg" because the numbers are compared as numbers. The
    // entries of other shapes come last in byte order, so "." sorts before "1" and "1" before "z".
    const std::vector<std::string> ordered = {
        "0/0/0.kml", "0/0/0.jpg", "1/0/0.kml", "1/0/0.png", "1/0/1.kml", "1/0/1.jpg",
        "1/2/0.kml", "1/10/0.jpg", "2/0/9.jpg",  "2/0/10.kml", "10/0/0.kml",
        ".ortholay-tree", "1/0/0.txt", "1/0/x.jpg", "z/0/0.kml"};
    std::vector<std::string> shuffled = ordered;
    std::reverse(shuffled.begin(), shuffled.end());
    // One swap on top of the reversal, so the input is more than just the reverse order.
    std::swap(shuffled[2], shuffled[9]);
    std::sort(shuffled.begin(), shuffled.end(), [](const std::string& a, const std::string& b) {
        return TreeEntryBefore(a, b);
    });
    EXPECT_EQ(shuffled, ordered);

    // The folder is everything before level/column/row, kept with its trailing slash. It is empty
    // for a tree at the top, for a name starting with "/", and for a name that is not of the
    // tree's shape.
    const std::pair<std::string, std::string> folders[] = {
        {"a01/0/0/0.kml", "a01/"},
        {"2003/a01/3/7/5.jpg", "2003/a01/"},
        {"0/0/0.kml", ""},
        {"/0/0/0.kml", ""},
        {"a01.jpg", ""},
    };
    for (const auto& [entry, folder] : folders) {
        EXPECT_EQ(TreeFolderOfEntry(entry), folder) << entry;
    }
}

}  // namespace
}  // namespace ortholay
