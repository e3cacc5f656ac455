// PNG images: the tiles of a north-up photograph that hold a transparent
// collar, and whole north-up photographs. Written by an encoder of
// Ortholay's own (Paeth filter, Huffman codes and zero runs, see the .cpp),
// several times faster than libpng with zlib's fastest deflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ortholay {

// A PNG built row by row in memory: 8-bit RGB (3 channels) or RGBA (4),
// non-interlaced, every row Paeth-filtered, each batch of rows one deflate
// block. Throws OutOfMemoryError when memory runs out.
class PngEncoder {
public:
    PngEncoder(std::int32_t width, std::int32_t height, int channels);
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // The next `count` rows, `stride` bytes apart.
    void writeRows(const std::uint8_t* rows, std::size_t stride, std::int32_t count);
    // After the last row: the file's bytes.
    std::vector<std::uint8_t> finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A whole image at once.
std::vector<std::uint8_t> EncodePng(const std::uint8_t* pixels, std::size_t stride,
                                    std::int32_t width, std::int32_t height, int channels);

}  // namespace ortholay
