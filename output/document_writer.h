// The document writers: one per output format, all driven by the run through
// the same few calls, in document order. A writer streams its text to a sink
// as the calls come, so no writer holds a whole document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "georef/geo_box.h"
#include "georef/ground_quad.h"

namespace ortholay {

// Where a writer's text goes, piece by piece.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void Write(std::string_view text) = 0;
};

// A digest of a text given piece by piece: XXH64 (seed 0) as 16 hexadecimal
// digits, fast enough to cost a merge of 80 MB of parts a few hundredths of
// a second. A part document's end mark carries the digest of all text
// before it, so that a merge tells a part's text is as its shard wrote it
// (no accidental change, such as one digit edited, goes unnoticed; it is no
// defence against a forger, who can write the digest too).
class TextDigest {
public:
    void Add(std::string_view text);
    std::string Hex() const;

private:
    std::uint64_t lanes_[4] = {0x9E3779B185EBCA87ull + 0xC2B2AE3D27D4EB4Full,
                               0xC2B2AE3D27D4EB4Full, 0, 0 - 0x9E3779B185EBCA87ull};
    std::uint64_t length_ = 0;
    unsigned char pending_[32] = {};
    std::size_t pendingSize_ = 0;
};

// Passes text on to a sink, keeping the digest of all of it.
class DigestingSink final : public TextSink {
public:
    explicit DigestingSink(TextSink& target) : target_(target) {}
    void Write(std::string_view text) override {
        digest_.Add(text);
        target_.Write(text);
    }
    const TextDigest& digest() const { return digest_; }

private:
    TextSink& target_;
    TextDigest digest_;
};

// Collects the text, for a caller that wants the document as one string
// (the window's text area).
class StringSink final : public TextSink {
public:
    void Write(std::string_view text) override { text_.append(text); }
    std::string& text() { return text_; }

private:
    std::string text_;
};

// One image of the document: a whole photograph or one of its tiles, with
// its place in both forms, so that each writer takes the one it writes.
struct OverlayImage {
    std::string name;      // "a01", or the tile's "a01_0_0"
    std::string baseName;  // the photograph's base name
    std::string fileName;  // the image's file name: "a01.jpg", "a01_0_0.jpg"
    // The folder of the image below the run's folder, as the entry's name
    // gives it: "" for "a01.jgw", "2003/" for "2003/a01.jgw". Hrefs of the
    // kml family and kmz entries are listFolder + fileName.
    std::string listFolder;
    std::string path;      // the image's file on disk: the photograph, or where its tile is written
    // The classic box as it is written (GridBox placement only): C and F as
    // the outer corner, in grid units, or in degrees with the convert option,
    // worked out by the run with the photograph's source grid.
    GeoBox classicBox;
    GroundQuad ground;     // four corners in WGS84 degrees (GroundQuad placement only)
    // The image is north-up in WGS84 (the north-up option): `ground` is its
    // box, which the kml family writes as a LatLonBox.
    bool northUp = false;
};

// A super-overlay's tree as a store holds it: the name of its folder there
// ("files/a01") and its manifest, "FILES:DIGEST" (the number of its files
// and the digest of their sorted lines "path below the tree, tab, size, tab,
// CRC-32"), which a shard's entry mark carries for the merge to check.
struct KeptTree {
    std::string name;
    std::string manifest;
};

// Takes the encoded bytes of images that travel inside the document (a kmz
// archive) instead of lying as files beside the photographs. `path` is the
// image's place below the run's folder (listFolder + fileName, or a file of
// a super-overlay's tree). Called from any thread; the bytes are copied
// before it returns.
class ImageStore {
public:
    virtual ~ImageStore() = default;
    virtual void Keep(const std::string& path, const std::uint8_t* data, std::size_t size) = 0;
    // A file of a super-overlay's tree (a tile or a node document), under
    // the tree's folder as "Z/X/Y.kml" or "Z/X/Y.jpg" (".png"). It has no
    // overlay of its own: the tree goes into the document's order where the
    // link to its root does (DocumentWriter::AddPyramidLink).
    virtual void KeepTreeFile(const std::string& path, const std::uint8_t* data,
                              std::size_t size) = 0;
    // The tree whose root document was kept as `rootPath` ("a01/0/0/0.kml"),
    // as it stands once every file of it has been kept.
    virtual KeptTree TreeOf(const std::string& rootPath) = 0;
};

// What a writer needs of an overlay's place.
enum class Placement {
    GridBox,     // the two-corner box, as the run worked it out
    GroundQuad,  // the four corners, each converted by the run's ground transform
};

class DocumentWriter {
public:
    virtual ~DocumentWriter() = default;

    virtual Placement placement() const = 0;
    // Non-null when the images belong inside the document: tiles are then
    // handed to the store instead of written beside the photographs, and so
    // are the bytes of whole photographs.
    virtual ImageStore* imageStore() { return nullptr; }

    // Calling order: BeginDocument once; per photograph either
    // AddPhotoOverlay, or BeginTileFolder, AddTileOverlay per tile in
    // row-major order, EndTileFolder; then EndDocument, which completes the
    // output (and may fail doing so).
    virtual void BeginDocument(const std::string& title) = 0;
    virtual void AddPhotoOverlay(const OverlayImage& photo) = 0;
    virtual void BeginTileFolder(const std::string& baseName) = 0;
    virtual void AddTileOverlay(const OverlayImage& tile) = 0;
    virtual void EndTileFolder() = 0;
    virtual void EndDocument() = 0;

    // A photograph published as a super-overlay (its pyramid of node
    // documents and tiles), in place of its overlay: a NetworkLink to its
    // level-0 node document. `root.fileName` is that document's path in the
    // tree ("a01/0/0/0.kml"), `root.ground` the corners of level 0. Only the
    // kml family has super-overlays; the others throw std::logic_error.
    virtual void AddPyramidLink(const OverlayImage& root);
    // A line of the caller's own between overlays, never inside one (the
    // XML comments that mark a shard's document), followed by the writer's
    // own line end. The text must be valid where the writer puts it.
    virtual void AddMarkLine(std::string_view line) = 0;
    // The run's entry whose overlays (and images) come next: its index in
    // the list and its world-file name, so that a failure of the writer's
    // own later on (a kmz's assembly) can name the entry it belongs to.
    virtual void EntryStarted(std::size_t /*index*/, const std::string& /*name*/) {}
    // The digest (TextDigest) of all the text the writer has written so far:
    // what a part's end mark carries. Only the writers of a text (the
    // classic and kml writers, and the kmz writer's document) have one; the
    // others throw std::logic_error.
    virtual std::string WrittenDigest() const;
};

// Holds the calls made for one photograph on a worker thread, to be passed
// on to the real writer later, in list order. It answers placement() and
// imageStore() as that writer does.
class RecordedOverlays final : public DocumentWriter {
public:
    explicit RecordedOverlays(DocumentWriter& target) : target_(&target) {}

    Placement placement() const override { return target_->placement(); }
    ImageStore* imageStore() override { return target_->imageStore(); }

    void BeginDocument(const std::string& title) override;
    void AddPhotoOverlay(const OverlayImage& photo) override;
    void BeginTileFolder(const std::string& baseName) override;
    void AddTileOverlay(const OverlayImage& tile) override;
    void EndTileFolder() override;
    void EndDocument() override;
    void AddPyramidLink(const OverlayImage& root) override;
    void AddMarkLine(std::string_view line) override;

    // Makes the recorded calls on the target, in order, and forgets them.
    void Replay();

    // The path of the root document each recorded AddPyramidLink links
    // (listFolder + fileName: "a01/0/0/0.kml"), in order.
    std::vector<std::string> PyramidRoots() const;

private:
    enum class Call {
        BeginDocument,
        Photo,
        BeginFolder,
        Tile,
        EndFolder,
        EndDocument,
        PyramidLink,
        Mark
    };
    struct Recorded {
        Call call;
        std::string text;  // title, base name or mark line
        OverlayImage image;
    };
    DocumentWriter* target_;
    std::vector<Recorded> calls_;
};

}  // namespace ortholay
