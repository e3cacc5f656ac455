// The documents of a super-overlay: one small KML 2.2 document per node of a
// photograph's pyramid (PHOTO/Z/X/Y.kml beside its tile PHOTO/Z/X/Y.jpg),
// and a root document that links every photograph's level 0.
//
// A node document holds
//   - a Region: a LatLonAltBox enclosing the node's four true corners (north
//     and south the largest and smallest latitude of the four, east and west
//     the largest and smallest longitude) with a Lod;
//   - a GroundOverlay with drawOrder = level, its Icon the tile (Y.jpg),
//     placed by gx:LatLonQuad: the tile area's corners lower-left,
//     lower-right, upper-right, upper-left, each converted on its own;
//   - a NetworkLink per child (viewRefreshMode onRegion, href ../../Z+1/X/Y.kml),
//     each with the child's Region, so that the viewer fetches a child only
//     once its area is large enough on screen.
//
// Levels of detail, in screen pixels (minLodPixels / maxLodPixels), for
// tiles of N pixels:
//   - A node's Region (the document's, and the same on the link to it):
//     N/2 / -1. A node comes in when its area covers N/2 pixels on screen,
//     its tile then drawn at no more than twice its own resolution; this is
//     the field's practice (128 for 256-pixel tiles). It stays active (-1)
//     at any closer range, since its links must keep its children loaded.
//     Level 0 comes in at 0 pixels: the whole set of photographs shows at
//     once, however far away, each as its one level-0 tile.
//   - The GroundOverlay of an inner node: N/2 / N x 8 (2048 for 256). Its
//     children come in at about N pixels for the node's area and are drawn
//     over it (higher drawOrder); the node's own tile stays until its area
//     is 8 tiles wide, well after the children have had time to load, so no
//     hole opens while they are fetched, and then leaves the screen rather
//     than being drawn, unseen, under its descendants.
//   - The GroundOverlay of a leaf: N/2 / -1, nothing finer comes after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "georef/ground_quad.h"
#include "georef/world_file.h"
#include "output/pyramid.h"

namespace ortholay {

struct SuperOverlayLod {
    std::int64_t minPixels = 0;
    std::int64_t maxPixels = -1;
};

// The Lod of the node's Region (and of the link to it), and of its overlay.
SuperOverlayLod NodeRegionLod(const PyramidPlan& plan, int level);
SuperOverlayLod NodeOverlayLod(const PyramidPlan& plan, int level);

// "Z/X/Y.kml" and "Z/X/Y.jpg", inside the photograph's tree.
std::string NodeDocumentPath(int level, std::int32_t column, std::int32_t row);
std::string NodeTilePath(int level, std::int32_t column, std::int32_t row);

// One photograph's pyramid on the ground: its plan, where its pixels lie
// (world file and which pixel point C and F name) and how grid points become
// WGS84 degrees. It keeps references to the plan, the world file and the
// transform, which must outlive it.
class SuperOverlayPhoto {
public:
    SuperOverlayPhoto(std::string name, const PyramidPlan& plan, const WorldFile& world,
                      WorldFileOrigin origin, const GroundTransform& transform);

    // The four corners of the node's area in WGS84 degrees.
    GroundQuad TileQuad(int level, std::int32_t column, std::int32_t row) const;

    // The node document of tile (level, column, row), as bytes.
    std::string NodeDocument(int level, std::int32_t column, std::int32_t row) const;

    // Every node document of the plan into the photograph's tree, Z/X/Y.kml.
    // Throws what the folder throws, or what the transform throws.
    void WriteNodeDocuments(PyramidFolder& folder) const;
    // The same, each document handed to `write` with its path in the tree,
    // on the threads of the caller's TBB arena, several at once and in no
    // set order. Not to be called twice at once on one object.
    void WriteNodeDocuments(
        const std::function<void(const std::string& path, const std::string& text)>& write) const;

    const std::string& name() const { return name_; }
    const PyramidPlan& plan() const { return plan_; }

private:
    // TileQuad, from the corners WriteNodeDocuments converted beforehand.
    GroundQuad KnownQuad(int level, std::int32_t column, std::int32_t row) const;

    std::string name_;
    const PyramidPlan& plan_;
    const WorldFile& world_;
    WorldFileOrigin origin_;
    const GroundTransform& transform_;
    mutable std::vector<std::vector<GroundQuad>> quads_;  // [level][row * columns + column]
};

// A photograph as the root document links it: its name, the href of its
// level-0 node document relative to the root document, as a URI reference
// (UTF-8, percent-encoded already: only the characters XML reserves are
// escaped when it is written), and the corners of its level 0
// (TileQuad(0, 0, 0)).
struct SuperOverlayRootLink {
    std::string name;
    std::string href;
    GroundQuad quad;
};

// The NetworkLink of one photograph in a root document, two spaces in, lines
// ending in LF as in the kml document that holds it.
std::string SuperOverlayLinkElement(const SuperOverlayRootLink& link);

// The root document: a Document named by the title with one NetworkLink per
// photograph, in the order given, each with its level-0 Region.
std::string SuperOverlayRootDocument(const std::string& title,
                                     const std::vector<SuperOverlayRootLink>& links);

}  // namespace ortholay
