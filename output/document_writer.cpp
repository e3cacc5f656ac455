#include "output/document_writer.h"

#include <cstdio>
#include <limits>
#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace ortholay {

void TextDigest::Add(std::string_view text) {
    while (!text.empty()) {
        const std::size_t chunk = std::min<std::size_t>(text.size(), std::numeric_limits<uInt>::max());
        const auto* bytes = reinterpret_cast<const Bytef*>(text.data());
        crc_ = static_cast<std::uint32_t>(::crc32(crc_, bytes, static_cast<uInt>(chunk)));
        adler_ = static_cast<std::uint32_t>(::adler32(adler_, bytes, static_cast<uInt>(chunk)));
        text.remove_prefix(chunk);
    }
}

std::string TextDigest::Hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(crc_),
                  static_cast<unsigned>(adler_));
    return text;
}

std::string DocumentWriter::WrittenDigest() const {
    throw std::logic_error("this writer keeps no digest of its text");
}

void DocumentWriter::AddPyramidLink(const OverlayImage&) {
    throw std::logic_error("super-overlays need the kml or kmz format");
}

void RecordedOverlays::AddPyramidLink(const OverlayImage& root) {
    calls_.push_back({Call::PyramidLink, {}, root});
}

void RecordedOverlays::BeginDocument(const std::string& title) {
    calls_.push_back({Call::BeginDocument, title, {}});
}

void RecordedOverlays::AddPhotoOverlay(const OverlayImage& photo) {
    calls_.push_back({Call::Photo, {}, photo});
}

void RecordedOverlays::BeginTileFolder(const std::string& baseName) {
    calls_.push_back({Call::BeginFolder, baseName, {}});
}

void RecordedOverlays::AddTileOverlay(const OverlayImage& tile) {
    calls_.push_back({Call::Tile, {}, tile});
}

void RecordedOverlays::EndTileFolder() {
    calls_.push_back({Call::EndFolder, {}, {}});
}

void RecordedOverlays::EndDocument() {
    calls_.push_back({Call::EndDocument, {}, {}});
}

void RecordedOverlays::AddMarkLine(std::string_view line) {
    calls_.push_back({Call::Mark, std::string(line), {}});
}

void RecordedOverlays::Replay() {
    for (const Recorded& recorded : calls_) {
        switch (recorded.call) {
            case Call::BeginDocument: target_->BeginDocument(recorded.text); break;
            case Call::Photo: target_->AddPhotoOverlay(recorded.image); break;
            case Call::BeginFolder: target_->BeginTileFolder(recorded.text); break;
            case Call::Tile: target_->AddTileOverlay(recorded.image); break;
            case Call::EndFolder: target_->EndTileFolder(); break;
            case Call::EndDocument: target_->EndDocument(); break;
            case Call::PyramidLink: target_->AddPyramidLink(recorded.image); break;
            case Call::Mark: target_->AddMarkLine(recorded.text); break;
        }
    }
    calls_.clear();
}

}  // namespace ortholay
