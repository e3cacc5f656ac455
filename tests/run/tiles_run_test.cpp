/*
 * Tests the tile-cutting path of a conversion run from start to finish. Photographs are written
 * into scratch folders and converted through RunConversion or the command-line program. Then the
 * KML text and the tile files on disk are checked. Helpers split the CR LF document into lines,
 * build the thirteen lines each tile overlay must have, and compare each tile file byte for byte
 * with a reference encoding of its rectangle of the decoded photograph. Expected line counts
 * follow one pattern: six frame lines, four per photograph folder when cutting, and thirteen per
 * overlay. A shared failure table is run through RunConversion with one and two jobs and through
 * the command line, checking the message, the folder's contents afterwards and any older tiles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "run/conversion_run.h"
#include "common/error.h"
#include "georef/tile_grid.h"
#include "georef/tm2.h"
#include "output/kml_document.h"
#include "test_support.h"
#include "tile_reference.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::JpegKind;
using testing::ScratchDir;

// Counts CR LF pairs, so text after the last pair is not counted as a line.
std::size_t LineCount(const std::string& document) {
    std::size_t n = 0;
    // Searching again from at + 2 steps past the pair just found, so "\r\n\r\n" counts as two
    // lines.
    for (std::size_t at = document.find("\r\n"); at != std::string::npos; at = document.find("\r\n", at + 2)) {
        ++n;
    }
    return n;
}

// The document's lines, without their CR LF.
std::vector<std::string> Lines(const std::string& document) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the final CR LF is dropped, as in LineCount, so lines.size() equals
    // LineCount(document).
    for (std::size_t at = document.find("\r\n"); at != std::string::npos; at = document.find("\r\n", start)) {
        lines.push_back(document.substr(start, at - start));
        start = at + 2;
    }
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The lines of one tile overlay as a KML reader must see them.
std::vector<std::string> TileOverlayLines(const std::string& baseName, const std::string& tileName,
                                          const std::string& href, const std::string& north,
                                          const std::string& south, const std::string& east,
                                          const std::string& west) {
    // These thirteen lines are the 13 in every line count. The tile's name fills <name>, and the
    // photograph's base name fills both <description> and the LatLonBox id.
    return {"    <GroundOverlay>",
            "      <name>" + tileName + "</name>",
            "      <visibility>0</visibility>",
            "      <description>" + baseName + "</description>",
            "      <Icon><href>" + href + "</href></Icon>",
            "      <LatLonBox id=\"" + baseName + "\">",
            "        <north>" + north + "</north>",
            "        <south>" + south + "</south>",
            "        <east>" + east + "</east>",
            "        <west>" + west + "</west>",
            "        <rotation>0</rotation>",
            "      </LatLonBox>",
            "    </GroundOverlay>"};
}

// Where `expected` stands in `lines`, as a contiguous run; npos when absent.
std::size_t FindRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // std::search returns the first match, so a run that appears twice yields the earlier index.
    const auto it = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
}

// Tile edges along one direction, from the grid's counting rule with tiles
// starting at multiples of the cut size: edge i is i * cut, the last edge is
// the photograph's size.
std::vector<int> Edges(int size, int cut, int count) {
    // Example: Edges(700, 300, 2) gives {0, 300, 700}, so the remainder of 100 stays in the last
    // tile.
    std::vector<int> edges;
    for (int i = 0; i < count; ++i) {
        edges.push_back(i * cut);
    }
    edges.push_back(size);
    return edges;
}

// Every tile file of the photograph is the reference encoding of its
// rectangle of the decoded photograph, and the rectangles hold every pixel
// once.
void ExpectTilesOnDisk(const ScratchDir& dir, const std::string& name, const std::vector<int>& xEdges,
                       const std::vector<int>& yEdges) {
    // The photograph is decoded once, and every tile is compared with a reference encoding of
    // these same pixels.
    const testing::ReferenceRaster photo = testing::DecodeAsPhotograph(testing::ReadBytes(dir.file(name + ".jpg")));
    // The last edges must equal the photograph's size, or the rectangles would miss or overrun
    // pixels. A failed ASSERT here returns from this helper only.
    ASSERT_EQ(xEdges.back(), photo.width);
    ASSERT_EQ(yEdges.back(), photo.height);
    long long pixels = 0;
    for (std::size_t r = 0; r + 1 < yEdges.size(); ++r) {
        for (std::size_t c = 0; c + 1 < xEdges.size(); ++c) {
            // Tile files are named base_row_column.jpg, with the row first.
            const std::string tile = name + "_" + std::to_string(r) + "_" + std::to_string(c) + ".jpg";
            SCOPED_TRACE(tile);
            ASSERT_TRUE(fs::is_regular_file(dir.file(tile)));
            const auto bytes = testing::ReadBytes(dir.file(tile));
            const testing::TileHeader header = testing::ReadTileHeader(bytes);
            EXPECT_EQ(header.width, xEdges[c + 1] - xEdges[c]);
            EXPECT_EQ(header.height, yEdges[r + 1] - yEdges[r]);
            // A tile keeps the photograph's progressive or baseline mode.
            EXPECT_EQ(header.progressive, photo.progressive);
            pixels += static_cast<long long>(header.width) * header.height;
            // Byte equality with the reference encoder checks both the crop and the encoding
            // settings at once.
            EXPECT_EQ(bytes, testing::ReferenceTile(photo, xEdges[c], yEdges[r], xEdges[c + 1], yEdges[r + 1]));
        }
    }
    // Summing tile areas against the photograph's area catches overlap or gaps that the per-tile
    // checks cannot see.
    EXPECT_EQ(pixels, static_cast<long long>(photo.width) * photo.height);
}

std::vector<std::string> TileNames(const std::string& name, std::size_t rows, std::size_t columns) {
    std::vector<std::string> names;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            names.push_back(name + "_" + std::to_string(r) + "_" + std::to_string(c) + ".jpg");
        }
    }
    return names;
}

// Every listed entry is ticked and cutting is on. The href prefix is set so tests can show it
// never reaches a tile href.
RunSettings TileSettings(const ScratchDir& dir, std::vector<std::string> names) {
    RunSettings settings;
    settings.title = "tiles";
    settings.folder = dir.str();
    settings.hrefPrefix = "http://example.org/photos/";
    settings.cutOption = true;
    for (const std::string& n : names) {
        settings.entries.push_back({n, true});
    }
    return settings;
}

TEST(TileRun, WritesEachTileAsItsRectangleOfTheDecodedPhotograph) {
    struct Row {
        const char* name;
        JpegKind kind;
    };
    // The same cut is checked for each JPEG kind, each in its own scratch folder.
    const Row rows[] = {
        {"baseline", JpegKind::Baseline},
        {"progressive", JpegKind::Progressive},
        {"grayscale", JpegKind::Grayscale},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        // 560 = 2 x 200 + a strip of 160 (a column of its own);
        // 390 = 2 x 150 + 90 (absorbed by the last row).
        testing::WritePhoto(dir.str(), "p", 560, 390, row.kind);
        RunSettings settings = TileSettings(dir, {"p.jgw"});
        settings.cutWidthText = "200";
        settings.cutHeightText = "150";
        const std::string document = RunConversion(settings);
        // Six frame lines, one folder of 4 lines, and 2 x 3 = 6 overlays of 13 lines each.
        EXPECT_EQ(LineCount(document), 6u + 4u + 13u * 6u);
        ExpectTilesOnDisk(dir, "p", {0, 200, 400, 560}, {0, 150, 390});
        std::vector<std::string> expected = TileNames("p", 2, 3);
        expected.insert(expected.end(), {"p.jgw", "p.jpg"});
        // Only the inputs and the six tiles may remain, so a staged or temporary file left behind
        // fails here.
        EXPECT_EQ(dir.names(), Sorted(expected));
    }
}

TEST(TileRun, CutsAtTheDefaultSizeWithTheLastRowAndColumnAbsorbingTheirStrips) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "p", 1650, 1700);
    // No cut size text is set, so the run uses its default; the expected edges show tiles of 800.
    const std::string document = RunConversion(TileSettings(dir, {"p.jgw"}));
    // One folder holding 2 x 2 overlays.
    EXPECT_EQ(LineCount(document), 6u + 4u + 13u * 4u);
    // 800 and 850 wide, 800 and 900 high.
    ExpectTilesOnDisk(dir, "p", {0, 800, 1650}, {0, 800, 1700});
}

TEST(TileRun, WritesTheFoldersOfAMixedRunInListOrder) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 2000, 1500);  // 2 x 3 tiles
    testing::WritePhoto(dir.str(), "b", 800, 800);    // exactly the cut size: one tile
    testing::WritePhoto(dir.str(), "c", 90, 600);     // a strip of 90 pixels: one tile
    testing::WritePhoto(dir.str(), "d", 850, 850);    // one tile, the whole photograph
    testing::WritePhoto(dir.str(), "e", 300, 300);    // not ticked
    RunSettings settings = TileSettings(dir, {"a.jgw", "b.jgw", "c.jgw", "d.jgw", "e.jgw"});
    // entries.back() is e, left unticked, so it must get neither a folder nor a tile.
    settings.entries.back().ticked = false;
    // A snapshot of the inputs, taken before any run, to show that the uncut run writes nothing.
    const std::vector<std::string> inputs = dir.names();

    // Without the cut option every ticked photograph is one overlay and no
    // file is written.
    settings.cutOption = false;
    const std::string whole = RunConversion(settings);
    // Six frame lines plus one overlay each for a, b, c and d, with no folder lines.
    EXPECT_EQ(LineCount(whole), 6u + 13u * 4u);
    EXPECT_EQ(dir.names(), inputs);

    // The document does not depend on how many workers make it.
    settings.jobs = 1;
    settings.cutOption = true;
    const std::string sequential = RunConversion(settings);
    settings.jobs = 2;
    const std::string document = RunConversion(settings);
    // Documents from one and two jobs must be byte-identical, so the workers' results must come
    // back in list order.
    EXPECT_EQ(document, sequential);
    // Four folders, and 6 + 1 + 1 + 1 = 9 tile overlays.
    EXPECT_EQ(LineCount(document), 6u + 4u * 4u + 13u * 9u);
    const std::vector<std::string> lines = Lines(document);

    // The href prefix plays no part in tile hrefs.
    EXPECT_EQ(document.find("http://example.org"), std::string::npos);

    // a: six tiles in row-major order, each href the tile file just written.
    const std::size_t aFolder = FindRun(lines, {"  <Folder>", "  <name>a</name>", "  <visibility>0</visibility>"});
    ASSERT_EQ(aFolder, 4u);
    // at is the first overlay's <GroundOverlay> line, so its <name> is at at + 1 and its <Icon> at
    // at + 4.
    std::size_t at = aFolder + 3;
    // Row-major order: the whole first row of tiles comes before the second.
    for (const std::string tile : {"a_0_0", "a_0_1", "a_0_2", "a_1_0", "a_1_1", "a_1_2"}) {
        SCOPED_TRACE(tile);
        EXPECT_EQ(lines[at + 1], "      <name>" + tile + "</name>");
        EXPECT_EQ(lines[at + 4], "      <Icon><href>" + dir.file(tile + ".jpg") + "</href></Icon>");
        // Each overlay is 13 lines, so this steps to the next one.
        at += 13;
    }
    // The folder closes after six overlays. The boxes checked next follow from pixel size 0.25.
    // Tile 0_1 spans columns 800 to 1600, giving west 305000.125 + 0.25 x 800 = 305200.125 and
    // south 2771000.875 - 0.25 x 800 = 2770800.875.
    EXPECT_EQ(lines[at], "  </Folder>");
    // Tile 0_1 is pixel columns 800 to 1600 and rows 0 to 800.
    EXPECT_EQ(FindRun(lines, TileOverlayLines("a", "a_0_1", dir.file("a_0_1.jpg"), "2771000.875",
                                              "2770800.875", "305400.125", "305200.125")),
              aFolder + 3 + 13);
    // Tile 1_2 is the bottom right corner: columns 1600 to 2000, rows 800 to 1500.
    EXPECT_EQ(FindRun(lines, TileOverlayLines("a", "a_1_2", dir.file("a_1_2.jpg"), "2770800.875",
                                              "2770625.875", "305500.125", "305400.125")),
              aFolder + 3 + 5 * 13);

    // b and c: no photograph drops out of the cut; each is one tile
    // spanning it.
    for (const std::string name : {"b", "c"}) {
        // b is exactly the cut size and c is narrower than it, yet each still gets a folder whose
        // first overlay is tile _0_0.
        EXPECT_NE(FindRun(lines, {"  <Folder>", "  <name>" + name + "</name>", "  <visibility>0</visibility>",
                                  "    <GroundOverlay>", "      <name>" + name + "_0_0</name>"}),
                  std::string::npos)
            << name;
    }
    // d: one tile spanning the photograph, which it covers exactly.
    std::vector<std::string> dFolder = {"  <Folder>", "  <name>d</name>", "  <visibility>0</visibility>"};
    // A width of 850 pixels at 0.25 spans 212.5, which gives east 305000.125 + 212.5 = 305212.625
    // and south 2771000.875 - 212.5 = 2770788.375.
    const std::vector<std::string> dTile = TileOverlayLines("d", "d_0_0", dir.file("d_0_0.jpg"), "2771000.875",
                                                            "2770788.375", "305212.625", "305000.125");
    dFolder.insert(dFolder.end(), dTile.begin(), dTile.end());
    dFolder.push_back("  </Folder>");
    // d is the last ticked entry, so its whole folder ends just before the two closing frame
    // lines.
    EXPECT_EQ(FindRun(lines, dFolder), lines.size() - 2 - dFolder.size());

    // The expected names are the inputs plus each photograph's tiles; e adds none.
    std::vector<std::string> expected = inputs;
    for (const std::string& tile : TileNames("a", 2, 3)) {
        expected.push_back(tile);
    }
    expected.push_back("b_0_0.jpg");
    expected.push_back("c_0_0.jpg");
    expected.push_back("d_0_0.jpg");
    EXPECT_EQ(dir.names(), Sorted(expected));
    // Besides the names, every tile's content and size is checked against the decoded photographs.
    ExpectTilesOnDisk(dir, "a", {0, 800, 1600, 2000}, {0, 800, 1500});
    ExpectTilesOnDisk(dir, "b", {0, 800}, {0, 800});
    ExpectTilesOnDisk(dir, "c", {0, 90}, {0, 600});
    ExpectTilesOnDisk(dir, "d", {0, 850}, {0, 850});
}

// libxml2 must load the document: names and hrefs holding markup characters
// are escaped in tile overlays as elsewhere.
TEST(TileRun, WritesAWellFormedDocument) {
    ScratchDir dir;
    // The base name holds &, < and >, so the names, the descriptions, the LatLonBox id and the
    // hrefs all need escaping.
    testing::WritePhoto(dir.str(), "r&d <1>", 300, 250);
    RunSettings settings = TileSettings(dir, {"r&d <1>.jgw"});
    // The title adds & and double quotes.
    settings.title = "Roads & \"Rivers\"";
    settings.cutWidthText = "120";
    settings.cutHeightText = "120";
    // Grid output and degree output must both come out well-formed.
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "degrees" : "grid");
        settings.convertOption = convert;
        const std::string document = RunConversion(settings);
        // 300 x 250 at 120 gives 2 x 2 tiles, so one folder and four overlays.
        EXPECT_EQ(LineCount(document), 6u + 4u + 13u * 4u);
        // NONET keeps parsing offline, and NOERROR and NOWARNING silence libxml2's reports, so a
        // malformed document shows up only as a null result.
        xmlDocPtr xml = xmlReadMemory(document.data(), static_cast<int>(document.size()), "tiles.kml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ASSERT_NE(xml, nullptr) << document;
        const xmlNode* root = xmlDocGetRootElement(xml);
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "kml");
        // <kml><Folder> holds one tile <Folder> with four overlays.
        int overlays = 0;
        std::string firstHref;
        // Walks root, then the outer Folder, then the tile Folder, then the overlays; text nodes
        // have no children, so the inner loops pass over them.
        for (const xmlNode* outer = root->children; outer != nullptr; outer = outer->next) {
            for (const xmlNode* folder = outer->children; folder != nullptr; folder = folder->next) {
                for (const xmlNode* overlay = folder->children; overlay != nullptr; overlay = overlay->next) {
                    if (overlay->type != XML_ELEMENT_NODE ||
                        std::string(reinterpret_cast<const char*>(overlay->name)) != "GroundOverlay") {
                        continue;
                    }
                    ++overlays;
                    for (const xmlNode* icon = overlay->children; icon != nullptr; icon = icon->next) {
                        // Only the first Icon is kept. Its content is the unescaped text of its
                        // href child, which must equal the raw file path.
                        if (icon->type == XML_ELEMENT_NODE && firstHref.empty() &&
                            std::string(reinterpret_cast<const char*>(icon->name)) == "Icon") {
                            xmlChar* text = xmlNodeGetContent(icon);
                            firstHref = reinterpret_cast<const char*>(text);
                            // xmlNodeGetContent returns a copy that the caller frees with xmlFree.
                            xmlFree(text);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(overlays, 4);
        EXPECT_EQ(firstHref, dir.file("r&d <1>_0_0.jpg"));
        xmlFreeDoc(xml);
    }
    // The last tile, row 1 column 1, is on disk under the raw name with its markup characters.
    EXPECT_TRUE(fs::is_regular_file(dir.file("r&d <1>_1_1.jpg")));
}

// With the convert option, each tile's own grid box is converted from its
// south-west and north-east corners.
TEST(TileRun, ConvertsEachTilesOwnBoxThroughTheCommandLine) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 700, 450);
    std::string out, err;
    // -x turns cutting on, as in the failure tests' arguments, and -c asks for converted
    // coordinates. The -p prefix must not appear in tile hrefs.
    ASSERT_EQ(testing::RunCli({dir.str(), "-x", "-c", "--cut-width", "300", "--cut-height", "200", "-p",
                               "http://example.org/"},
                              &out, &err),
              0)
        << err;
    // 700 = 2 x 300 + 100 (absorbed); 450 = 2 x 200 + 50 (absorbed).
    EXPECT_EQ(LineCount(out), 6u + 4u + 13u * 4u);
    const std::vector<std::string> lines = Lines(out);
    const WorldFile world{0.25L, -0.25L, 305000.125L, 2771000.875L};
    const std::vector<int> xs = Edges(700, 300, 2);
    const std::vector<int> ys = Edges(450, 200, 2);
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::string tile = "a_" + std::to_string(r) + "_" + std::to_string(c);
            SCOPED_TRACE(tile);
            GeoBox grid;
            // Each tile's box comes from its own edges. Tile 1_1 spans x 300 to 700 and y 200 to
            // 450, so west = 305000.125 + 0.25 x 300 = 305075.125 and south = 2771000.875 - 0.25 x
            // 450 = 2770888.375.
            grid.west = world.C + world.A * xs[c];
            grid.east = world.C + world.A * xs[c + 1];
            grid.north = world.F + world.E * ys[r];
            grid.south = world.F + world.E * ys[r + 1];
            // The expected text converts the tile's whole grid box and formats it with
            // FormatKmlNumber, so it matches only if the run converts each tile's box the same
            // way.
            const GeoBox degrees = Tm2BoxToGeographic(grid);
            EXPECT_NE(FindRun(lines, TileOverlayLines("a", tile, dir.file(tile + ".jpg"),
                                                      FormatKmlNumber(degrees.north), FormatKmlNumber(degrees.south),
                                                      FormatKmlNumber(degrees.east), FormatKmlNumber(degrees.west))),
                      std::string::npos);
        }
    }
    ExpectTilesOnDisk(dir, "a", xs, ys);
}

TEST(TileRun, ReplacesTheTilesOfAnEarlierRunAndNeverListsThemAsPhotographs) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 400, 300);
    // A stale 300000-byte file already holds the first tile's name. It has no world file, so it
    // must never be listed as a photograph.
    testing::WriteBytes(dir.file("a_0_0.jpg"), std::vector<std::uint8_t>(300000, 0));
    std::string first, second, err;
    // The same arguments are used twice, so the second run meets the first run's tiles.
    const std::vector<std::string> args = {dir.str(), "--cut", "--cut-width", "250", "--cut-height", "$FA"};
    ASSERT_EQ(testing::RunCli(args, &first, &err), 0) << err;
    ASSERT_EQ(testing::RunCli(args, &second, &err), 0) << err;
    // Identical output shows that earlier tiles neither add entries nor change the document.
    EXPECT_EQ(first, second);
    // One folder with two overlays.
    EXPECT_EQ(LineCount(second), 6u + 4u + 13u * 2u);
    ExpectTilesOnDisk(dir, "a", {0, 250, 400}, {0, 300});
    // The stale file is replaced rather than kept beside a new one.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.jgw", "a.jpg", "a_0_0.jpg", "a_0_1.jpg"}));
}

TEST(TileRun, FollowsTheGridsRulesForExtremeCutSizes) {
    struct Row {
        const char* name;
        int width, height;
        const char* cutWidth;
        const char* cutHeight;
        std::vector<int> xEdges, yEdges;
        // An empty message means the run must succeed; otherwise it must throw CutSizeError with
        // this text.
        const char* message = "";  // the run fails with it, and no tile is written
    };
    // At cut size 1 the 9 x 7 photograph gives 63 one-pixel tiles. When both sizes are bad, the
    // height's text is the one reported. At 2147483647 each photograph is one tile whatever its
    // width.
    const Row rows[] = {
        {"cut size 1", 9, 7, "1", "1", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"$FFFFFFFF is -1", 500, 300, "$FFFFFFFF", "800", {}, {}, "Cut size must be at least 1 pixel: '$FFFFFFFF'"},
        {"negative, the height named first", 500, 300, "-600", "-2147483648", {}, {},
         "Cut size must be at least 1 pixel: '-2147483648'"},
        {"negative, within the photograph", 500, 300, "-400", "800", {}, {},
         "Cut size must be at least 1 pixel: '-400'"},
        {"2147483647, a strip of 100 pixels", 100, 300, "2147483647", "2147483647", {0, 100}, {0, 300}},
        {"2147483647", 101, 300, "2147483647", "2147483647", {0, 101}, {0, 300}},
        {"exactly the cut size", 160, 120, "160", "120", {0, 160}, {0, 120}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        testing::WritePhoto(dir.str(), "s", row.width, row.height);
        RunSettings settings = TileSettings(dir, {"s.jgw"});
        settings.cutWidthText = row.cutWidth;
        settings.cutHeightText = row.cutHeight;
        // A non-empty message selects the failure path.
        if (*row.message != '\0') {
            try {
                RunConversion(settings);
                ADD_FAILURE() << "completed";
            } catch (const CutSizeError& e) {
                EXPECT_STREQ(e.what(), row.message);
            }
            // A failing row must leave only the two inputs and no tile.
            EXPECT_EQ(dir.names(), Sorted({"s.jgw", "s.jpg"}));
            continue;
        }
        const std::string document = RunConversion(settings);
        // n edges bound n - 1 tiles along each direction.
        const std::size_t rowsOfTiles = row.yEdges.size() - 1;
        const std::size_t columns = row.xEdges.size() - 1;
        EXPECT_EQ(LineCount(document), 6u + 4u + 13u * rowsOfTiles * columns);
        std::vector<std::string> expected = TileNames("s", rowsOfTiles, columns);
        expected.insert(expected.end(), {"s.jgw", "s.jpg"});
        EXPECT_EQ(dir.names(), Sorted(expected));
        ExpectTilesOnDisk(dir, "s", row.xEdges, row.yEdges);
    }
}

// ---- failures ----

struct FailureRow {
    const char* name;
    // Fills the scratch folder before the run.
    std::function<void(const ScratchDir&)> setUp;
    std::vector<std::string> entries;
    std::string cutWidth, cutHeight;
    bool cutOption;
    std::string message;             // "$" stands for the scratch folder
    std::vector<std::string> after;  // the folder's names after the run, inputs included
    std::function<void(const ScratchDir&)> check;  // more checks on what stayed
};

std::vector<FailureRow> FailureRows() {
    const auto onePhoto = [](const ScratchDir& d) { testing::WritePhoto(d.str(), "a", 500, 400); };
    const auto twoPhotos = [](const ScratchDir& d) {
        testing::WritePhoto(d.str(), "a", 500, 400);
        testing::WritePhoto(d.str(), "b", 500, 400);
    };
    const std::vector<std::string> aIn = {"a.jgw", "a.jpg"};
    const std::vector<std::string> abIn = {"a.jgw", "a.jpg", "b.jgw", "b.jpg"};
    const auto plus = [](std::vector<std::string> names, const std::vector<std::string>& more) {
        names.insert(names.end(), more.begin(), more.end());
        return names;
    };
    // At 200 x 200, a 500 x 400 photograph has 2 x 2 tiles.
    const auto aTilesIntact = [](const ScratchDir& d) {
        ExpectTilesOnDisk(d, "a", {0, 200, 500}, {0, 200, 400});
    };
    // In the zero-size rows the run fails with "Division by zero" before any tile is written. The
    // empty photograph fails on decoding before its zero cut size is used. Invalid cut text fails
    // even with cutting off.
    return {
        {"cut width 0", onePhoto, {"a.jgw"}, "0", "200", true, "Division by zero", aIn, nullptr},
        {"cut height 0", twoPhotos, {"a.jgw", "b.jgw"}, "200", "0", true, "Division by zero", abIn, nullptr},
        {"a folder in the way of the first tile",
         [=](const ScratchDir& d) {
             onePhoto(d);
             // A directory under the tile's name makes creating that file fail. The check then
             // confirms it stayed empty.
             fs::create_directory(d.path() / "a_0_0.jpg");
         },
         {"a.jgw"}, "200", "200", true, "Cannot create file $/a_0_0.jpg", plus(aIn, {"a_0_0.jpg"}),
         [](const ScratchDir& d) { EXPECT_TRUE(fs::is_empty(d.path() / "a_0_0.jpg")); }},
        {"a folder in the way of a later tile, earlier tiles of an older cut",
         [=](const ScratchDir& d) {
             onePhoto(d);
             // Older tiles under the first two names must keep their text when the third tile
             // cannot be created.
             testing::WriteText(d.file("a_0_0.jpg"), "old tile 0 0");
             testing::WriteText(d.file("a_0_1.jpg"), "old tile 0 1");
             fs::create_directory(d.path() / "a_1_0.jpg");
         },
         {"a.jgw"}, "200", "200", true, "Cannot create file $/a_1_0.jpg",
         plus(aIn, {"a_0_0.jpg", "a_0_1.jpg", "a_1_0.jpg"}),
         [](const ScratchDir& d) {
             // None of the photograph's tiles is put in place.
             EXPECT_EQ(testing::ReadText(d.file("a_0_0.jpg")), "old tile 0 0");
             EXPECT_EQ(testing::ReadText(d.file("a_0_1.jpg")), "old tile 0 1");
             EXPECT_TRUE(fs::is_empty(d.path() / "a_1_0.jpg"));
         }},
        // A tile name held by another photograph (its JPEG and its world
        // file, in whatever letter case the listing accepts) is never
        // written over, and no tile of the photograph is written.
        {"a photograph under a later tile's name",
         [=](const ScratchDir& d) {
             onePhoto(d);
             // a_1_1 is a photograph with its own world file, so its name must be refused rather
             // than written over.
             testing::WritePhoto(d.str(), "a_1_1", 300, 100);
         },
         {"a.jgw"}, "200", "200", true, "Cannot create file $/a_1_1.jpg", plus(aIn, {"a_1_1.jgw", "a_1_1.jpg"}),
         [](const ScratchDir& d) {
             // A width of 300 is the other photograph's, which shows its JPEG was left untouched.
             EXPECT_EQ(testing::ReadTileHeader(testing::ReadBytes(d.file("a_1_1.jpg"))).width, 300);
         }},
        {"a photograph under the first tile's name, its world file in capitals",
         [=](const ScratchDir& d) {
             onePhoto(d);
             testing::WritePhoto(d.str(), "a_0_0", 300, 100);
             // With the extension in capitals, the clash must still be found.
             fs::rename(d.path() / "a_0_0.jgw", d.path() / "a_0_0.JGW");
         },
         {"a.jgw"}, "200", "200", true, "Cannot create file $/a_0_0.jpg", plus(aIn, {"a_0_0.JGW", "a_0_0.jpg"}),
         [](const ScratchDir& d) {
             EXPECT_EQ(testing::ReadTileHeader(testing::ReadBytes(d.file("a_0_0.jpg"))).width, 300);
         }},
        {"a photograph under a tile's name, its world file in mixed case",
         [=](const ScratchDir& d) {
             onePhoto(d);
             testing::WritePhoto(d.str(), "a_0_1", 300, 100);
             fs::rename(d.path() / "a_0_1.jgw", d.path() / "a_0_1.jGw");
         },
         {"a.jgw"}, "200", "200", true, "Cannot create file $/a_0_1.jpg", plus(aIn, {"a_0_1.jGw", "a_0_1.jpg"}),
         [](const ScratchDir& d) {
             EXPECT_EQ(testing::ReadTileHeader(testing::ReadBytes(d.file("a_0_1.jpg"))).width, 300);
         }},
        {"the second photograph's first tile",
         [=](const ScratchDir& d) {
             twoPhotos(d);
             // a precedes b and is cut fully before b fails, so aTilesIntact checks a's four
             // tiles.
             fs::create_directory(d.path() / "b_0_0.jpg");
         },
         {"a.jgw", "b.jgw"}, "200", "200", true, "Cannot create file $/b_0_0.jpg",
         plus(abIn, {"a_0_0.jpg", "a_0_1.jpg", "a_1_0.jpg", "a_1_1.jpg", "b_0_0.jpg"}), aTilesIntact},
        {"the second photograph missing", onePhoto, {"a.jgw", "b.jgw"}, "200", "200", true,
         "Cannot open file $/b.jgw", plus(aIn, {"a_0_0.jpg", "a_0_1.jpg", "a_1_0.jpg", "a_1_1.jpg"}), aTilesIntact},
        {"the second photograph damaged",
         [=](const ScratchDir& d) {
             onePhoto(d);
             testing::WritePhoto(d.str(), "b", 500, 400);
             // The header is good; the data breaks off into a second frame
             // header, which the decoder refuses halfway down (two SOF
             // markers).
             auto bytes = testing::ReadBytes(d.file("b.jpg"));
             // a's four tiles are expected on disk, so this failure comes after a has been cut.
             bytes.resize(bytes.size() / 2);
             bytes.insert(bytes.end(), {0xFF, 0xC0, 0x00, 0x02, 0xFF, 0xD9});
             testing::WriteBytes(d.file("b.jpg"), bytes);
         },
         {"a.jgw", "b.jgw"}, "200", "200", true, "JPEG error #57",
         plus(abIn, {"a_0_0.jpg", "a_0_1.jpg", "a_1_0.jpg", "a_1_1.jpg"}), aTilesIntact},
        {"an empty photograph before a zero cut size",
         [](const ScratchDir& d) {
             // A world file beside an empty JPEG: decoding fails before the zero cut size is used.
             testing::WriteText(d.file("a.jgw"), "1 0 0 -1 0 0");
             testing::WriteText(d.file("a.jpg"), "");
         },
         {"a.jgw"}, "0", "0", true, "JPEG error #41", {"a.jgw", "a.jpg"}, nullptr},
        {"'abc' with the cut option off", onePhoto, {"a.jgw"}, "abc", "200", false,
         "'abc' is not a valid integer value", aIn, nullptr},
        {"'abc' with the cut option on", onePhoto, {"a.jgw"}, "abc", "200", true,
         "'abc' is not a valid integer value", aIn, nullptr},
        {"the height is named first", onePhoto, {"a.jgw"}, "abc", "12a", true, "'12a' is not a valid integer value",
         aIn, nullptr},
    };
}

// Replaces only the first '$' with the scratch folder's path; each message here holds at most one.
std::string InFolder(std::string message, const ScratchDir& dir) {
    if (const auto at = message.find('$'); at != std::string::npos) {
        message.replace(at, 1, dir.str());
    }
    return message;
}

// Every failure ends the run with its message; tile files of earlier
// photographs stay, none of the failing photograph is written, and no
// staged file is left over.
TEST(TileRun, EndsAtTheFirstFailureWritingNoTileOfTheFailingPhotograph) {
    // On the caller's thread and with workers alike.
    for (const int jobs : {1, 2}) {
        // Every row gets a fresh scratch folder for each job count.
        for (const FailureRow& row : FailureRows()) {
            SCOPED_TRACE(std::string(row.name) + ", jobs " + std::to_string(jobs));
            ScratchDir dir;
            row.setUp(dir);
            RunSettings settings = TileSettings(dir, row.entries);
            settings.cutWidthText = row.cutWidth;
            settings.cutHeightText = row.cutHeight;
            settings.cutOption = row.cutOption;
            settings.jobs = jobs;
            try {
                RunConversion(settings);
                ADD_FAILURE() << "the run completed";
            } catch (const Error& e) {
                EXPECT_EQ(e.what(), InFolder(row.message, dir));
            }
            // The names must match exactly, so a staged file left behind fails here.
            EXPECT_EQ(dir.names(), Sorted(row.after));
            if (row.check) {
                row.check(dir);
            }
        }
    }
}

TEST(TileRun, ReportsTheFailuresThroughTheCommandLine) {
    for (const FailureRow& row : FailureRows()) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        row.setUp(dir);
        // The arguments are the folder, the listed entries and the cut texts, plus -x only when
        // the row cuts.
        std::vector<std::string> args = {dir.str()};
        args.insert(args.end(), row.entries.begin(), row.entries.end());
        args.insert(args.end(), {"--cut-width", row.cutWidth, "--cut-height", row.cutHeight});
        if (row.cutOption) {
            args.push_back("-x");
        }
        std::string out, err;
        // Exit status 1 with nothing on stdout: no document is printed on failure.
        EXPECT_EQ(testing::RunCli(args, &out, &err), 1);
        EXPECT_TRUE(out.empty());
        // The message on its line, then the line naming the failing entry.
        const std::string first = InFolder(row.message, dir) + ".\n";
        ASSERT_EQ(err.substr(0, first.size()), first);
        // (A photograph at fault is named on a third line.)
        std::string entryLine = err.substr(first.size());
        // If no newline follows, find returns npos and npos + 1 wraps to 0. That leaves an empty
        // line, which fails both checks below.
        entryLine = entryLine.substr(0, entryLine.find('\n') + 1);
        EXPECT_EQ(entryLine.rfind("ortholay-cli: while publishing ", 0), 0u) << entryLine;
        // The entry line must end with " of N)", where N is the number of entries listed.
        const std::string of = " of " + std::to_string(row.entries.size()) + ")\n";
        EXPECT_TRUE(entryLine.size() > of.size() &&
                    entryLine.compare(entryLine.size() - of.size(), of.size(), of) == 0)
            << entryLine;
        EXPECT_EQ(dir.names(), Sorted(row.after));
        if (row.check) {
            row.check(dir);
        }
    }
}

// A tile whose bytes cannot all be written ends the run; no tile of the
// photograph is put in place, the older tile stays, and nothing is left
// behind.
TEST(TileRun, ReportsAShortWriteOfATile) {
    ScratchDir dir;
    // Tile 0_0 is flat and encodes small; tile 0_1 is noise and does not.
    std::vector<std::uint8_t> pixels(400u * 200u * 3u, 128);
    std::uint32_t seed = 12345;
    for (std::size_t y = 0; y < 200; ++y) {
        for (std::size_t x = 200; x < 400; ++x) {
            for (std::size_t k = 0; k < 3; ++k) {
                // A fixed seed makes the noise, and so the tile sizes, the same on every run.
                seed = seed * 1103515245u + 12345u;
                // The index is (y * 400 + x) * 3 + k. Only columns 200 to 399 get noise, and that
                // is tile 0_1.
                pixels[(y * 400 + x) * 3 + k] = static_cast<std::uint8_t>(seed >> 24);
            }
        }
    }
    testing::WriteBytes(dir.file("a.jpg"), testing::EncodeFixtureJpeg(pixels, 400, 200, JpegKind::Baseline));
    testing::WriteText(dir.file("a.jgw"), "0.25\n0\n0\n-0.25\n305000.125\n2771000.875\n");
    // An older tile under the first name must survive the failed run unchanged.
    testing::WriteText(dir.file("a_0_0.jpg"), "a tile of an older cut");
    RunSettings settings = TileSettings(dir, {"a.jgw"});
    settings.cutWidthText = "200";
    settings.cutHeightText = "200";
    {
        // The limit lasts only for this block, so the later reads and the clean-up are not held to
        // 8000 bytes.
        const testing::FileSizeLimit limit(8000);
        try {
            RunConversion(settings);
            ADD_FAILURE() << "the run completed";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Stream write error");
        }
    }
    // The tile that was made is not put in place without the other.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.jgw", "a.jpg", "a_0_0.jpg"}));
    EXPECT_EQ(testing::ReadText(dir.file("a_0_0.jpg")), "a tile of an older cut");
    const testing::ReferenceRaster photo = testing::DecodeAsPhotograph(testing::ReadBytes(dir.file("a.jpg")));
    // These checks show the set-up works as claimed: the flat tile fits under 8000 bytes and the
    // noise tile does not, so the failure is on tile 0_1.
    EXPECT_LT(testing::ReferenceTile(photo, 0, 0, 200, 200).size(), 8000u);
    EXPECT_GT(testing::ReferenceTile(photo, 200, 0, 400, 200).size(), 8000u);
}

// A folder the user may not write into: the tile file cannot even be
// created. Tests run as root, for whom no folder is read-only, so the
// command-line program runs as an unprivileged user here.
TEST(TileRun, StopsAtTheFirstTileOfAReadOnlyFolder) {
    // Only root is switched to another user; anyone else already lacks write rights in a read-only
    // folder.
    const bool root = ::geteuid() == 0;
    // Without setpriv, root cannot be kept out of the read-only folder, so the test is skipped.
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no setpriv to drop root's rights";
    }
    ScratchDir tools;  // a copy of the program that any user may run
    const std::string cli = tools.file("ortholay-cli");
    // The copy lives in a folder that others may enter and read, so the switched user can run it.
    fs::copy_file(ORTHOLAY_CLI, cli);
    fs::permissions(tools.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(cli, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 500, 400);
    fs::create_directory(dir.path() / "ro");
    testing::WritePhoto(dir.file("ro"), "b", 500, 400);
    // The scratch folder is opened to everyone so the switched user can write a's tiles into it.
    fs::permissions(dir.path(), fs::perms::all);
    // ro allows reading and entering only, so b's inputs can be read but no tile can be created
    // beside them.
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    for (const char* name : {"a.jgw", "a.jpg", "ro/b.jgw", "ro/b.jpg"}) {
        fs::permissions(dir.path() / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
    }
    // As root, the program runs under setpriv with another uid and gid and no groups. Stdin comes
    // from /dev/null, and both output streams go to files in the tools folder.
    const std::string command = std::string(root ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "") +
                                "'" + cli + "' '" + dir.str() + "' a.jgw ro/b.jgw -x --cut-width 200 --cut-height 200 > '" +
                                tools.file("out") + "' 2> '" + tools.file("err") + "' < /dev/null";
    const int status = std::system(command.c_str());
    // Restores the owner's rights on ro so ScratchDir can clean up. It comes before the asserts so
    // it runs even when one of them fails.
    fs::permissions(dir.path() / "ro", fs::perms::owner_all, fs::perm_options::add);  // for the clean-up
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(testing::ReadText(tools.file("out")), "");
    // The entry line names ro/b.jgw as entry 2 of 2.
    EXPECT_EQ(testing::ReadText(tools.file("err")), "Cannot create file " + dir.file("ro/b_0_0.jpg") +
                                                         ".\northolay-cli: while publishing ro/b.jgw (entry 2 of 2)\n");
    // The first photograph's tiles stay; the read-only folder gained nothing,
    // no temporary file either.
    std::vector<std::string> expected = TileNames("a", 2, 2);
    expected.insert(expected.end(), {"a.jgw", "a.jpg", "ro"});
    EXPECT_EQ(dir.names(), Sorted(expected));
    std::vector<std::string> readOnly;
    // ro's contents are listed on their own, since dir.names() shows only the name ro.
    for (const auto& entry : fs::directory_iterator(dir.path() / "ro")) {
        readOnly.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(Sorted(readOnly), (std::vector<std::string>{"b.jgw", "b.jpg"}));
    ExpectTilesOnDisk(dir, "a", {0, 200, 500}, {0, 200, 400});
}

// Tile names as long as the file system allows are staged and put in place
// like any other: staging never lengthens a name.
TEST(TileRun, CutsAPhotographWhoseTileNamesAre250Bytes) {
    ScratchDir dir;
    // 242 + 8 = 250 bytes. With 255 bytes the usual limit for one name, a staged name would have
    // room for at most five more.
    const std::string name(242, 'p');  // + "_0_0.jpg": 250 bytes
    testing::WritePhoto(dir.str(), name, 400, 300);
    // An older tile under the first name must be replaced, not kept beside the new one.
    testing::WriteText(dir.file(name + "_0_0.jpg"), "a tile of an older cut");
    // Both job counts use the same folder, so the second pass re-cuts over the first pass's tiles.
    for (const int jobs : {1, 2}) {
        RunSettings settings = TileSettings(dir, {name + ".jgw"});
        settings.cutWidthText = "200";
        settings.cutHeightText = "200";
        settings.jobs = jobs;
        // One folder with two overlays, since 300 pixels of height make one row.
        EXPECT_EQ(LineCount(RunConversion(settings)), 6u + 4u + 13u * 2u);
        std::vector<std::string> expected = TileNames(name, 1, 2);
        expected.insert(expected.end(), {name + ".jgw", name + ".jpg"});
        EXPECT_EQ(dir.names(), Sorted(expected));
        ExpectTilesOnDisk(dir, name, {0, 200, 400}, {0, 300});
    }
}

// A small file system of its own, mounted for the test and unmounted after.
class SmallFileSystem {
public:
    // Mounting needs privileges. Failure is recorded rather than thrown so the test can skip. The
    // size text goes straight into tmpfs's size option, for example "2m".
    explicit SmallFileSystem(const std::string& size) {
        fs::create_directory(base_.path() / "fs");
        const std::string command = "mount -t tmpfs -o size=" + size + " tmpfs '" + path() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    // The unmount runs in the destructor body, before base_ is destroyed, so the mount point is
    // released before its scratch folder is removed.
    ~SmallFileSystem() {
        if (mounted_) {
            [[maybe_unused]] const int status = std::system(("umount '" + path() + "'").c_str());
        }
    }
    // A copy would unmount the same point a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    std::string path() const { return (base_.path() / "fs").string(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path())) {
            out.push_back(entry.path().filename().string());
        }
        return Sorted(out);
    }

private:
    ScratchDir base_;
    bool mounted_ = false;
};

// Re-cutting a replaced photograph on a disk that fills up half-way: the
// old tile set stays whole, no staged file is left, the run fails with the
// write error and the document is not written.
TEST(TileRun, ARecutThatRunsOutOfSpaceKeepsEveryOldTile) {
    SmallFileSystem disk("2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    ScratchDir outside;
    // The first run on the small disk succeeds and leaves 5 x 3 tiles of 200 pixels.
    testing::WritePhoto(disk.path(), "a", 1000, 600);
    // -o writes the document outside the tmpfs, so filling the disk cannot touch the document's
    // file.
    const std::vector<std::string> args = {disk.path(), "-x", "--cut-width", "200", "--cut-height", "200",
                                           "-o", outside.file("aerial.kml")};
    std::string out, err;
    ASSERT_EQ(testing::RunCli(args, &out, &err), 0) << err;
    const std::string document = testing::ReadText(outside.file("aerial.kml"));
    std::vector<std::string> before = disk.names();
    std::vector<std::vector<std::uint8_t>> oldTiles;
    // Each old tile's bytes are kept for comparison after the failing runs.
    for (const std::string& tile : TileNames("a", 3, 5)) {
        oldTiles.push_back(testing::ReadBytes(disk.file(tile)));
    }
    // Another photograph under the same name, whose tiles are noise and
    // far larger than the room left.
    std::vector<std::uint8_t> noise(1000u * 600u * 3u);
    std::uint32_t seed = 99;
    for (std::uint8_t& byte : noise) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    // Noise compresses poorly, so these tiles far exceed the room left.
    testing::WriteBytes(disk.file("a.jpg"), testing::EncodeFixtureJpeg(noise, 1000, 600, JpegKind::Baseline, 50));
    struct statvfs room {};
    ASSERT_EQ(::statvfs(disk.path().c_str(), &room), 0);
    // The free space available to an ordinary writer is f_bavail blocks of f_bsize bytes each.
    const unsigned long long free = static_cast<unsigned long long>(room.f_bavail) * room.f_bsize;
    ASSERT_GT(free, 64u * 1024u);
    // Leaves 64 KiB free, too little for the noise tiles.
    testing::WriteBytes(disk.file("filler"), std::vector<std::uint8_t>(free - 64u * 1024u, 0));
    before.push_back("filler");
    // Both job counts meet the same full disk; the first failing run must leave nothing, so the
    // second starts from the same state.
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        std::vector<std::string> withJobs = args;
        withJobs.insert(withJobs.end(), {"-j", jobs});
        EXPECT_EQ(testing::RunCli(withJobs, &out, &err), 1);
        // The write error is on the first line and the only entry on the second.
        EXPECT_EQ(err, "Stream write error.\northolay-cli: while publishing a.jgw (entry 1 of 1)\n");
        EXPECT_EQ(disk.names(), Sorted(before));
        const std::vector<std::string> tiles = TileNames("a", 3, 5);
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            SCOPED_TRACE(tiles[i]);
            EXPECT_EQ(testing::ReadBytes(disk.file(tiles[i])), oldTiles[i]);
        }
        // On failure, the document file from the successful run is not rewritten.
        EXPECT_EQ(testing::ReadText(outside.file("aerial.kml")), document);
    }
}

TEST(TileRun, DividesByNothingWithoutTheCutOption) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 500, 400);
    RunSettings settings = TileSettings(dir, {"a.jgw"});
    settings.cutOption = false;
    settings.cutWidthText = "0";
    settings.cutHeightText = "0";
    // One overlay and no folder lines: with cutting off, the zero cut sizes are never divided by
    // and no tile is written.
    EXPECT_EQ(LineCount(RunConversion(settings)), 6u + 13u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.jgw", "a.jpg"}));
}

}  // namespace
}  // namespace ortholay
