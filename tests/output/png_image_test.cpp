// The PNG encoder read back by libpng (a reader that checks every CRC, the
// zlib stream's Adler-32 and its code tables): every pixel as it went in,
// for the images that take each of the encoder's paths.
#include "output/png_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ortholay {
namespace {

struct Image {
    std::int32_t width;
    std::int32_t height;
    int channels;
    std::vector<std::uint8_t> pixels;
};

// What libpng reads from `file`, in the image's own channels.
std::vector<std::uint8_t> ReadBack(const std::vector<std::uint8_t>& file, const Image& image,
                                   std::string& message) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, file.data(), file.size()) == 0) {
        message = png.message;
        return {};
    }
    if (static_cast<std::int32_t>(png.width) != image.width ||
        static_cast<std::int32_t>(png.height) != image.height) {
        message = "size " + std::to_string(png.width) + " x " + std::to_string(png.height);
        png_image_free(&png);
        return {};
    }
    png.format = image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) {
        message = png.message;
        return {};
    }
    return pixels;
}

enum class Content {
    Noise,      // no two neighbours alike: nothing but literals
    Collar,     // a photograph-like ramp with a transparent collar: zero runs past 258 bytes
    Skewed,     // byte values of geometric frequencies: codes longer than 15 bits, cut down
    Flat,       // one value: a run over the whole image after the first pixel
};

Image Make(std::int32_t width, std::int32_t height, int channels, Content content) {
    Image image{width, height, channels,
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels)};
    std::mt19937 random(7);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
            for (int c = 0; c < channels; ++c) {
                switch (content) {
                    case Content::Noise:
                        p[c] = static_cast<std::uint8_t>(random());
                        break;
                    case Content::Collar: {
                        const bool inside = x > y / 2 && x < width - 3;
                        p[c] = !inside ? 0 : c == 3 ? 255 : static_cast<std::uint8_t>(x * (c + 1) + y);
                        break;
                    }
                    case Content::Skewed:
                        p[c] = static_cast<std::uint8_t>(7 * __builtin_ctz(random() | 0x100000u));
                        break;
                    case Content::Flat:
                        p[c] = 200;
                        break;
                }
            }
        }
    }
    return image;
}

TEST(PngEncoder, LibpngReadsBackEveryPixelWholeAndInBatches) {
    struct Case {
        std::int32_t width, height;
        int channels;
        Content content;
    };
    const Case cases[] = {
        {1, 1, 4, Content::Noise},     {1, 9, 4, Content::Collar},   {7, 1, 3, Content::Noise},
        {256, 256, 4, Content::Collar}, {301, 77, 4, Content::Collar}, {300, 300, 4, Content::Skewed},
        {300, 300, 3, Content::Skewed}, {129, 65, 3, Content::Noise},  {640, 40, 4, Content::Flat},
        {5, 5, 4, Content::Flat},
    };
    for (const Case& c : cases) {
        const Image image = Make(c.width, c.height, c.channels, c.content);
        const std::size_t stride = static_cast<std::size_t>(c.width) * c.channels;
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                     std::to_string(c.channels) + ", content " + std::to_string(static_cast<int>(c.content)));
        std::string message;
        EXPECT_EQ(ReadBack(EncodePng(image.pixels.data(), stride, c.width, c.height, c.channels), image,
                           message),
                  image.pixels)
            << message;
        // Batches of 7 rows, as a band-by-band writer hands them over: one
        // block each, the filter reaching back into the batch before.
        PngEncoder encoder(c.width, c.height, c.channels);
        for (std::int32_t y = 0; y < c.height; y += 7) {
            encoder.writeRows(image.pixels.data() + stride * static_cast<std::size_t>(y), stride,
                              std::min(7, c.height - y));
        }
        EXPECT_EQ(ReadBack(encoder.finish(), image, message), image.pixels) << message;
    }
}

TEST(PngEncoder, TheCollarCostsAlmostNothing) {
    // A tile of 256 x 256 wholly transparent: its zero runs are matches of
    // 258 bytes, about two bytes each.
    const Image image{256, 256, 4, std::vector<std::uint8_t>(256 * 256 * 4, 0)};
    const std::vector<std::uint8_t> file = EncodePng(image.pixels.data(), 256 * 4, 256, 256, 4);
    EXPECT_LT(file.size(), 3000u);
    std::string message;
    EXPECT_EQ(ReadBack(file, image, message), image.pixels) << message;
}

}  // namespace
}  // namespace ortholay
