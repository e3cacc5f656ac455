// The classic document: KML 2.0, one LatLonBox per overlay from the
// south-west and north-east corners, exactly as KmlLines writes it.
#pragma once

#include <string>

#include "output/document_writer.h"

namespace ortholay {

// The text EndDocument writes, the last of every classic document.
inline constexpr std::string_view kClassicDocumentEnd = "</Folder>\r\n</kml>\r\n";

class ClassicWriter final : public DocumentWriter {
public:
    // Photograph hrefs are `hrefPrefix` and the file name; tile hrefs are the
    // tiles' own paths. Every overlay is written with its classic box.
    ClassicWriter(TextSink& sink, std::string hrefPrefix);

    Placement placement() const override { return Placement::GridBox; }

    void BeginDocument(const std::string& title) override;
    void AddPhotoOverlay(const OverlayImage& photo) override;
    void BeginTileFolder(const std::string& baseName) override;
    void AddTileOverlay(const OverlayImage& tile) override;
    void EndTileFolder() override;
    void EndDocument() override;
    void AddMarkLine(std::string_view line) override;
    std::string WrittenDigest() const override { return sink_.digest().Hex(); }

private:
    DigestingSink sink_;
    std::string hrefPrefix_;
};

}  // namespace ortholay
