// The one home of libpng in Ortholay: RGB images to PNG bytes and back, with
// their text chunks, for the desktop's thumbnail cache. No other file
// includes png.h. Kept apart from libpng's longjmp in the same way as the
// libjpeg bridge (common/jpeg_codec.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ortholay {

struct RgbImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, width * 3 bytes each
};

struct PngImage {
    RgbImage image;
    // The text chunks by keyword (tEXt, zTXt and iTXt alike).
    std::map<std::string, std::string> texts;
};

// An 8-bit RGB PNG with the texts as uncompressed tEXt chunks, in keyword
// order, before the image data. Keywords and texts are Latin-1 as PNG wants
// them (a URI is ASCII). Throws OutOfMemoryError when libpng cannot allocate.
std::vector<std::uint8_t> EncodePng(const RgbImage& image,
                                    const std::map<std::string, std::string>& texts);

// Any PNG libpng reads (palette, grey, 16-bit, alpha), as 8-bit RGB; alpha is
// dropped. A damaged or foreign file throws PngError naming `name`; one of
// more than `maxPixels` pixels too, before its pixels are allocated.
PngImage DecodePng(const std::uint8_t* data, std::size_t size, const std::string& name,
                   std::int64_t maxPixels = std::int64_t{1} << 24);

}  // namespace ortholay
