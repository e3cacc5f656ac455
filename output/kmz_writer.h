// The kmz format: the kml document and its images in one zip archive.
//
// doc.kml comes first (readers take the archive's first .kml as the
// document), the images follow under files/, in document order: the
// photographs as their original bytes, or the tiles as encoded. JPEG entries
// are stored, since deflating JPEG data gains nothing; the document is
// deflated. A super-overlay's tree (files/PHOTO/Z/X/Y.kml and .jpg, kept
// through the image store under "PHOTO/Z/X/Y...") takes the place of the
// link to its root in that order, its files sorted by TreeEntryBefore, node
// documents deflated, tiles stored: the tiles are made on all threads and
// arrive in any order, and an archive must depend on its content alone (a
// sharded run's merge lays the trees out the same way). A tree whose link
// never came (its photograph failed and was left out) is left out with it.
// Entries are named
// by KmzEntryName (output/href.h): portable, one per image, and each the
// very text of the href that links it. Names outside ASCII carry the zip's
// UTF-8 flag, and every entry is marked as made on Unix with mode 644, which
// Info-ZIP's unzip needs before it honours that flag; entries and archives
// past 4 GB get Zip64 records.
//
// The document must come first, but it is only complete after the last
// photograph, while images arrive from the first. So the document streams
// into a nameless scratch file and the images into another, each written
// once as it arrives, and EndDocument assembles the archive from the two
// (through minizip, which writes entries as it goes) under a temporary name
// in the target folder, renamed over the target when complete. Memory holds
// copy buffers only, never an image set or the document.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <minizip/zip.h>

#include "common/error.h"
#include "output/document_writer.h"
#include "output/kml_writer.h"

namespace ortholay {

inline constexpr const char* kKmzDocumentEntry = "doc.kml";
inline constexpr const char* kKmzImageFolder = "files/";

// The time and attributes of every entry. The time is the zip format's
// first day, 1980-01-01 00:00, whatever the day of the run: an archive
// depends on its content alone, so that a run made again, or the merge of a
// sharded run, gives the same bytes.
zip_fileinfo KmzEntryInfo();

// "Version made by" of every entry: Unix (3), zip format version 3.0.
inline constexpr uLong kKmzVersionMadeBy = (3u << 8) | 30u;

// General-purpose flag bit 11: the entry's name is UTF-8.
inline constexpr uLong kZipUtf8NameFlag = 1ul << 11;

// The folder of the super-overlay tree an entry "FOLDER/Z/X/Y.ext" belongs
// to, "FOLDER/" (its name without the last three segments); empty for a
// name of fewer than four segments.
std::string_view TreeFolderOfEntry(std::string_view entry);

// The order of the files of one tree in an archive, given their paths below
// the tree's folder ("Z/X/Y.kml", "Z/X/Y.jpg"): by level Z, column X and
// row Y as numbers, a node's document before its tile; a path of any other
// shape after those, in byte order. Top down, so that a reader streaming
// the archive meets a node before its children.
bool TreeEntryBefore(std::string_view a, std::string_view b);

// One file of a tree as a manifest counts it.
struct TreeFileRecord {
    std::string path;  // below the tree's folder
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The manifest of a tree's files, "FILES:DIGEST" (KeptTree::manifest).
std::string TreeFilesManifest(std::vector<TreeFileRecord> files);

class KmzWriter final : public DocumentWriter, private ImageStore {
public:
    // Opens the scratch files in the folder of `archivePath`; throws
    // FileCreateError(archivePath) when that is impossible.
    explicit KmzWriter(std::string archivePath);
    ~KmzWriter() override;
    KmzWriter(const KmzWriter&) = delete;
    KmzWriter& operator=(const KmzWriter&) = delete;

    Placement placement() const override { return Placement::GroundQuad; }
    ImageStore* imageStore() override { return this; }

    void BeginDocument(const std::string& title) override;
    void AddPhotoOverlay(const OverlayImage& photo) override;
    void BeginTileFolder(const std::string& baseName) override;
    void AddTileOverlay(const OverlayImage& tile) override;
    void EndTileFolder() override;
    void AddPyramidLink(const OverlayImage& root) override;
    // Ends the document and writes the archive: FileCreateError(archivePath)
    // when it cannot be created or put in place, StreamWriteError when a
    // write fails. Nothing is left at the target's name on failure.
    void EndDocument() override;
    void AddMarkLine(std::string_view line) override;
    void EntryStarted(std::size_t index, const std::string& name) override;
    std::string WrittenDigest() const override { return kml_.WrittenDigest(); }
    KeptTree TreeOf(const std::string& rootPath) override;

private:
    // Buffered writes to the document's scratch file.
    class ScratchSink final : public TextSink {
    public:
        explicit ScratchSink(int fd) : fd_(fd) {}
        void Write(std::string_view text) override;
        void Flush();
        std::uint64_t size() const { return written_ + buffer_.size(); }

    private:
        int fd_;
        std::string buffer_;
        std::uint64_t written_ = 0;
    };

    struct Kept {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;  // of a tree's file, for its manifest
    };

    // An image, or a whole tree (by its folder, "a01/"), in document order,
    // with the run's entry it belongs to, to name it when its archive entry
    // cannot be written.
    struct Ordered {
        std::string name;
        bool tree = false;
        std::optional<FailedEntry> entry;
    };

    void Keep(const std::string& path, const std::uint8_t* data, std::size_t size) override;
    void KeepTreeFile(const std::string& path, const std::uint8_t* data, std::size_t size) override;
    void KeepEntry(const std::string& path, const std::uint8_t* data, std::size_t size, bool inTree);
    // The image as the archive holds it: named by its entry below files/.
    OverlayImage AddImage(const OverlayImage& image);
    void WriteArchive(const std::string& stagedPath);

    std::string archivePath_;
    int documentFd_ = -1;
    int imagesFd_ = -1;
    ScratchSink documentSink_;
    KmlWriter kml_;

    std::mutex keptMutex_;
    std::uint64_t imagesEnd_ = 0;
    std::unordered_map<std::string, Kept> kept_;  // by entry name
    // The entry names of each tree's files, by the tree's folder.
    std::unordered_map<std::string, std::vector<std::string>> treeFiles_;
    std::vector<Ordered> order_;  // each image and tree once
    std::optional<FailedEntry> currentEntry_;
    std::unordered_set<std::string> ordered_;  // the names in order_
};

}  // namespace ortholay
