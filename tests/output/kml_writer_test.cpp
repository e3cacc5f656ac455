/*
 * Tests the KML text: FormatDegrees's nine-decimal fixed form, and a whole document written
 * through KmlWriter into a StringSink. Calls run BeginDocument, then overlays and tile folders
 * with each Begin matched by an End, then EndDocument; the sink's text is compared byte for byte.
 */
#include "output/kml_writer.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ortholay {
namespace {

TEST(FormatDegrees, NineDecimalsInFixedNotation) {
    struct Row {
        long double value;
        const char* text;
    };
    // 25.0427956125 plus 1e-12 rounds up to …613, and −1e-12 rounds to zero, printed without a
    // minus sign.
    const std::vector<Row> rows = {
        {121.5L, "121.500000000"},
        {25.04279561234567L, "25.042795612"},
        {25.0427956125L + 1e-12L, "25.042795613"},  // rounded to nearest
        {-70.25L, "-70.250000000"},
        {-1e-12L, "0.000000000"},  // no "-0"
        {0, "0.000000000"},
        {180, "180.000000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(FormatDegrees(row.value), row.text);
    }
}

// The href is a URI reference (the name's "<" and ">" percent-encoded, the
// URL's own "&" kept), then XML-escaped.
TEST(KmlWriter, WritesAKml22DocumentOfQuadsWithEscapedTexts) {
    StringSink sink;
    // The prefix ends in a query, so the encoded file name is appended after "x="; its "&" is kept
    // as a URL delimiter and appears as "&amp;" only after XML escaping.
    KmlWriter writer(sink, "https://maps.example.org/?set=1&x=");
    OverlayImage photo;
    photo.name = "a<1>";
    photo.baseName = "a<1>";
    photo.fileName = "a<1>.jpg";
    // Corners are longitude, latitude pairs, written in the order given.
    photo.ground = {{121, 25}, {121.5L, 25}, {121.5L, 25.5L}, {121, 25.5L}};
    writer.BeginDocument("Roads & Rivers");
    writer.AddPhotoOverlay(photo);
    writer.BeginTileFolder("b");
    writer.EndTileFolder();
    writer.EndDocument();
    EXPECT_EQ(sink.text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
              "<Document>\n"
              "  <name>Roads &amp; Rivers</name>\n"
              "  <GroundOverlay>\n"
              "    <name>a&lt;1&gt;</name>\n"
              "    <Icon><href>https://maps.example.org/?set=1&amp;x=a%3C1%3E.jpg</href></Icon>\n"
              "    <gx:LatLonQuad><coordinates>121.000000000,25.000000000 121.500000000,25.000000000 "
              "121.500000000,25.500000000 121.000000000,25.500000000</coordinates></gx:LatLonQuad>\n"
              "  </GroundOverlay>\n"
              "  <Folder>\n"
              "    <name>b</name>\n"
              "  </Folder>\n"
              "</Document>\n"
              "</kml>\n");
}

}  // namespace
}  // namespace ortholay
