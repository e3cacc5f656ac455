// The one home of libjpeg in Ortholay: reading headers, decoding photographs
// band by band and encoding tiles, with libjpeg's fatal errors turned into
// Ortholay errors. No other file includes jpeglib.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ortholay {

struct JpegHeader {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool progressive = false;  // more than one scan
    int components = 0;
};

// The most memory libjpeg may take for the whole-image buffers of one image
// (a progressive photograph's coefficients, above all). An image that needs
// more fails with OutOfMemoryError instead of exhausting the machine.
// Defaults to half the physical memory; 0 lifts the limit. Read when a
// decode or encode starts.
void SetJpegMemoryLimit(std::size_t bytes);
std::size_t JpegMemoryLimit();

// Reads the frame header of a JPEG held in memory. Empty data is no failure:
// it has no header, and gives a width and height of 0. A header libjpeg
// rejects throws JpegError.
JpegHeader ReadJpegHeader(const std::uint8_t* data, std::size_t size);

// Reads the frame header of a JPEG file, reading no more of the file than
// the header takes (a few kilobytes, whatever the photograph's size).
// Throws FileOpenError(path) when the file cannot be opened, JpegError when
// libjpeg rejects the header (an empty file included).
JpegHeader ReadJpegFileHeader(const std::string& path);

// A reduced decode for a preview: libjpeg's DCT scaling (scale_num 1,
// scale_denom 1, 2, 4 or 8), so that at 1/8 each 8 x 8 block becomes one
// pixel from its DC coefficient and most of the inverse DCT is skipped; the
// entropy decoding of every coefficient remains, and bounds the cost.
struct ScaledJpeg {
    std::int32_t width = 0;  // of the scaled image
    std::int32_t height = 0;
    std::int32_t fullWidth = 0;  // of the photograph
    std::int32_t fullHeight = 0;
    std::vector<std::uint8_t> rgb;  // width * height RGB triples, rows top to bottom
};

// From memory or from a file read as the decode goes (never held whole).
// Damaged data is decoded as well as it goes, except data that ends before
// the last row (JpegError, as for the run). Throws FileOpenError(path),
// JpegError, OutOfMemoryError.
ScaledJpeg DecodeJpegScaled(const std::uint8_t* data, std::size_t size, int scaleDenom);
ScaledJpeg DecodeJpegFileScaled(const std::string& path, int scaleDenom);

// A warning of the decoder that means pixels were made up or data was
// skipped: corrupt entropy data, a marker in the middle of a scan, bytes
// between markers, a progression that does not add up. `code` is in the
// classic numbering of "JPEG error #%d"; `text` is the library's message.
struct JpegWarning {
    int code = 0;
    std::string text;
};

// How a decode treats damaged data. Data that ends before the last row is
// always a failure (JpegError with the premature-end number): the rows after
// it would be invented grey. Other corrupt-data warnings are collected (each
// kind once) and the decode goes on, or with `strict` they fail it as a
// JpegError of their own number. Warnings that leave every pixel as encoded
// (an unknown JFIF revision, data after the last row, a missing end marker)
// are not reported.
struct JpegDecodeOptions {
    bool strict = false;
    // Four bytes a pixel: red, green, blue and a filler of 255, for code
    // that works on whole 32-bit pixels (the north-up resampling). The
    // colours are the same as those of three bytes a pixel.
    bool rgbx = false;
};

// Decodes a photograph held in memory with Ortholay's decoding settings
// (full size, float IDCT, block smoothing, 236-level dithered palette for
// grayscale), handing out the pixels a band of rows at a time, always as
// red, green, blue triples. Memory is what libjpeg needs for the image plus
// the caller's band, never a whole raster.
//
// The constructor reads the header and starts decompression; every failure
// throws (JpegError, OutOfMemoryError) and leaves no libjpeg object behind.
// A photograph of more than 500 scans fails with JpegError: each scan is a
// pass over the whole image, and a damaged file can hold thousands.
class JpegBandDecoder {
public:
    JpegBandDecoder(const std::uint8_t* data, std::size_t size, JpegDecodeOptions options = {});
    ~JpegBandDecoder();
    JpegBandDecoder(const JpegBandDecoder&) = delete;
    JpegBandDecoder& operator=(const JpegBandDecoder&) = delete;

    std::int32_t width() const;
    std::int32_t height() const;
    bool progressive() const;
    std::int32_t rowsRead() const;

    // Decodes the next `count` rows into `dst`, each row width * 3 bytes
    // (width * 4 with the rgbx option), rows `stride` bytes apart.
    void readRows(std::uint8_t* dst, std::size_t stride, std::int32_t count);

    // Decodes and discards the next `count` rows.
    void skipRows(std::int32_t count);

    // Reads the rest of the data after the last row (libjpeg's
    // finish_decompress), where trailing errors surface.
    void finish();

    // The corrupt-data warnings met so far, in the order met.
    const std::vector<JpegWarning>& warnings() const;

    // The libjpeg state, reached only by the codec's own file.
    struct State;

private:
    std::unique_ptr<State> state_;
};

// Decodes the whole photograph once, row band by row band, and throws what
// the decode meets; the pixels are discarded. Returns the warnings.
std::vector<JpegWarning> DecodeAndDiscard(const std::uint8_t* data, std::size_t size,
                                          JpegDecodeOptions options = {});

// The memory a decode of this photograph holds for the whole image at once:
// a progressive photograph's coefficients (2 bytes per component sample,
// width and height rounded up to whole blocks), or for a single-scan one
// about one band of rows. An estimate from the header, for sharing memory
// between photographs decoded at the same time.
std::size_t EstimateDecodeMemory(std::int32_t width, std::int32_t height, int components,
                                 bool progressive);

// Encodes an RGB image as JPEG at `quality` (1 to 100, baseline tables),
// float DCT, 4:2:0, JFIF 1.01 density 0/1/1, standard progression when
// `progressive`. Rows are `stride` bytes apart. Throws JpegError or
// OutOfMemoryError (StreamExpansionError when the encoded bytes outgrow
// memory).
std::vector<std::uint8_t> EncodeRgbJpeg(const std::uint8_t* rgb, std::size_t stride,
                                        std::int32_t width, std::int32_t height, int quality,
                                        bool progressive);

// The same from four bytes a pixel (red, green, blue and one ignored), so
// that RGBA rows are encoded where they are, without a copy: the bytes are
// those EncodeRgbJpeg gives for the same colours.
std::vector<std::uint8_t> EncodeRgbxJpeg(const std::uint8_t* rgbx, std::size_t stride,
                                         std::int32_t width, std::int32_t height, int quality,
                                         bool progressive);

// A tile file of the cut option: EncodeRgbJpeg at quality 75.
std::vector<std::uint8_t> EncodeTileJpeg(const std::uint8_t* rgb, std::size_t stride,
                                         std::int32_t width, std::int32_t height,
                                         bool progressive);

}  // namespace ortholay
