/*
 * Builds a kmz archive in two stages. While the document is written, its KML text is buffered
 * through ScratchSink into one scratch file, and each image or tree file the image store keeps is
 * written into another at an offset reserved under keptMutex_. EndDocument then copies both into a
 * staged zip through minizip and commits it to the target. kept_ maps entry names to offset, size
 * and CRC, treeFiles_ groups a tree's files by folder, and order_ holds images and trees in the
 * order the document first names them.
 */
#include "output/kmz_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include <minizip/zip.h>
#include <zlib.h>

#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"
#include "output/href.h"

namespace ortholay {

namespace {

// The copy buffer is 256 KiB and the document buffer 64 KiB. An entry of 0xFFFFFFFF bytes or more
// needs Zip64, because that value in a 32-bit field marks Zip64.
constexpr std::size_t kCopyChunk = 1 << 18;
constexpr std::size_t kSinkBuffer = 1 << 16;
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

// Loops over short writes at an explicit offset; a result of zero or less throws StreamWriteError.
// KeepEntry calls it outside its lock, with ranges it has reserved.
void WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const long n = platform::WriteAt(fd, p, size, offset);
        if (n <= 0) {
            throw StreamWriteError();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Decides the UTF-8 name flag; the cast keeps bytes of 0x80 and above from reading as negative
// where char is signed.
bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One entry of `size` bytes copied from `fd` at `offset`: stored, or
// deflated when `deflate`.
void AddEntry(zipFile zip, const std::string& name, const zip_fileinfo& info, int fd,
              std::uint64_t offset, std::uint64_t size, bool deflate,
              std::vector<char>& buffer) {
    // Zip64 is chosen when the entry is opened, from its known size: 4294967295 bytes or more
    // gives Zip64.
    const int zip64 = size >= kZip32Limit ? 1 : 0;
    const uLong flags = IsAscii(name) ? 0 : kZipUtf8NameFlag;
    // Method 0 with level 0 stores the entry; -MAX_WBITS gives the raw deflate stream a zip entry
    // holds.
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                deflate ? Z_DEFLATED : 0, deflate ? Z_DEFAULT_COMPRESSION : 0,
                                0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                kKmzVersionMadeBy, flags, zip64) != ZIP_OK) {
        throw StreamWriteError();
    }
    while (size > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        // A short read simply continues the loop. A read of zero or less, or a failed write,
        // throws; the entry is closed first, and WriteArchive then closes the archive.
        const long n = platform::ReadAt(fd, buffer.data(), want, offset);
        if (n <= 0 ||
            zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            zipCloseFileInZip(zip);
            throw StreamWriteError();
        }
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        throw StreamWriteError();
    }
}

}  // namespace

// Every field not set stays zero, the hour, minutes and seconds included; tm_mon counts from 0, so
// 0 is January.
zip_fileinfo KmzEntryInfo() {
    zip_fileinfo info{};
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_year = 1980;
    // A regular file, rw-r--r--, in the Unix attributes' upper half.
    info.external_fa = 0100644ul << 16;
    return info;
}

namespace {

// A super-overlay's node document, deflated like the main document.
bool IsNodeDocument(const std::string& name) {
    // More than four characters, so a bare ".kml" does not count; "0/0/0.kml" does, "0/0/0.jpg"
    // does not.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".kml") == 0;
}

// A number of up to nine decimal digits (no tree has more levels, columns
// or rows), or -1.
long SegmentNumber(std::string_view text) {
    // Nine digits keep the value under 10^9, within a 32-bit long; empty text, as between two
    // slashes, gives -1.
    if (text.empty() || text.size() > 9) {
        return -1;
    }
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Where a tree's file sorts: level, column, row, document (0) or tile (1);
// nothing for a path of another shape.
struct TreeFileKey {
    long level = 0;
    long column = 0;
    long row = 0;
    int kind = 0;
};

// The path must be exactly "Z/X/Y.ext". A further slash falls into the last segment, so Y is no
// number and the result is nothing. Example: "2/1/3.jpg" gives {2, 1, 3, 1}. "2/1/3.tar.jpg" gives
// nothing, because its extension starts at the first dot.
std::optional<TreeFileKey> KeyOfTreeFile(std::string_view path) {
    const std::size_t first = path.find('/');
    const std::size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view last = path.substr(second + 1);
    const std::size_t dot = last.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    TreeFileKey key;
    key.level = SegmentNumber(path.substr(0, first));
    key.column = SegmentNumber(path.substr(first + 1, second - first - 1));
    key.row = SegmentNumber(last.substr(0, dot));
    const std::string_view extension = last.substr(dot);
    key.kind = extension == ".kml" ? 0 : 1;
    if (key.level < 0 || key.column < 0 || key.row < 0 ||
        (extension != ".kml" && extension != ".jpg" && extension != ".png")) {
        return std::nullopt;
    }
    return key;
}

}  // namespace

// Steps back over three slashes. Example: "a01/2/1/3.jpg" has slashes at 7, 5 and 3, giving
// "a01/". "2/1/3.jpg" runs out after two slashes and gives an empty result, as does a name whose
// third slash is its first character.
std::string_view TreeFolderOfEntry(std::string_view entry) {
    std::size_t end = entry.size();
    for (int segments = 0; segments < 3; ++segments) {
        const std::size_t slash = end == 0 ? std::string_view::npos : entry.rfind('/', end - 1);
        if (slash == std::string_view::npos || slash == 0) {
            return {};
        }
        end = slash;
    }
    return entry.substr(0, end + 1);
}

// Equal keys fall back to byte order, so the order is strict and weak and a sort never depends on
// arrival order. Examples of equal keys are "02/1/3.jpg" against "2/1/3.jpg", or a .jpg against a
// .png of one tile. A keyed path sorts before an unkeyed one.
bool TreeEntryBefore(std::string_view a, std::string_view b) {
    const std::optional<TreeFileKey> ka = KeyOfTreeFile(a);
    const std::optional<TreeFileKey> kb = KeyOfTreeFile(b);
    if (ka && kb) {
        const auto tie = [](const TreeFileKey& k) {
            return std::make_tuple(k.level, k.column, k.row, k.kind);
        };
        if (tie(*ka) != tie(*kb)) {
            return tie(*ka) < tie(*kb);
        }
        return a < b;
    }
    if (ka.has_value() != kb.has_value()) {
        return ka.has_value();
    }
    return a < b;
}

// Each file becomes "path\tsize\tcrc\n", the CRC as eight lowercase hex digits. The lines are
// sorted before hashing, so the same files in any order give the same manifest. With no files the
// result is "0:" followed by the digest of no lines.
std::string TreeFilesManifest(std::vector<TreeFileRecord> files) {
    std::vector<std::string> lines;
    lines.reserve(files.size());
    for (const TreeFileRecord& file : files) {
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(file.crc));
        lines.push_back(file.path + '\t' + std::to_string(file.size) + '\t' + crc + '\n');
    }
    std::sort(lines.begin(), lines.end());
    TextDigest digest;
    for (const std::string& line : lines) {
        digest.Add(line);
    }
    return std::to_string(lines.size()) + ":" + digest.Hex();
}

// Bytes gather in buffer_ and go to the file once 64 KiB or more are waiting. They are written at
// offset written_, which counts what has already reached the file.
void KmzWriter::ScratchSink::Write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kSinkBuffer) {
        Flush();
    }
}

// EndDocument calls this before copying the file, so that every byte size() counts is on disk.
void KmzWriter::ScratchSink::Flush() {
    WriteAllAt(fd_, buffer_.data(), buffer_.size(), written_);
    written_ += buffer_.size();
    buffer_.clear();
}

// Both kml prefixes are "files/" with UTF-8 names, so an href is "files/" plus its entry name.
// imagesFd_ opens in the body so that, if it fails, documentFd_ is closed here; no destructor runs
// when a constructor throws.
KmzWriter::KmzWriter(std::string archivePath)
    : archivePath_(std::move(archivePath)),
      documentFd_(OpenScratchFile(archivePath_)),
      documentSink_(documentFd_),
      kml_(documentSink_, kKmzImageFolder, kKmzImageFolder, true) {
    try {
        imagesFd_ = OpenScratchFile(archivePath_);
    } catch (...) {
        platform::Close(documentFd_);
        throw;
    }
}

KmzWriter::~KmzWriter() {
    platform::Close(documentFd_);
    platform::Close(imagesFd_);
}

void KmzWriter::Keep(const std::string& path, const std::uint8_t* data, std::size_t size) {
    KeepEntry(path, data, size, false);
}

void KmzWriter::KeepTreeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    KeepEntry(path, data, size, true);
}

// The path becomes its entry name first, so two paths with one entry name share one entry. The
// offset is reserved under the lock and the bytes are written outside it, so threads fill disjoint
// ranges. Keeping a name again reserves new space and kept_ points to it, while treeFiles_ lists
// the name only the first time.
void KmzWriter::KeepEntry(const std::string& path, const std::uint8_t* data, std::size_t size,
                          bool inTree) {
    const std::string entry = KmzEntryName(NameForHref(path));
    // A tree's manifest names its files' CRCs; a photograph's image needs
    // none until it is written.
    const std::uint32_t crc =
        inTree ? static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), data, size))
               : 0;
    std::uint64_t offset;
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        offset = imagesEnd_;
        imagesEnd_ += size;
        const bool first = kept_.find(entry) == kept_.end();
        kept_[entry] = {offset, size, crc};
        if (inTree && first) {
            treeFiles_[std::string(TreeFolderOfEntry(entry))].push_back(entry);
        }
    }
    WriteAllAt(imagesFd_, data, size, offset);
}

// Example: a root "a01/0/0/0.kml" gives folder "a01/", name "files/a01" and paths such as
// "0/0/0.kml". A root of fewer than four segments has no folder, so the tree has no files and the
// name "files/".
KeptTree KmzWriter::TreeOf(const std::string& rootPath) {
    const std::string root = KmzEntryName(NameForHref(rootPath));
    const std::string folder(TreeFolderOfEntry(root));
    std::vector<TreeFileRecord> files;
    std::lock_guard<std::mutex> lock(keptMutex_);
    const auto found = treeFiles_.find(folder);
    if (!folder.empty() && found != treeFiles_.end()) {
        for (const std::string& name : found->second) {
            // KeepEntry adds to kept_ and treeFiles_ under one lock, so at() finds every listed
            // name.
            const Kept& kept = kept_.at(name);
            files.push_back({name.substr(folder.size()), kept.size, kept.crc});
        }
    }
    KeptTree tree;
    tree.name = kKmzImageFolder + folder.substr(0, folder.empty() ? 0 : folder.size() - 1);
    tree.manifest = TreeFilesManifest(std::move(files));
    return tree;
}

OverlayImage KmzWriter::AddImage(const OverlayImage& image) {
    // Only the first mention fixes the image's place in order_, tagged with the entry set by the
    // latest EntryStarted.
    OverlayImage entry = image;
    entry.fileName = KmzEntryName(NameForHref(image.listFolder + image.fileName));
    entry.listFolder.clear();
    // An image named twice (a world file listed twice) is one entry.
    std::lock_guard<std::mutex> lock(keptMutex_);
    if (ordered_.insert(entry.fileName).second) {
        order_.push_back({entry.fileName, false, currentEntry_});
    }
    return entry;
}

void KmzWriter::EntryStarted(std::size_t index, const std::string& name) {
    std::lock_guard<std::mutex> lock(keptMutex_);
    currentEntry_ = FailedEntry{index, name};
}

void KmzWriter::BeginDocument(const std::string& title) {
    kml_.BeginDocument(title);
}

void KmzWriter::AddPhotoOverlay(const OverlayImage& photo) {
    kml_.AddPhotoOverlay(AddImage(photo));
}

void KmzWriter::BeginTileFolder(const std::string& baseName) {
    kml_.BeginTileFolder(baseName);
}

void KmzWriter::AddTileOverlay(const OverlayImage& tile) {
    kml_.AddTileOverlay(AddImage(tile));
}

void KmzWriter::EndTileFolder() {
    kml_.EndTileFolder();
}

void KmzWriter::AddPyramidLink(const OverlayImage& root) {
    OverlayImage link = root;
    link.fileName = KmzEntryName(NameForHref(root.listFolder + root.fileName));
    link.listFolder.clear();
    {
        // The tree goes where its link is; a folder ends in "/", so it never
        // takes an image's name.
        std::lock_guard<std::mutex> lock(keptMutex_);
        // Example: a root "a01/0/0/0.kml" records tree "a01/" once, however many links name it.
        const std::string folder(TreeFolderOfEntry(link.fileName));
        if (ordered_.insert(folder).second) {
            order_.push_back({folder, true, currentEntry_});
        }
    }
    kml_.AddPyramidLink(link);
}

void KmzWriter::AddMarkLine(std::string_view line) {
    kml_.AddMarkLine(line);
}

void KmzWriter::EndDocument() {
    // The document is flushed before staging, so documentSink_.size() matches the bytes in the
    // scratch file.
    kml_.EndDocument();
    documentSink_.Flush();
    StagedFile staged = StageNamedFile(archivePath_);
    WriteArchive(staged.stagingName());
    try {
        // A commit failure is reported against the target path, not the staging name.
        CommitStagedFile(staged);
    } catch (const FileCreateError&) {
        throw FileCreateError(archivePath_);
    }
}

void KmzWriter::WriteArchive(const std::string& stagedPath) {
    zipFile zip = zipOpen64(stagedPath.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        throw FileCreateError(archivePath_);
    }
    try {
        const zip_fileinfo info = KmzEntryInfo();
        std::vector<char> buffer(kCopyChunk);
        AddEntry(zip, kKmzDocumentEntry, info, documentFd_, 0, documentSink_.size(), true, buffer);
        // A name with nothing kept throws StreamWriteError; .kml node documents are deflated,
        // everything else is stored.
        const auto add = [&](const std::string& name) {
            const auto found = kept_.find(name);
            if (found == kept_.end()) {
                throw StreamWriteError();
            }
            AddEntry(zip, kKmzImageFolder + name, info, imagesFd_, found->second.offset,
                     found->second.size, IsNodeDocument(name), buffer);
        };
        for (const Ordered& item : order_) {
            try {
                if (!item.tree) {
                    add(item.name);
                    continue;
                }
                const auto found = treeFiles_.find(item.name);
                if (found == treeFiles_.end()) {
                    throw StreamWriteError();
                }
                std::vector<std::string>& files = found->second;
                const std::size_t folder = item.name.size();
                // Paths compare below the folder, so "a01/1/0/0.jpg" compares as "1/0/0.jpg".
                std::sort(files.begin(), files.end(),
                          [folder](const std::string& a, const std::string& b) {
                              return TreeEntryBefore(std::string_view(a).substr(folder),
                                                     std::string_view(b).substr(folder));
                          });
                for (const std::string& name : files) {
                    add(name);
                }
            } catch (Error& e) {
                // The image's photograph is the entry the failure belongs to.
                if (!e.entry() && item.entry) {
                    // An error that names no entry yet takes the one recorded for this image or
                    // tree; an error that already names one keeps it.
                    e.setEntry(item.entry->index, item.entry->name);
                }
                throw;
            }
        }
    } catch (...) {
        // On any failure the zip is closed before rethrowing, and the result of that close is not
        // checked.
        zipClose(zip, nullptr);
        throw;
    }
    // The final close writes the central directory; if it fails, StreamWriteError is thrown.
    if (zipClose(zip, nullptr) != ZIP_OK) {
        throw StreamWriteError();
    }
}

}  // namespace ortholay
