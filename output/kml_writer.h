// The kml document: KML 2.2 with Google's gx extension. Every overlay is
// placed by its four corners (gx:LatLonQuad), each converted on its own, so
// that a photograph lies where it lies on the ground whatever the grid's
// convergence, and neighbouring tiles meet edge to edge.
#pragma once

#include <string>
#include <string_view>

#include "output/document_writer.h"

namespace ortholay {

inline constexpr const char* kKml22Namespace = "http://www.opengis.net/kml/2.2";
inline constexpr const char* kKmlGxNamespace = "http://www.google.com/kml/ext/2.2";

// A coordinate in degrees as the kml document writes it: fixed notation with
// nine decimals (a ten-thousandth of a metre on the ground), "." whatever the
// locale. Equal values give equal text, so shared tile corners read alike.
std::string FormatDegrees(long double degrees);

// The text EndDocument writes, the last of every kml document.
inline constexpr std::string_view kKmlDocumentEnd = "</Document>\n</kml>\n";

class KmlWriter final : public DocumentWriter {
public:
    // Every href, of photographs and tiles alike, is `hrefPrefix` followed by
    // the image's place below the run's folder (listFolder + fileName); a
    // super-overlay's link is `treePrefix` followed by its path in the trees'
    // folder. Hrefs are URI references (output/href.h): a URL prefix keeps
    // its escapes, a path prefix and the names are percent-encoded where an
    // IRI cannot carry a byte as it stands. Names and prefixes are system
    // text, or UTF-8 already with `utf8Names` (a kmz archive's entries).
    // Lines end in LF.
    KmlWriter(TextSink& sink, const std::string& hrefPrefix, const std::string& treePrefix = {},
              bool utf8Names = false);

    Placement placement() const override { return Placement::GroundQuad; }

    void BeginDocument(const std::string& title) override;
    void AddPhotoOverlay(const OverlayImage& photo) override;
    void BeginTileFolder(const std::string& baseName) override;
    void AddTileOverlay(const OverlayImage& tile) override;
    void EndTileFolder() override;
    void EndDocument() override;
    void AddPyramidLink(const OverlayImage& root) override;
    void AddMarkLine(std::string_view line) override;
    std::string WrittenDigest() const override { return sink_.digest().Hex(); }

private:
    void AddOverlay(int indent, const OverlayImage& image);

    std::string Href(const std::string& prefix, const std::string& path) const;

    DigestingSink sink_;
    bool utf8Names_;
    std::string hrefPrefix_;  // encoded
    std::string treePrefix_;  // encoded
};

}  // namespace ortholay
