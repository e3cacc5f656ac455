#include "run/part_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"
#include "output/href.h"
#include "output/kmz_writer.h"
#include "run/part_document.h"

namespace ortholay {

namespace {

constexpr std::size_t kCopyChunk = 1 << 18;
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;
// Deflate gives a document of overlays a few times smaller, never a hundred
// times; an entry that claims more is refused before it is inflated, and one
// that inflates past its claim is refused as it does.
constexpr std::uint64_t kMostInflation = 64;
constexpr std::uint64_t kInflationAllowance = 1 << 20;

struct UnzipCloser {
    void operator()(void* file) const { unzClose(file); }
};
using UnzipFile = std::unique_ptr<void, UnzipCloser>;

// A part's doc.kml, inflated into a nameless scratch file in the output's
// folder and mapped: the pages are the file's own, so a large document is
// never held in the process's memory.
class InflatedDocument {
public:
    InflatedDocument() = default;
    ~InflatedDocument() {
        if (fd_ >= 0) {
            platform::Close(fd_);
        }
    }
    InflatedDocument(const InflatedDocument&) = delete;
    InflatedDocument& operator=(const InflatedDocument&) = delete;

    int fd_ = -1;
    platform::MappedFile mapping_;
    std::size_t size_ = 0;

    std::string_view text() const { return {mapping_.data(), size_}; }
};

struct ArchiveImage {
    unz64_file_pos position{};
    unz_file_info64 info{};
};

struct Part {
    std::string path;
    UnzipFile archive;
    std::unique_ptr<InflatedDocument> document;
    std::map<std::string, ArchiveImage> images;  // every entry after doc.kml, by name
};

std::string EntryName(unzFile archive, unz_file_info64* info) {
    char name[4096];
    if (unzGetCurrentFileInfo64(archive, info, name, sizeof name, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        return {};
    }
    return std::string(name, std::min<std::size_t>(info->size_filename, sizeof name - 1));
}

// The text of the XML between <href> and </href>, its five escapes undone.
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

// The entry names a document links, in order: the kml writer puts every
// href on a line of its own element (an overlay's Icon, a NetworkLink's
// Link), and a reader decodes it. Names and titles are escaped, so "<href>"
// is always an element.
template <typename Each>
void ForEachHref(std::string_view text, Each each) {
    constexpr std::string_view kOpen = "<href>";
    constexpr std::string_view kClose = "</href>";
    std::size_t at = 0;
    while ((at = text.find(kOpen, at)) != std::string_view::npos) {
        const std::size_t from = at + kOpen.size();
        const std::size_t close = text.find(kClose, from);
        const std::size_t lineEnd = text.find('\n', from);
        if (close == std::string_view::npos || close > lineEnd) {
            at = from;
            continue;
        }
        each(PercentDecoded(Unescaped(text.substr(from, close - from))));
        at = close + kClose.size();
    }
}

// An href of the entry `from` (a node document) resolved against its
// folder as a reader resolves it; nothing for an href that is absolute,
// has a scheme, or climbs above the archive's top.
std::optional<std::string> ResolvedEntry(const std::string& from, const std::string& href) {
    const std::size_t colon = href.find(':');
    if (href.empty() || href[0] == '/' || (colon != std::string::npos && colon < href.find('/'))) {
        return std::nullopt;
    }
    std::vector<std::string> segments;
    const std::size_t folderEnd = from.rfind('/');
    const std::string joined =
        (folderEnd == std::string::npos ? std::string() : from.substr(0, folderEnd + 1)) + href;
    for (std::size_t start = 0; start <= joined.size();) {
        const std::size_t slash = std::min(joined.find('/', start), joined.size());
        const std::string segment = joined.substr(start, slash - start);
        if (segment == "..") {
            if (segments.empty()) {
                return std::nullopt;
            }
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string resolved;
    for (const std::string& segment : segments) {
        resolved += (resolved.empty() ? "" : "/") + segment;
    }
    return resolved;
}

// Inflates the current entry (doc.kml) into a scratch file and maps it,
// checking it against its claimed size and its CRC.
std::unique_ptr<InflatedDocument> InflateDocument(unzFile archive, const unz_file_info64& info,
                                                  const std::string& part,
                                                  const std::string& output) {
    if (info.uncompressed_size > info.compressed_size * kMostInflation + kInflationAllowance) {
        throw PartDocumentError(part, std::string(kKmzDocumentEntry) + " would inflate to " +
                                          std::to_string(info.uncompressed_size) + " bytes from " +
                                          std::to_string(info.compressed_size));
    }
    auto document = std::make_unique<InflatedDocument>();
    // Scratch space belongs to the output: failing to write it is a write
    // failure there, not a fault of the part.
    document->fd_ = OpenScratchFile(output);
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        throw PartDocumentError(part, std::string(kKmzDocumentEntry) + " cannot be read");
    }
    std::vector<char> buffer(kCopyChunk);
    std::uint64_t written = 0;
    int n;
    while ((n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()))) >
           0) {
        written += static_cast<std::uint64_t>(n);
        if (written > info.uncompressed_size) {
            unzCloseCurrentFile(archive);
            throw PartDocumentError(part, std::string(kKmzDocumentEntry) +
                                              " inflates beyond its stated size");
        }
        if (!WriteAll(document->fd_, buffer.data(), static_cast<std::size_t>(n))) {
            unzCloseCurrentFile(archive);
            throw StreamWriteError();
        }
    }
    const int closed = unzCloseCurrentFile(archive);
    if (n < 0 || closed != UNZ_OK || written != info.uncompressed_size) {
        throw PartDocumentError(part, std::string(kKmzDocumentEntry) +
                                          (closed == UNZ_CRCERROR ? " does not match its CRC"
                                                                  : " cannot be read"));
    }
    document->size_ = static_cast<std::size_t>(written);
    if (document->size_ > 0) {
        if (!document->mapping_.Map(document->fd_, document->size_)) {
            throw OutOfMemoryError();
        }
    }
    return document;
}

// A node document of a super-overlay's tree, inflated into memory: it is
// small (a Region, an overlay and up to four links), so one that claims
// more than kMostNodeDocument is refused unread.
constexpr std::uint64_t kMostNodeDocument = 1 << 20;

std::string InflateNodeDocument(Part& part, const std::string& name, ArchiveImage& entry) {
    const auto damaged = [&](const char* why) {
        return PartDocumentError(part.path, "entry " + name + " " + why);
    };
    const unz_file_info64& info = entry.info;
    if (info.uncompressed_size > kMostNodeDocument ||
        (info.compression_method != 0 && info.compression_method != Z_DEFLATED)) {
        throw damaged("is no node document");
    }
    unzFile archive = part.archive.get();
    if (unzGoToFilePos64(archive, &entry.position) != UNZ_OK ||
        unzOpenCurrentFile(archive) != UNZ_OK) {
        throw damaged("cannot be read");
    }
    std::string text(static_cast<std::size_t>(info.uncompressed_size), '\0');
    std::size_t got = 0;
    int n = 0;
    char extra;
    while (got < text.size() &&
           (n = unzReadCurrentFile(archive, text.data() + got,
                                   static_cast<unsigned>(text.size() - got))) > 0) {
        got += static_cast<std::size_t>(n);
    }
    // Nothing may follow the stated size.
    const int beyond = n < 0 ? n : unzReadCurrentFile(archive, &extra, 1);
    const int closed = unzCloseCurrentFile(archive);
    if (closed == UNZ_CRCERROR) {
        throw damaged("does not match its CRC");
    }
    if (beyond != 0 || closed != UNZ_OK || got != text.size()) {
        throw damaged("does not inflate to what its record states");
    }
    return text;
}

// Checks the tree a block's mark names in its part: every entry its root
// links (`roots`, the block's hrefs into the tree) and, node document by
// node document, every entry they link lies in the tree and is there; every
// entry in the tree's folder is so linked; the entries' paths, sizes and
// CRCs give the mark's manifest. Adds the tree's entries to `linked`.
// Throws PartDocumentError naming the part, and the entry or the tree.
void CheckTree(Part& part, const PartTree& tree, const std::vector<std::string>& roots,
               std::set<std::string>& linked) {
    const std::string folder = tree.name + "/";
    std::vector<std::string> names;
    for (auto it = part.images.lower_bound(folder);
         it != part.images.end() && it->first.compare(0, folder.size(), folder) == 0; ++it) {
        // The tree of a photograph in a sub-folder of the listing named as
        // this photograph ("a01/x" beside "a01") lies below this folder but
        // is a tree of its own.
        if (TreeFolderOfEntry(it->first) == folder) {
            names.push_back(it->first);
        }
    }
    if (names.empty()) {
        throw PartDocumentError(part.path, "tree " + tree.name + " is missing");
    }
    std::set<std::string> reached(roots.begin(), roots.end());
    std::vector<std::string> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
        const std::string node = std::move(pending.back());
        pending.pop_back();
        if (node.size() < 4 || node.compare(node.size() - 4, 4, ".kml") != 0) {
            continue;
        }
        const std::string text = InflateNodeDocument(part, node, part.images.at(node));
        ForEachHref(text, [&](const std::string& href) {
            const std::optional<std::string> target = ResolvedEntry(node, href);
            if (!target || target->compare(0, folder.size(), folder) != 0) {
                throw PartDocumentError(part.path, "entry " + node + " links " + href +
                                                       " outside its tree");
            }
            if (part.images.count(*target) == 0) {
                throw PartDocumentError(part.path,
                                        "entry " + *target + ", which its tree links, is missing");
            }
            if (reached.insert(*target).second) {
                pending.push_back(*target);
            }
        });
    }
    std::vector<TreeFileRecord> files;
    for (const std::string& name : names) {
        if (reached.count(name) == 0) {
            throw PartDocumentError(part.path,
                                    "entry " + name + " is linked by no node of its tree");
        }
        const unz_file_info64& info = part.images.at(name).info;
        files.push_back({name.substr(folder.size()), info.uncompressed_size,
                         static_cast<std::uint32_t>(info.crc)});
        linked.insert(name);
    }
    if (TreeFilesManifest(std::move(files)) != tree.manifest) {
        throw PartDocumentError(part.path, "tree " + tree.name + " does not match its mark");
    }
}

Part OpenPart(const std::string& path, const std::string& output) {
    Part part;
    part.path = path;
    part.archive.reset(unzOpen64(path.c_str()));
    unzFile archive = part.archive.get();
    unz_file_info64 info{};
    if (archive == nullptr || unzGoToFirstFile(archive) != UNZ_OK ||
        EntryName(archive, &info) != kKmzDocumentEntry) {
        throw PartDocumentError(path);
    }
    part.document = InflateDocument(archive, info, path, output);
    int at;
    for (at = unzGoToNextFile(archive); at == UNZ_OK; at = unzGoToNextFile(archive)) {
        ArchiveImage image;
        const std::string name = EntryName(archive, &image.info);
        if (name.empty() || unzGetFilePos64(archive, &image.position) != UNZ_OK) {
            throw PartDocumentError(path);
        }
        if (!part.images.emplace(name, image).second) {
            throw PartDocumentError(path, "entry " + name + " is in the archive twice");
        }
    }
    if (at != UNZ_END_OF_LIST_OF_FILE) {
        throw PartDocumentError(path);
    }
    return part;
}

// Passes the merged document on to the archive's doc.kml entry.
class DocumentEntrySink final : public TextSink {
public:
    explicit DocumentEntrySink(zipFile zip) : zip_(zip) {}

    void Write(std::string_view text) override {
        while (!text.empty()) {
            const std::size_t chunk = std::min<std::size_t>(text.size(), 1u << 30);
            if (zipWriteInFileInZip(zip_, text.data(), static_cast<unsigned>(chunk)) != ZIP_OK) {
                throw StreamWriteError();
            }
            text.remove_prefix(chunk);
        }
    }

private:
    zipFile zip_;
};

// Checks the bytes of a stored or deflated entry as they are read raw: their
// CRC and size once inflated, against the archive's own record.
class EntryCheck {
public:
    EntryCheck(int method, const unz_file_info64& info) : method_(method), info_(info) {
        if (method_ == Z_DEFLATED && inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            throw OutOfMemoryError();
        }
    }
    ~EntryCheck() {
        if (method_ == Z_DEFLATED) {
            inflateEnd(&stream_);
        }
    }
    EntryCheck(const EntryCheck&) = delete;
    EntryCheck& operator=(const EntryCheck&) = delete;

    // False once the bytes cannot be those of the entry.
    bool Add(const char* raw, std::size_t size) {
        if (method_ != Z_DEFLATED) {
            Plain(raw, size);
            return size_ <= info_.uncompressed_size;
        }
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw));
        stream_.avail_in = static_cast<uInt>(size);
        while (stream_.avail_in > 0 && !ended_) {
            stream_.next_out = reinterpret_cast<Bytef*>(out_);
            stream_.avail_out = sizeof out_;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                return false;
            }
            Plain(out_, sizeof out_ - stream_.avail_out);
            if (size_ > info_.uncompressed_size) {
                return false;
            }
            ended_ = status == Z_STREAM_END;
        }
        return stream_.avail_in == 0;
    }

    bool Whole() const {
        return (method_ != Z_DEFLATED || ended_) && size_ == info_.uncompressed_size &&
               crc_ == info_.crc;
    }

private:
    void Plain(const char* data, std::size_t size) {
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        size_ += size;
    }

    int method_;
    const unz_file_info64& info_;
    z_stream stream_{};
    bool ended_ = false;
    uLong crc_ = 0;
    std::uint64_t size_ = 0;
    char out_[1 << 15];
};

// Copies the current entry of `archive` into `zip` as it is stored: its
// compressed bytes, method, CRC and sizes unchanged, each byte checked on the
// way (EntryCheck). A part's fault throws PartDocumentError naming the part
// and the entry; a failed write throws StreamWriteError.
void CopyCheckedEntry(unzFile archive, const std::string& part, const std::string& name,
                      const unz_file_info64& info, zipFile zip, std::vector<char>& buffer) {
    const auto damaged = [&](const char* why) {
        return PartDocumentError(part, "entry " + name + " " + why);
    };
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        throw damaged("has a compression method merge does not copy");
    }
    if (info.compressed_size > info.uncompressed_size * 2 + 1024 ||
        (info.compression_method == Z_DEFLATED &&
         info.uncompressed_size > info.compressed_size * 1032 + 1024)) {
        throw damaged("states sizes no entry has");
    }
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) {
        throw damaged("cannot be read");
    }
    EntryCheck check(method, info);
    const int zip64 = info.uncompressed_size >= kZip32Limit ? 1 : 0;
    zip_fileinfo zipInfo = KmzEntryInfo();
    // Whether the entry is text: the writer's zlib told it as it deflated
    // (a node document is), and a raw copy deflates nothing, so the record
    // is kept as the part has it.
    zipInfo.internal_fa = info.internal_fa & 1u;
    const uLong flags = info.flag & kZipUtf8NameFlag;
    if (zipOpenNewFileInZip4_64(zip, name.c_str(), &zipInfo, nullptr, 0, nullptr, 0, nullptr,
                                method, level, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0, kKmzVersionMadeBy, flags, zip64) != ZIP_OK) {
        unzCloseCurrentFile(archive);
        throw StreamWriteError();
    }
    std::uint64_t raw = 0;
    int n;
    while ((n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()))) >
           0) {
        raw += static_cast<std::uint64_t>(n);
        if (!check.Add(buffer.data(), static_cast<std::size_t>(n))) {
            unzCloseCurrentFile(archive);
            throw damaged("does not inflate to what its record states");
        }
        if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            unzCloseCurrentFile(archive);
            throw StreamWriteError();
        }
    }
    unzCloseCurrentFile(archive);
    if (n < 0 || raw != info.compressed_size) {
        throw damaged("cannot be read");
    }
    if (!check.Whole()) {
        throw damaged("does not match its CRC");
    }
    if (zipCloseFileInZipRaw64(zip, info.uncompressed_size, info.crc) != ZIP_OK) {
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
    for (const std::string& path : paths) {
        parts.push_back(OpenPart(path, output));
    }
    std::vector<PartText> texts;
    for (const Part& part : parts) {
        texts.push_back({part.path, part.document->text()});
    }
    const MergePlan plan = PlanMerge(texts);

    // Each image comes from the part whose document links it first in the
    // merged order. A part holds exactly the images its own document links:
    // one missing is its fault, and so is one more (it could stand in for
    // another part's image). A super-overlay's tree (its entry mark names
    // it) is checked whole, and its entries follow its block in the order a
    // run gives them (TreeEntryBefore).
    std::vector<std::set<std::string>> linked(parts.size());
    std::vector<std::set<std::string>> checkedTrees(parts.size());
    std::vector<std::pair<std::string, std::size_t>> order;  // entry name, part
    std::set<std::string> ordered;
    for (const MergedBlock& block : plan.blocks) {
        Part& part = parts[block.part];
        const std::string folder = block.tree ? block.tree->name + "/" : std::string();
        // A tree wholly gone is named as such, before its root's link.
        if (block.tree) {
            const auto first = part.images.lower_bound(folder);
            if (first == part.images.end() || first->first.compare(0, folder.size(), folder) != 0) {
                throw PartDocumentError(part.path, "tree " + block.tree->name + " is missing");
            }
        }
        std::vector<std::string> roots;
        ForEachHref(block.text, [&](std::string name) {
            if (part.images.count(name) == 0) {
                throw PartDocumentError(part.path,
                                        "entry " + name + ", which its document links, is missing");
            }
            linked[block.part].insert(name);
            if (block.tree && name.compare(0, folder.size(), folder) == 0) {
                roots.push_back(std::move(name));  // in the tree's place, below
            } else if (ordered.insert(name).second) {
                order.emplace_back(std::move(name), block.part);
            }
        });
        if (!block.tree) {
            continue;
        }
        if (checkedTrees[block.part].insert(block.tree->name).second) {
            CheckTree(part, *block.tree, roots, linked[block.part]);
        }
        std::vector<std::string> entries;
        for (auto it = part.images.lower_bound(folder);
             it != part.images.end() && it->first.compare(0, folder.size(), folder) == 0; ++it) {
            entries.push_back(it->first);
        }
        std::sort(entries.begin(), entries.end(), [&](const std::string& a, const std::string& b) {
            return TreeEntryBefore(std::string_view(a).substr(folder.size()),
                                   std::string_view(b).substr(folder.size()));
        });
        for (std::string& name : entries) {
            if (ordered.insert(name).second) {
                order.emplace_back(std::move(name), block.part);
            }
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (const auto& [name, image] : parts[i].images) {
            if (linked[i].count(name) == 0) {
                throw PartDocumentError(
                    parts[i].path, "entry " + name + " is linked by no overlay of its document");
            }
        }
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
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    kKmzVersionMadeBy, 0, 0) != ZIP_OK) {
            throw StreamWriteError();
        }
        DocumentEntrySink document(zip);
        WriteMerge(plan, document);
        if (zipCloseFileInZip(zip) != ZIP_OK) {
            throw StreamWriteError();
        }
        std::vector<char> buffer(kCopyChunk);
        for (const auto& [name, index] : order) {
            Part& part = parts[index];
            ArchiveImage& image = part.images.at(name);
            unzFile archive = part.archive.get();
            if (unzGoToFilePos64(archive, &image.position) != UNZ_OK) {
                throw PartDocumentError(part.path, "entry " + name + " cannot be read");
            }
            CopyCheckedEntry(archive, part.path, name, image.info, zip, buffer);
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
