/*
 * Writes a KML document as text to a digesting sink, one Write per call. BeginDocument opens the
 * kml root and the Document with its name; overlays, tile folders, super-overlay links and mark
 * lines follow in call order; EndDocument writes kKmlDocumentEnd. Each GroundOverlay is placed by
 * a gx:LatLonQuad of four corners formatted by FormatDegrees. An href joins a prefix encoded once
 * at construction with the image's path.
 */
#include "output/kml_writer.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "output/href.h"
#include "output/kml_document.h"
#include "output/super_overlay.h"

namespace ortholay {

// Infinities and NaN alike print as "NaN" rather than in to_chars's own spellings.
std::string FormatDegrees(long double degrees) {
    if (!std::isfinite(degrees)) {
        return "NaN";
    }
    char buffer[64];
    // to_chars ignores the locale; for example 12.5 becomes "12.500000000".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, degrees, std::chars_format::fixed, 9);
    std::string text(buffer, result.ptr);
    // Rounded to nine decimals a tiny negative value prints as "-0.000000000".
    if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') {
        text.erase(0, 1);
    }
    return text;
}

namespace {

// x, then y: the order of a KML coordinate tuple, longitude first.
std::string Point(const GeoPoint& point) {
    return FormatDegrees(point.x) + "," + FormatDegrees(point.y);
}


}  // namespace

// Both prefixes are converted and encoded here once; Href converts only the path, under the same
// utf8Names choice.
KmlWriter::KmlWriter(TextSink& sink, const std::string& hrefPrefix, const std::string& treePrefix,
                     bool utf8Names)
    : sink_(sink),
      utf8Names_(utf8Names),
      hrefPrefix_(EncodedHrefPrefix(utf8Names ? hrefPrefix : NameForHref(hrefPrefix))),
      treePrefix_(EncodedHrefPrefix(utf8Names ? treePrefix : NameForHref(treePrefix))) {}

std::string KmlWriter::Href(const std::string& prefix, const std::string& path) const {
    return ImageHref(prefix, utf8Names_ ? path : NameForHref(path));
}

void KmlWriter::BeginDocument(const std::string& title) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text.append("<kml xmlns=\"").append(kKml22Namespace).append("\" xmlns:gx=\"");
    text.append(kKmlGxNamespace).append("\">\n");
    text.append("<Document>\n");
    text.append("  <name>").append(XmlText(title)).append("</name>\n");
    sink_.Write(text);
}

void KmlWriter::AddOverlay(int indent, const OverlayImage& image) {
    // Indent 2 puts a photograph's overlay directly in the Document; 4 puts a tile inside the
    // Folder that BeginTileFolder opened.
    const std::string outer(static_cast<std::size_t>(indent), ' ');
    const std::string inner = outer + "  ";
    const GroundQuad& q = image.ground;
    std::string text = outer + "<GroundOverlay>\n";
    text.append(inner).append("<name>").append(XmlText(image.name)).append("</name>\n");
    text.append(inner).append("<Icon><href>");
    // The whole href, prefix and path, is XML-escaped after it is built.
    text.append(XmlEscaped(Href(hrefPrefix_, image.listFolder + image.fileName)));
    text.append("</href></Icon>\n");
    text.append(inner).append("<gx:LatLonQuad><coordinates>");
    // The corners run counter-clockwise from the lower left, the order gx:LatLonQuad takes.
    text.append(Point(q.lowerLeft)).append(" ").append(Point(q.lowerRight)).append(" ");
    text.append(Point(q.upperRight)).append(" ").append(Point(q.upperLeft));
    text.append("</coordinates></gx:LatLonQuad>\n");
    text.append(outer).append("</GroundOverlay>\n");
    sink_.Write(text);
}

void KmlWriter::AddPhotoOverlay(const OverlayImage& photo) {
    AddOverlay(2, photo);
}

void KmlWriter::BeginTileFolder(const std::string& baseName) {
    // The Folder stays open for AddTileOverlay until EndTileFolder closes it.
    sink_.Write("  <Folder>\n    <name>" + XmlText(baseName) + "</name>\n");
}

void KmlWriter::AddTileOverlay(const OverlayImage& tile) {
    AddOverlay(4, tile);
}

void KmlWriter::EndTileFolder() {
    sink_.Write("  </Folder>\n");
}

void KmlWriter::AddPyramidLink(const OverlayImage& root) {
    sink_.Write(SuperOverlayLinkElement(
        {root.name, Href(treePrefix_, root.listFolder + root.fileName), root.ground}));
}

void KmlWriter::EndDocument() {
    sink_.Write(kKmlDocumentEnd);
}

// The line goes out as given, without XML escaping, with LF added.
void KmlWriter::AddMarkLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    sink_.Write(text);
}

}  // namespace ortholay
