// Thumbnails of the photographs, for the map: the one a camera embedded in
// the file where there is one, else a reduced decode (libjpeg's DCT scaling),
// kept in the desktop's shared thumbnail cache (the freedesktop.org layout
// that file managers use) so that a folder is paid for once. No GUI here; called from
// worker threads, every function may run on several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/png_codec.h"

namespace ortholay {

// The cache's "normal" size: the longer side at most 128 pixels.
inline constexpr std::int32_t kNormalThumbnailSize = 128;

// Where a thumbnail came from.
enum class ThumbnailSource { Cache, Exif, Scaled };

struct Thumbnail {
    RgbImage image;
    ThumbnailSource source = ThumbnailSource::Scaled;
    // The photograph's size, from its header (0 for a cached thumbnail).
    std::int32_t photoWidth = 0;
    std::int32_t photoHeight = 0;
};

// The file's URI as the desktop's thumbnail cache keys it: "file://" and the
// absolute path, each byte outside A-Z a-z 0-9 and !$&'()*+,-./:=@_~ written
// as %XX (upper-case hexadecimal), as GLib writes it, so that the cache is
// shared with the desktop's file manager.
std::string FileUri(const std::string& path);

// The thumbnail cache of the desktop: $XDG_CACHE_HOME/thumbnails when that
// is set to an absolute path, else $HOME/.cache/thumbnails; "" when neither
// is known. `getenv` stands for the environment.
std::string DefaultThumbnailFolder(
    const std::function<const char*(const char*)>& getenv);

// The photograph made small: the Exif thumbnail when the file holds one of
// the photograph's proportions (within 2 %), else the photograph decoded at
// 1/8 (1/4, 1/2 or full size for a small one, so that the result is not
// smaller than `maxSide`), then averaged down so that its longer side is at
// most `maxSide`. Throws what the decode throws (FileOpenError, JpegError,
// OutOfMemoryError).
Thumbnail MakeThumbnail(const std::string& photoPath, std::int32_t maxSide = kNormalThumbnailSize);

// The desktop's thumbnail cache: `folder`/normal/MD5(URI).png, with the
// Thumb::URI and Thumb::MTime text chunks (Thumb::Image::Width and
// Thumb::Image::Height beside them).
class ThumbnailCache {
public:
    // `folder`: the thumbnails folder (DefaultThumbnailFolder); "" caches
    // nothing.
    explicit ThumbnailCache(std::string folder);

    const std::string& folder() const { return folder_; }

    // The cache file of a photograph: folder/normal/MD5 of its URI.png.
    std::string PathFor(const std::string& photoPath) const;

    // The cached thumbnail, when there is one for this very file: its
    // Thumb::URI names it and its Thumb::MTime is the file's modification
    // time now. A stale, damaged or foreign cache file gives nothing.
    std::optional<RgbImage> Find(const std::string& photoPath) const;

    // Stores a thumbnail of the photograph as it is now (mode 0600, the
    // folders 0700, written whole and then renamed into place). Returns
    // false when the cache cannot be written (a read-only home): the
    // thumbnail is then only not kept.
    bool Store(const std::string& photoPath, const RgbImage& image, std::int32_t photoWidth,
               std::int32_t photoHeight) const;

private:
    std::string folder_;
};

// From the cache when it holds the photograph as it is now, else made and
// stored.
Thumbnail LoadThumbnail(const std::string& photoPath, const ThumbnailCache& cache);

}  // namespace ortholay
