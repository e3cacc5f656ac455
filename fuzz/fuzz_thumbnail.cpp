// The bytes the map's thumbnails are made from, as a camera or another
// program may have left them: a JPEG's Exif block searched for its embedded
// thumbnail, the JPEG decoded at 1/8, and a thumbnail cache file read as
// PNG with its text chunks.
//
// Checks, besides the sanitizers: the Exif thumbnail found lies within the
// data and starts as a JPEG does; the scaled decode's image has the size its
// header gives, divided by 8 and rounded up; the only failures are the
// errors each reader may raise.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/error.h"
#include "common/exif_thumbnail.h"
#include "common/jpeg_codec.h"
#include "common/png_codec.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_thumbnail: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Decodes stay small: a crafted header may claim 65500 x 65500 pixels.
    ortholay::SetJpegMemoryLimit(64 << 20);
    if (const auto range = ortholay::FindExifThumbnail(data, size)) {
        if (range->offset > size || range->size > size - range->offset || range->size < 2 ||
            data[range->offset] != 0xFF || data[range->offset + 1] != 0xD8) {
            Fail("the Exif thumbnail lies outside the data or is no JPEG");
        }
    }
    try {
        // As fuzz_jpeg: past a megapixel the time goes with the pixels a
        // header claims, not with the data.
        const ortholay::JpegHeader header = ortholay::ReadJpegHeader(data, size);
        if (static_cast<std::int64_t>(header.width) * header.height <= (std::int64_t{1} << 20)) {
            const ortholay::ScaledJpeg scaled = ortholay::DecodeJpegScaled(data, size, 8);
            if (scaled.width != (header.width + 7) / 8 || scaled.height != (header.height + 7) / 8 ||
                scaled.rgb.size() != static_cast<std::size_t>(scaled.width) * scaled.height * 3) {
                Fail("the scaled image is not an eighth of the photograph");
            }
        }
    } catch (const ortholay::JpegError&) {
    } catch (const ortholay::OutOfMemoryError&) {
    }
    try {
        const ortholay::PngImage png = ortholay::DecodePng(data, size, "fuzz.png", 1 << 20);
        if (png.image.pixels.size() !=
            static_cast<std::size_t>(png.image.width) * png.image.height * 3) {
            Fail("the PNG's pixels do not fill its size");
        }
    } catch (const ortholay::PngError&) {
    } catch (const ortholay::OutOfMemoryError&) {
    }
    return 0;
}
