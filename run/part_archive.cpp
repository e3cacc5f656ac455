#include "run/part_archive.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "run/part_document.h"
#include "common/error.h"
#include "common/file_io.h"
#include "output/kmz_writer.h"

namespace ortholay {

namespace {

constexpr std::size_t kCopyChunk = 1 << 18;
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr uLong kUtf8NameFlag = 1ul << 11;

struct UnzipCloser {
    void operator()(void* file) const { unzClose(file); }
};
using UnzipFile = std::unique_ptr<void, UnzipCloser>;

struct Part {
    std::string path;
    UnzipFile archive;
    std::string document;
};

// Where an image entry lies: its part, and its place in the archive.
struct ImageEntry {
    std::size_t part = 0;
    unz64_file_pos position{};
};

std::string EntryName(unzFile archive, unz_file_info64* info) {
    char name[4096];
    if (unzGetCurrentFileInfo64(archive, info, name, sizeof name, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        return {};
    }
    return std::string(name, std::min<std::size_t>(info->size_filename, sizeof name - 1));
}

// The text of the XML between <href> and </href>, its five escapes undone:
// the entry name the kmz writer gave the image.
std::string Unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        static const std::pair<std::string_view, char> kEscapes[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [escape, c] : kEscapes) {
            if (text.substr(i, escape.size()) == escape) {
                out.push_back(c);
                i += escape.size() - 1;
                known = true;
                break;
            }
        }
        if (!known) {
            out.push_back('&');
        }
    }
    return out;
}

// Collects the image hrefs of the merged document as it is written, line by
// line (the kml writer puts every href on its overlay's Icon line), and
// passes the text on to the archive's doc.kml entry.
class DocumentEntrySink final : public TextSink {
public:
    explicit DocumentEntrySink(zipFile zip) : zip_(zip) {}

    void Write(std::string_view text) override {
        while (!text.empty()) {
            const std::size_t chunk = std::min<std::size_t>(text.size(), 1u << 30);
            if (zipWriteInFileInZip(zip_, text.data(), static_cast<unsigned>(chunk)) != ZIP_OK) {
                throw StreamWriteError();
            }
            Scan(text.substr(0, chunk));
            text.remove_prefix(chunk);
        }
    }

    void Finish() { Line(line_); }

    const std::vector<std::string>& images() const { return images_; }

private:
    void Scan(std::string_view text) {
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos;
             start = end + 1) {
            if (line_.empty()) {
                Line(text.substr(start, end - start));
            } else {
                line_.append(text.substr(start, end - start));
                Line(line_);
                line_.clear();
            }
        }
        line_.append(text.substr(start));
    }

    void Line(std::string_view line) {
        constexpr std::string_view kOpen = "<Icon><href>";
        constexpr std::string_view kClose = "</href></Icon>";
        const std::size_t open = line.find(kOpen);
        if (open == std::string_view::npos) {
            return;
        }
        const std::size_t from = open + kOpen.size();
        const std::size_t close = line.find(kClose, from);
        if (close == std::string_view::npos) {
            return;
        }
        std::string name = Unescaped(line.substr(from, close - from));
        // An image named twice (a world file listed twice) is one entry.
        if (seen_.insert(name).second) {
            images_.push_back(std::move(name));
        }
    }

    zipFile zip_;
    std::string line_;
    std::vector<std::string> images_;
    std::unordered_set<std::string> seen_;
};

void ReadCurrentEntry(unzFile archive, std::string& out) {
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        throw StreamWriteError();
    }
    char buffer[1 << 16];
    int n;
    while ((n = unzReadCurrentFile(archive, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    const int closed = unzCloseCurrentFile(archive);
    if (n < 0 || closed != UNZ_OK) {
        throw StreamWriteError();
    }
}

// Copies the current entry of `archive` into `zip` as it is stored: its
// compressed bytes, method, CRC and sizes unchanged.
void CopyRawEntry(unzFile archive, const std::string& name, const unz_file_info64& info,
                  zipFile zip, const zip_fileinfo& zipInfo, std::vector<char>& buffer) {
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) {
        throw StreamWriteError();
    }
    const int zip64 = info.uncompressed_size >= kZip32Limit ? 1 : 0;
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &zipInfo, nullptr, 0, nullptr, 0, nullptr,
                                method, level, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0, 0, info.flag & kUtf8NameFlag, zip64) != ZIP_OK) {
        unzCloseCurrentFile(archive);
        throw StreamWriteError();
    }
    int n;
    while ((n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()))) >
           0) {
        if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            n = -1;
            break;
        }
    }
    unzCloseCurrentFile(archive);
    if (n < 0 || zipCloseFileInZipRaw64(zip, info.uncompressed_size, info.crc) != ZIP_OK) {
        throw StreamWriteError();
    }
}

}  // namespace

bool LooksLikeZipArchive(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    unsigned char head[4] = {};
    const bool zip = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "PK\3\4", 4) == 0;
    std::fclose(file);
    return zip;
}

void MergeKmzParts(const std::vector<std::string>& paths, const std::string& output) {
    std::vector<Part> parts;
    std::unordered_map<std::string, ImageEntry> images;
    for (const std::string& path : paths) {
        Part part;
        part.path = path;
        part.archive.reset(unzOpen64(path.c_str()));
        unzFile archive = part.archive.get();
        unz_file_info64 info{};
        if (archive == nullptr || unzGoToFirstFile(archive) != UNZ_OK ||
            EntryName(archive, &info) != kKmzDocumentEntry) {
            throw PartDocumentError(path);
        }
        try {
            ReadCurrentEntry(archive, part.document);
        } catch (const StreamWriteError&) {
            throw PartDocumentError(path);
        }
        for (int at = unzGoToNextFile(archive); at == UNZ_OK; at = unzGoToNextFile(archive)) {
            ImageEntry entry;
            entry.part = parts.size();
            if (unzGetFilePos64(archive, &entry.position) != UNZ_OK) {
                throw PartDocumentError(path);
            }
            images.emplace(EntryName(archive, &info), entry);
        }
        parts.push_back(std::move(part));
    }
    std::vector<PartText> texts;
    for (const Part& part : parts) {
        texts.push_back({part.path, part.document});
    }

    StagedFile staged = StageNamedFile(output);
    zipFile zip = zipOpen64(staged.stagingName().c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        throw FileCreateError(output);
    }
    try {
        const zip_fileinfo info = KmzEntryInfo();
        // doc.kml as the kmz writer adds it: deflated at the default level.
        if (zipOpenNewFileInZip4_64(zip, kKmzDocumentEntry, &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0,
                                    0) != ZIP_OK) {
            throw StreamWriteError();
        }
        DocumentEntrySink document(zip);
        MergePartTexts(texts, document);
        document.Finish();
        if (zipCloseFileInZip(zip) != ZIP_OK) {
            throw StreamWriteError();
        }
        std::vector<char> buffer(kCopyChunk);
        for (const std::string& name : document.images()) {
            const auto found = images.find(name);
            if (found == images.end()) {
                throw PartDocumentError(paths.front());
            }
            Part& part = parts[found->second.part];
            unzFile archive = part.archive.get();
            unz_file_info64 entryInfo{};
            if (unzGoToFilePos64(archive, &found->second.position) != UNZ_OK ||
                EntryName(archive, &entryInfo) != name) {
                throw PartDocumentError(part.path);
            }
            zip_fileinfo copied{};
            copied.tmz_date.tm_sec = entryInfo.tmu_date.tm_sec;
            copied.tmz_date.tm_min = entryInfo.tmu_date.tm_min;
            copied.tmz_date.tm_hour = entryInfo.tmu_date.tm_hour;
            copied.tmz_date.tm_mday = entryInfo.tmu_date.tm_mday;
            copied.tmz_date.tm_mon = entryInfo.tmu_date.tm_mon;
            copied.tmz_date.tm_year = entryInfo.tmu_date.tm_year;
            try {
                CopyRawEntry(archive, name, entryInfo, zip, copied, buffer);
            } catch (const StreamWriteError&) {
                throw PartDocumentError(part.path);
            }
        }
    } catch (...) {
        zipClose(zip, nullptr);
        throw;
    }
    if (zipClose(zip, nullptr) != ZIP_OK) {
        throw StreamWriteError();
    }
    try {
        CommitStagedFile(staged);
    } catch (const FileCreateError&) {
        throw FileCreateError(output);
    }
}

}  // namespace ortholay
