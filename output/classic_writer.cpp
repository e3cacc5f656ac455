/*
 * Writes the classic document by rendering each writer call through a fresh KmlLines and passing
 * its text straight to the digesting sink. Text therefore leaves call by call, and WrittenDigest
 * covers everything written so far.
 */
#include "output/classic_writer.h"

#include <utility>

#include "output/kml_document.h"

namespace ortholay {

namespace {

// The lines of one call, made by KmlLines itself, so the classic text cannot
// drift from it, and handed on at once.
template <typename Make>
void Emit(TextSink& sink, Make make) {
    KmlLines lines;
    make(lines);
    sink.Write(lines.DocumentText());
}

}  // namespace

ClassicWriter::ClassicWriter(TextSink& sink, std::string hrefPrefix)
    : sink_(sink), hrefPrefix_(std::move(hrefPrefix)) {}

void ClassicWriter::BeginDocument(const std::string& title) {
    // Each call's text is written before the call returns, so a later failure leaves the earlier
    // parts already in the sink.
    Emit(sink_, [&](KmlLines& lines) { lines.BeginDocument(title); });
}

void ClassicWriter::AddPhotoOverlay(const OverlayImage& photo) {
    Emit(sink_, [&](KmlLines& lines) {
        // Photograph hrefs join the prefix and the file name; tiles below use their own path with
        // no prefix.
        lines.AddPhotoOverlay(photo.baseName, hrefPrefix_ + photo.fileName, photo.classicBox);
    });
}

void ClassicWriter::BeginTileFolder(const std::string& baseName) {
    Emit(sink_, [&](KmlLines& lines) { lines.BeginTileFolder(baseName); });
}

void ClassicWriter::AddTileOverlay(const OverlayImage& tile) {
    Emit(sink_, [&](KmlLines& lines) {
        lines.AddTileOverlay(tile.baseName, tile.name, tile.path, tile.classicBox);
    });
}

void ClassicWriter::EndTileFolder() {
    Emit(sink_, [](KmlLines& lines) { lines.EndTileFolder(); });
}

void ClassicWriter::EndDocument() {
    Emit(sink_, [](KmlLines& lines) { lines.EndDocument(); });
}

void ClassicWriter::AddMarkLine(std::string_view line) {
    Emit(sink_, [&](KmlLines& lines) { lines.AddMarkLine(std::string(line)); });
}

}  // namespace ortholay
