#include "output/kmz_writer.h"

#include <algorithm>
#include <cerrno>

#include <minizip/zip.h>
#include <zlib.h>

#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"
#include "output/href.h"

namespace ortholay {

namespace {

constexpr std::size_t kCopyChunk = 1 << 18;
constexpr std::size_t kSinkBuffer = 1 << 16;
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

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

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One entry of `size` bytes copied from `fd` at `offset`: stored, or
// deflated when `deflate`.
void AddEntry(zipFile zip, const std::string& name, const zip_fileinfo& info, int fd,
              std::uint64_t offset, std::uint64_t size, bool deflate,
              std::vector<char>& buffer) {
    const int zip64 = size >= kZip32Limit ? 1 : 0;
    const uLong flags = IsAscii(name) ? 0 : kZipUtf8NameFlag;
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                deflate ? Z_DEFLATED : 0, deflate ? Z_DEFAULT_COMPRESSION : 0,
                                0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                kKmzVersionMadeBy, flags, zip64) != ZIP_OK) {
        throw StreamWriteError();
    }
    while (size > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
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
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".kml") == 0;
}

}  // namespace

void KmzWriter::ScratchSink::Write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kSinkBuffer) {
        Flush();
    }
}

void KmzWriter::ScratchSink::Flush() {
    WriteAllAt(fd_, buffer_.data(), buffer_.size(), written_);
    written_ += buffer_.size();
    buffer_.clear();
}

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

void KmzWriter::KeepEntry(const std::string& path, const std::uint8_t* data, std::size_t size,
                          bool inTree) {
    const std::string entry = KmzEntryName(NameForHref(path));
    std::uint64_t offset;
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        offset = imagesEnd_;
        imagesEnd_ += size;
        kept_[entry] = {offset, size};
        // A file of a super-overlay's tree has no overlay of its own to
        // place it in the document's order: it goes in as it arrives.
        if (inTree && ordered_.insert(entry).second) {
            imageOrder_.push_back(entry);
            imageEntries_.push_back(currentEntry_);
        }
    }
    WriteAllAt(imagesFd_, data, size, offset);
}

OverlayImage KmzWriter::AddImage(const OverlayImage& image) {
    OverlayImage entry = image;
    entry.fileName = KmzEntryName(NameForHref(image.listFolder + image.fileName));
    entry.listFolder.clear();
    // An image named twice (a world file listed twice) is one entry.
    std::lock_guard<std::mutex> lock(keptMutex_);
    if (ordered_.insert(entry.fileName).second) {
        imageOrder_.push_back(entry.fileName);
        imageEntries_.push_back(currentEntry_);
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
    kml_.AddPyramidLink(link);
}

void KmzWriter::AddMarkLine(std::string_view line) {
    kml_.AddMarkLine(line);
}

void KmzWriter::EndDocument() {
    kml_.EndDocument();
    documentSink_.Flush();
    StagedFile staged = StageNamedFile(archivePath_);
    WriteArchive(staged.stagingName());
    try {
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
        for (std::size_t i = 0; i < imageOrder_.size(); ++i) {
            const std::string& name = imageOrder_[i];
            try {
                const auto found = kept_.find(name);
                if (found == kept_.end()) {
                    throw StreamWriteError();
                }
                AddEntry(zip, kKmzImageFolder + name, info, imagesFd_, found->second.offset,
                         found->second.size, IsNodeDocument(name), buffer);
            } catch (Error& e) {
                // The image's photograph is the entry the failure belongs to.
                if (!e.entry() && imageEntries_[i]) {
                    e.setEntry(imageEntries_[i]->index, imageEntries_[i]->name);
                }
                throw;
            }
        }
    } catch (...) {
        zipClose(zip, nullptr);
        throw;
    }
    if (zipClose(zip, nullptr) != ZIP_OK) {
        throw StreamWriteError();
    }
}

}  // namespace ortholay
