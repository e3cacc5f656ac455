#include "output/document_writer.h"

#include <stdexcept>

namespace ortholay {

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
