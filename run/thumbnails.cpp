/*
 * Makes a small preview image of a JPEG photograph and keeps it in an on-disk PNG cache.
 * MakeThumbnail uses the photograph's embedded Exif thumbnail when its aspect matches the
 * photograph's; otherwise it decodes the JPEG at a reduced scale, and either way it box-averages
 * the result down to maxSide. ThumbnailCache names each PNG by the MD5 of the photograph's file
 * URI under folder/normal and stamps it with that URI and the photograph's modification time, and
 * Find accepts a PNG only while both still match. LoadThumbnail tries the cache first, then makes
 * and stores a thumbnail. An empty cache folder turns the cache off: Find misses and Store returns
 * false.
 */
#include "run/thumbnails.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/exif_thumbnail.h"
#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "common/md5.h"

namespace ortholay {

namespace {

namespace fs = std::filesystem;

// The Exif block is an APP1 segment of at most 64 kB near the start of the
// file; an APP0 and a few others may stand before it.
constexpr std::size_t kExifSearchBytes = 160 * 1024;

// Returns at most `limit` bytes from the start of the file, fewer when the file is shorter, and
// throws FileOpenError when it cannot be opened.
std::vector<std::uint8_t> ReadFileStart(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FileOpenError(path);
    }
    std::vector<std::uint8_t> bytes(limit);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
    // A short file stops the read early; gcount keeps only the bytes actually read.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Box-averages `in` down so that its longer side is at most `maxSide`; an
// image that fits already is kept as it is.
RgbImage Shrink(std::int32_t width, std::int32_t height, const std::vector<std::uint8_t>& rgb,
                std::int32_t maxSide) {
    RgbImage out;
    if (width <= maxSide && height <= maxSide) {
        out.width = width;
        out.height = height;
        out.pixels = rgb;
        return out;
    }
    // Both sides use the same scale, so the aspect is kept: 4000x3000 with maxSide 128 gives a
    // scale of 0.032 and an output of 128x96.
    const double scale = static_cast<double>(maxSide) / std::max(width, height);
    out.width = std::max(1, static_cast<std::int32_t>(width * scale + 0.5));
    out.height = std::max(1, static_cast<std::int32_t>(height * scale + 0.5));
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    for (std::int32_t y = 0; y < out.height; ++y) {
        // Output row y averages source rows [y*height/out.height, (y+1)*height/out.height), at
        // least one row wide. For height 3000 and an output of 96, row 0 takes rows 0-30 and row 1
        // takes rows 31-61, so every source row falls in exactly one block.
        const std::int64_t y0 = std::int64_t{y} * height / out.height;
        const std::int64_t y1 = std::max(y0 + 1, std::int64_t{y + 1} * height / out.height);
        for (std::int32_t x = 0; x < out.width; ++x) {
            const std::int64_t x0 = std::int64_t{x} * width / out.width;
            const std::int64_t x1 = std::max(x0 + 1, std::int64_t{x + 1} * width / out.width);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::int64_t sy = y0; sy < y1; ++sy) {
                const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(sy * width * 3);
                for (std::int64_t sx = x0; sx < x1; ++sx) {
                    sum[0] += row[sx * 3];
                    sum[1] += row[sx * 3 + 1];
                    sum[2] += row[sx * 3 + 2];
                }
            }
            const std::uint64_t n = static_cast<std::uint64_t>((y1 - y0) * (x1 - x0));
            std::uint8_t* px = out.pixels.data() +
                               (static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) +
                                static_cast<std::size_t>(x)) * 3;
            for (int c = 0; c < 3; ++c) {
                // Adding n/2 before dividing rounds the average to the nearest value rather than
                // down.
                px[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
            }
        }
    }
    return out;
}

// The Exif thumbnail, when it shows the whole photograph: some cameras
// embed a 4:3 thumbnail with black bars for a 16:9 photograph.
std::optional<RgbImage> ExifThumbnail(const std::string& photoPath, const JpegHeader& photo,
                                      std::int32_t maxSide) {
    const std::vector<std::uint8_t> start = ReadFileStart(photoPath, kExifSearchBytes);
    const std::optional<ByteRange> range = FindExifThumbnail(start.data(), start.size());
    if (!range) {
        return std::nullopt;
    }
    try {
        // The embedded thumbnail is decoded at full size, since it is already small.
        const ScaledJpeg small = DecodeJpegScaled(start.data() + range->offset, range->size, 1);
        if (photo.width <= 0 || photo.height <= 0 || small.width <= 0 || small.height <= 0) {
            return std::nullopt;
        }
        const double photoAspect = static_cast<double>(photo.width) / photo.height;
        const double thumbAspect = static_cast<double>(small.width) / small.height;
        // A 2% tolerance on the ratio of aspects: a 4:3 thumbnail for a 16:9 photograph gives
        // 1.333/1.778 = 0.75 and is refused.
        if (std::abs(thumbAspect / photoAspect - 1.0) > 0.02) {
            return std::nullopt;
        }
        return Shrink(small.width, small.height, small.rgb, maxSide);
    } catch (const JpegError&) {
        // A damaged embedded thumbnail: the photograph itself is decoded.
        return std::nullopt;
    }
}

// Returns -1 when the time cannot be read, and callers treat that as no cache. Seconds since the
// epoch are what Store writes and Find compares.
long long ModificationSeconds(const std::string& path) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) {
        return -1;
    }
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        return path;
    }
    // lexically_normal drops "." and ".." segments by text alone, without following links, so two
    // spellings of one path give one URI.
    return absolute.lexically_normal().string();
}

}  // namespace

std::string FileUri(const std::string& path) {
    // Letters, digits and the listed punctuation stay as they are; every other byte, including
    // each byte of a multibyte UTF-8 character, becomes %XX in upper-case hex, so a space gives
    // %20.
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : AbsolutePath(path)) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::string_view("!$&'()*+,-./:=@_~").find(ch) != std::string_view::npos;
        if (keep) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

std::string DefaultThumbnailFolder(const std::function<const char*(const char*)>& getenv) {
    const char* cache = getenv("XDG_CACHE_HOME");
    // XDG_CACHE_HOME counts only when it is an absolute path. Without it HOME is used, and with
    // neither set the result is empty, which disables the cache.
    if (cache != nullptr && cache[0] == '/') {
        return std::string(cache) + "/thumbnails";
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.cache/thumbnails";
    }
    return {};
}

Thumbnail MakeThumbnail(const std::string& photoPath, std::int32_t maxSide) {
    Thumbnail thumbnail;
    const JpegHeader header = ReadJpegFileHeader(photoPath);
    thumbnail.photoWidth = header.width;
    thumbnail.photoHeight = header.height;
    if (std::optional<RgbImage> exif = ExifThumbnail(photoPath, header, maxSide)) {
        thumbnail.image = std::move(*exif);
        thumbnail.source = ThumbnailSource::Exif;
        return thumbnail;
    }
    // The smallest scaling whose image is still at least maxSide on its
    // longer side: 1/8 for any aerial photograph.
    int denom = 8;
    // Starting at 1/8, the scale is halved until the longer side reaches maxSide. A 4000-pixel
    // side stays at 1/8, since 500 ≥ 128, while an 800-pixel side goes to 1/4: 100 < 128, then
    // 200.
    while (denom > 1 && std::max(header.width, header.height) / denom < maxSide) {
        denom /= 2;
    }
    const ScaledJpeg scaled = DecodeJpegFileScaled(photoPath, denom);
    thumbnail.image = Shrink(scaled.width, scaled.height, scaled.rgb, maxSide);
    thumbnail.source = ThumbnailSource::Scaled;
    return thumbnail;
}

ThumbnailCache::ThumbnailCache(std::string folder) : folder_(std::move(folder)) {}

std::string ThumbnailCache::PathFor(const std::string& photoPath) const {
    // Find builds this same path inline, so the two must change together.
    return folder_ + "/normal/" + Md5Hex(FileUri(photoPath)) + ".png";
}

std::optional<RgbImage> ThumbnailCache::Find(const std::string& photoPath) const {
    if (folder_.empty()) {
        return std::nullopt;
    }
    const long long mtime = ModificationSeconds(photoPath);
    if (mtime < 0) {
        return std::nullopt;
    }
    const std::string uri = FileUri(photoPath);
    const std::string cachePath = folder_ + "/normal/" + Md5Hex(uri) + ".png";
    try {
        const std::vector<std::uint8_t> bytes = ReadWholeFile(cachePath);
        PngImage png = DecodePng(bytes.data(), bytes.size(), cachePath,
                                 std::int64_t{kNormalThumbnailSize} * 4 * kNormalThumbnailSize);
        const auto found = png.texts.find("Thumb::URI");
        const auto stamp = png.texts.find("Thumb::MTime");
        // Both stamps must match exactly, so a photograph that was edited or moved misses the
        // cache and gets a new thumbnail.
        if (found == png.texts.end() || found->second != uri || stamp == png.texts.end() ||
            stamp->second != std::to_string(mtime)) {
            return std::nullopt;
        }
        return std::move(png.image);
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool ThumbnailCache::Store(const std::string& photoPath, const RgbImage& image,
                           std::int32_t photoWidth, std::int32_t photoHeight) const {
    if (folder_.empty()) {
        return false;
    }
    const long long mtime = ModificationSeconds(photoPath);
    if (mtime < 0) {
        return false;
    }
    std::error_code error;
    const fs::path normal = fs::path(folder_) / "normal";
    // Creates the cache folder and folder/normal as needed; failing that, nothing is stored.
    fs::create_directories(normal, error);
    if (error) {
        return false;
    }
    // Thumbnails show what the user's photographs look like: their folders
    // are the user's alone to enter, as every desktop that shares the cache expects.
    for (const fs::path& folder : {fs::path(folder_), normal}) {
        // The result of setting permissions is not checked, so storing goes on either way.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    std::map<std::string, std::string> texts = {
        {"Thumb::URI", FileUri(photoPath)},
        {"Thumb::MTime", std::to_string(mtime)},
        {"Software", "Ortholay"},
    };
    // The photograph's own size is recorded only when it is known. A thumbnail loaded from the
    // cache carries no size in the Thumbnail it returns.
    if (photoWidth > 0 && photoHeight > 0) {
        texts["Thumb::Image::Width"] = std::to_string(photoWidth);
        texts["Thumb::Image::Height"] = std::to_string(photoHeight);
    }
    try {
        const std::vector<std::uint8_t> png = EncodePng(image, texts);
        // The PNG is written to a staging file, given mode 0600, and then committed at the path
        // Find reads.
        StagedFile staged = StageFile(PathFor(photoPath), png.data(), png.size());
        SetStagedFileMode(staged, 0600);
        CommitStagedFile(staged);
        return true;
    } catch (const Error&) {
        // Every failure gives false, and LoadThumbnail does not look at the result.
        return false;
    }
}

Thumbnail LoadThumbnail(const std::string& photoPath, const ThumbnailCache& cache) {
    if (std::optional<RgbImage> cached = cache.Find(photoPath)) {
        Thumbnail thumbnail;
        thumbnail.image = std::move(*cached);
        thumbnail.source = ThumbnailSource::Cache;
        return thumbnail;
    }
    // On a miss the new thumbnail is returned whether or not storing it succeeds, and Exif and
    // scaled thumbnails are both stored.
    Thumbnail made = MakeThumbnail(photoPath);
    cache.Store(photoPath, made.image, made.photoWidth, made.photoHeight);
    return made;
}

}  // namespace ortholay
