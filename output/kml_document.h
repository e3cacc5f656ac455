// The KML 2.0 document, written line by line from fixed pieces and inserted
// values. Lines are 8-bit text without line ends; DocumentText joins them
// with CR LF after every line.
#pragma once

#include <string>
#include <vector>

#include "georef/geo_box.h"

namespace ortholay {

inline constexpr const char* kKmlNamespace = "http://earth.google.com/kml/2.0";

// General format with 15 significant digits and "." as the decimal
// separator: "0", "305000.125", "0.333333333333333", "1E-5", "1E15", "INF".
std::string FormatKmlNumber(long double value);

// An inserted text (title, name, href) as it stands between tags or in an
// attribute: UTF-8, the five characters XML reserves written as entities,
// bytes that are no valid XML character replaced by U+FFFD.
std::string XmlText(const std::string& text);

// A text that is UTF-8 of characters XML allows already (an encoded href)
// with the five characters XML reserves written as entities, and nothing
// else changed: no conversion from the system's text touches it.
std::string XmlEscaped(const std::string& text);


class KmlLines {
public:
    void BeginDocument(const std::string& title);
    void AddPhotoOverlay(const std::string& baseName, const std::string& href, const GeoBox& box);
    void BeginTileFolder(const std::string& baseName);
    void AddTileOverlay(const std::string& baseName, const std::string& tileName,
                        const std::string& tileHref, const GeoBox& box);
    void EndTileFolder();
    void EndDocument();

    // A line made elsewhere, written as it is: the XML comments that mark a
    // shard's document between photographs.
    void AddMarkLine(std::string line);

    // Appends lines made elsewhere (an overlay built ahead on another thread).
    void Append(KmlLines&& other);

    std::string DocumentText() const;
    const std::vector<std::string>& lines() const { return lines_; }

private:
    void AddOverlay(int indent, const std::string& name, const std::string& description,
                    const std::string& href, const std::string& boxId, const GeoBox& box);

    std::vector<std::string> lines_;
};

}  // namespace ortholay
