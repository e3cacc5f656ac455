/*
 * Builds the KML 2.2 text of a super-overlay: one document per node of a photograph's tile
 * pyramid, plus a root document that links the level 0 of each photograph. SuperOverlayPhoto turns
 * a tile into a WGS84 quad in three steps: the plan gives the tile's pixel area, the world file
 * places that area in the grid, and the transform converts it. NodeDocument writes that quad as a
 * Region box and a gx:LatLonQuad overlay, then adds a NetworkLink for each child on the next
 * level. WriteNodeDocuments first fills the mutable quads_ cache one level at a time, then writes
 * nodes in parallel through KnownQuad, and clears the cache afterwards. All text is built in Lines
 * with CR LF endings.
 */
#include "output/super_overlay.h"

#include <algorithm>
#include <utility>

#include <tbb/parallel_for.h>

#include "output/kml_document.h"

namespace ortholay {

namespace {

// Shared by node and root documents; the gx namespace is declared because node documents place
// tiles with gx:LatLonQuad.
constexpr const char* kKml22Header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\r\n";

// Lines end in CR LF, as in the classic document. Built by appending: GCC 12
// warns falsely (-Wrestrict) about inlined copies of "<a>" + text + "</a>".
class Lines {
public:
    // The indent is a count of spaces.
    void add(int indent, const std::string& text) {
        text_.append(static_cast<std::size_t>(indent), ' ').append(text).append("\r\n");
    }
    // <tag>value</tag>, the value as it is.
    void element(int indent, const char* tag, const std::string& value) {
        // The value is inserted unescaped, so callers pass XmlText or XmlEscaped output for names
        // and hrefs; numbers and tile names go in raw.
        text_.append(static_cast<std::size_t>(indent), ' ')
            .append("<").append(tag).append(">")
            .append(value)
            .append("</").append(tag).append(">\r\n");
    }
    std::string& text() { return text_; }

private:
    std::string text_;
};

// Every coordinate goes through this one formatter, so a child's box is written with the same
// digits in its own document and in its parent's link.
std::string Number(long double value) {
    return FormatKmlNumber(value);
}

// The box is seeded from the first corner, so no sentinel values are needed. For a rotated quad
// with latitudes 24.1, 24.2, 24.3 and 24.15, north is 24.3 and south is 24.1.
void AddRegion(Lines& out, int indent, const GroundQuad& quad, const SuperOverlayLod& lod) {
    const GeoPoint corners[] = {quad.lowerLeft, quad.lowerRight, quad.upperRight, quad.upperLeft};
    long double north = corners[0].y, south = corners[0].y;
    long double east = corners[0].x, west = corners[0].x;
    for (const GeoPoint& p : corners) {
        north = std::max(north, p.y);
        south = std::min(south, p.y);
        east = std::max(east, p.x);
        west = std::min(west, p.x);
    }
    out.add(indent, "<Region>");
    out.add(indent + 2, "<LatLonAltBox>");
    out.element(indent + 4, "north", Number(north));
    out.element(indent + 4, "south", Number(south));
    out.element(indent + 4, "east", Number(east));
    out.element(indent + 4, "west", Number(west));
    out.add(indent + 2, "</LatLonAltBox>");
    out.add(indent + 2, "<Lod>");
    out.element(indent + 4, "minLodPixels", std::to_string(lod.minPixels));
    out.element(indent + 4, "maxLodPixels", std::to_string(lod.maxPixels));
    out.add(indent + 2, "</Lod>");
    out.add(indent, "</Region>");
}

// viewRefreshMode onRegion makes the viewer fetch the href only while the link's own Region is
// active.
void AddLink(Lines& out, int indent, const std::string& name, const std::string& href,
             const GroundQuad& quad, const SuperOverlayLod& lod) {
    out.add(indent, "<NetworkLink>");
    out.element(indent + 2, "name", XmlText(name));
    AddRegion(out, indent + 2, quad, lod);
    out.add(indent + 2, "<Link>");
    out.element(indent + 4, "href", XmlEscaped(href));
    out.add(indent + 4, "<viewRefreshMode>onRegion</viewRefreshMode>");
    out.add(indent + 2, "</Link>");
    out.add(indent, "</NetworkLink>");
}

// The corners go lower-left, lower-right, upper-right, upper-left, each written as
// "longitude,latitude" with no altitude and separated by single spaces.
std::string Coordinates(const GroundQuad& quad) {
    std::string text;
    for (const GeoPoint& p : {quad.lowerLeft, quad.lowerRight, quad.upperRight, quad.upperLeft}) {
        if (!text.empty()) {
            text += ' ';
        }
        text += Number(p.x) + "," + Number(p.y);
    }
    return text;
}

// The Icon href is relative to the node document, which lies in the same Z/X folder: row 5 gives
// "5.jpg" beside "5.kml".
std::string NodeTileName(std::int32_t row) {
    std::string name = std::to_string(row);
    name.append(".jpg");
    return name;
}

// Level 2, column 3, row 1 gives "2/3/1".
std::string NodeName(int level, std::int32_t column, std::int32_t row) {
    return std::to_string(level) + "/" + std::to_string(column) + "/" + std::to_string(row);
}

}  // namespace

SuperOverlayLod NodeRegionLod(const PyramidPlan& plan, int level) {
    // Level 0 uses 0 so the root tiles show at any distance; other levels use half a tile, 128 for
    // 256-pixel tiles; -1 means no upper limit.
    return {level == 0 ? 0 : plan.tileSize / 2, -1};
}

SuperOverlayLod NodeOverlayLod(const PyramidPlan& plan, int level) {
    const SuperOverlayLod region = NodeRegionLod(plan, level);
    // The product is taken in 64 bits: 256 × 8 gives 2048. A leaf gets -1 because nothing finer
    // replaces it.
    return {region.minPixels, level == plan.leafLevel() ? -1 : std::int64_t{plan.tileSize} * 8};
}

std::string NodeDocumentPath(int level, std::int32_t column, std::int32_t row) {
    return NodeName(level, column, row) + ".kml";
}

std::string NodeTilePath(int level, std::int32_t column, std::int32_t row) {
    return NodeName(level, column, row) + ".jpg";
}

SuperOverlayPhoto::SuperOverlayPhoto(std::string name, const PyramidPlan& plan,
                                     const WorldFile& world, WorldFileOrigin origin,
                                     const GroundTransform& transform)
    : name_(std::move(name)), plan_(plan), world_(world), origin_(origin), transform_(transform) {}

GroundQuad SuperOverlayPhoto::TileQuad(int level, std::int32_t column, std::int32_t row) const {
    const PixelRect area = PyramidTileArea(plan_, level, column, row);
    return ToWgs84(transform_, PixelRectGridQuad(world_, origin_, area.x0, area.y0, area.x1, area.y1));
}

GroundQuad SuperOverlayPhoto::KnownQuad(int level, std::int32_t column, std::int32_t row) const {
    // quads_ is only filled while WriteNodeDocuments runs; at other times the quad is recomputed,
    // and both paths give the same corners. The index order row * columns + column matches the
    // fill below.
    if (static_cast<std::size_t>(level) < quads_.size()) {
        const PyramidLevel& at = plan_.levels[static_cast<std::size_t>(level)];
        return quads_[static_cast<std::size_t>(level)]
                     [static_cast<std::size_t>(row) * static_cast<std::size_t>(at.columns) +
                      static_cast<std::size_t>(column)];
    }
    return TileQuad(level, column, row);
}

std::string SuperOverlayPhoto::NodeDocument(int level, std::int32_t column, std::int32_t row) const {
    const GroundQuad quad = KnownQuad(level, column, row);
    // Photo "P" at level 1, column 0, row 2 gives the title "P 1/0/2".
    const std::string title = name_ + " " + NodeName(level, column, row);
    Lines out;
    out.text() = kKml22Header;
    out.add(0, "<Document>");
    out.element(2, "name", XmlText(title));
    // The document's Region and the overlay's Region share one box but differ in Lod: the overlay
    // leaves at 8 tiles wide, while the node stays active.
    AddRegion(out, 2, quad, NodeRegionLod(plan_, level));
    out.add(2, "<GroundOverlay>");
    out.element(4, "name", XmlText(title));
    AddRegion(out, 4, quad, NodeOverlayLod(plan_, level));
    // drawOrder equals the level, so finer tiles draw over coarser ones.
    out.element(4, "drawOrder", std::to_string(level));
    out.add(4, "<Icon>");
    out.element(6, "href", NodeTileName(row));
    out.add(4, "</Icon>");
    out.add(4, "<gx:LatLonQuad>");
    out.element(6, "coordinates", Coordinates(quad));
    out.add(4, "</gx:LatLonQuad>");
    out.add(2, "</GroundOverlay>");
    // The children form the 2×2 block below this node, clipped at the next level's edge: row 3
    // with 7 rows below keeps only y = 6. The "../../" prefix climbs out of Z/X to the root of the
    // tree.
    if (level < plan_.leafLevel()) {
        const PyramidLevel& below = plan_.levels[static_cast<std::size_t>(level) + 1];
        for (std::int32_t y = 2 * row; y < std::min(2 * row + 2, below.rows); ++y) {
            for (std::int32_t x = 2 * column; x < std::min(2 * column + 2, below.columns); ++x) {
                AddLink(out, 2, NodeName(level + 1, x, y), "../../" + NodeDocumentPath(level + 1, x, y),
                        KnownQuad(level + 1, x, y), NodeRegionLod(plan_, level + 1));
            }
        }
    }
    out.add(0, "</Document>");
    out.add(0, "</kml>");
    return std::move(out.text());
}

void SuperOverlayPhoto::WriteNodeDocuments(PyramidFolder& folder) const {
    // The folder's WriteFile is called from several threads at once and in no set order.
    WriteNodeDocuments([&](const std::string& path, const std::string& text) {
        folder.WriteFile(path, text.data(), text.size());
    });
}

void SuperOverlayPhoto::WriteNodeDocuments(
    const std::function<void(const std::string& path, const std::string& text)>& write) const {
    // Each corner is converted once, though it is shared by up to four
    // nodes of its level and held by their documents and their parents';
    // nodes are independent, so both steps run on all threads of the
    // caller's arena. A corner depends only on its pixel-edge position, so
    // the quads are the ones TileQuad gives, bit for bit.
    quads_.assign(plan_.levels.size(), {});
    // leafLevel is inclusive, while quads_ was sized to every level of the plan.
    for (int z = 0; z <= plan_.leafLevel(); ++z) {
        const PyramidLevel& level = plan_.levels[static_cast<std::size_t>(z)];
        const std::size_t columns = static_cast<std::size_t>(level.columns);
        const std::size_t rows = static_cast<std::size_t>(level.rows);
        std::vector<std::int64_t> xs(columns + 1);
        std::vector<std::int64_t> ys(rows + 1);
        // Tile edges are read from row 0 only and reused for every row. Neighbouring tiles write
        // the same slot: xs[1] is set by tile 0's x1, then by tile 1's x0.
        for (std::int32_t x = 0; x < level.columns; ++x) {
            const PixelRect area = PyramidTileArea(plan_, z, x, 0);
            xs[static_cast<std::size_t>(x)] = area.x0;
            xs[static_cast<std::size_t>(x) + 1] = area.x1;
        }
        for (std::int32_t y = 0; y < level.rows; ++y) {
            const PixelRect area = PyramidTileArea(plan_, z, 0, y);
            ys[static_cast<std::size_t>(y)] = area.y0;
            ys[static_cast<std::size_t>(y) + 1] = area.y1;
        }
        // Corners are converted once per grid point: 3×2 tiles need 12 conversions instead of 24.
        std::vector<GeoPoint> corners((columns + 1) * (rows + 1));
        // Each task writes only its own row of corners, so the rows need no lock.
        tbb::parallel_for(std::size_t{0}, rows + 1, [&](std::size_t y) {
            for (std::size_t x = 0; x <= columns; ++x) {
                corners[y * (columns + 1) + x] =
                    transform_.ToWgs84(PixelEdgeToGrid(world_, origin_, xs[x], ys[y]));
            }
        });
        const auto corner = [&](std::size_t x, std::size_t y) { return corners[y * (columns + 1) + x]; };
        std::vector<GroundQuad> quads(columns * rows);
        for (std::size_t y = 0; y < rows; ++y) {
            for (std::size_t x = 0; x < columns; ++x) {
                // Pixel rows grow downward, so edge y+1 is the lower one, and lower-left is
                // corner(x, y+1).
                quads[y * columns + x] = {corner(x, y + 1), corner(x + 1, y + 1), corner(x + 1, y),
                                          corner(x, y)};
            }
        }
        quads_[static_cast<std::size_t>(z)] = std::move(quads);
    }
    // The cache is cleared on every exit, including a throw from write or the transform.
    try {
        for (int z = 0; z <= plan_.leafLevel(); ++z) {
            const PyramidLevel& level = plan_.levels[static_cast<std::size_t>(z)];
            // NodeDocument only reads quads_ and the plan here, so the rows of one level are
            // written in parallel; the levels are written in turn.
            tbb::parallel_for(std::int32_t{0}, level.rows, [&](std::int32_t y) {
                for (std::int32_t x = 0; x < level.columns; ++x) {
                    write(NodeDocumentPath(z, x, y), NodeDocument(z, x, y));
                }
            });
        }
    } catch (...) {
        quads_.clear();
        throw;
    }
    quads_.clear();
}

std::string SuperOverlayLinkElement(const SuperOverlayRootLink& link) {
    Lines out;
    // A default plan at level 0 gives Lod 0 / -1 whatever the tile size, matching a node's own
    // level-0 Region.
    AddLink(out, 2, link.name, link.href, link.quad, NodeRegionLod(PyramidPlan{}, 0));
    std::string text;
    // Carriage returns are dropped, leaving the LF line endings of the kml document that takes
    // this element.
    for (const char c : out.text()) {
        if (c != '\r') {
            text += c;
        }
    }
    return text;
}

std::string SuperOverlayRootDocument(const std::string& title,
                                     const std::vector<SuperOverlayRootLink>& links) {
    Lines out;
    out.text() = kKml22Header;
    out.add(0, "<Document>");
    out.element(2, "name", XmlText(title));
    for (const SuperOverlayRootLink& link : links) {
        // Each photograph gets a level-0 Region, so it is visible from any distance.
        AddLink(out, 2, link.name, link.href, link.quad, NodeRegionLod(PyramidPlan{}, 0));
    }
    out.add(0, "</Document>");
    out.add(0, "</kml>");
    return std::move(out.text());
}

}  // namespace ortholay
