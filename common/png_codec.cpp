// libpng reports fatal errors through png_error, which longjmps back to the
// setjmp of the call in progress. As with libjpeg (common/jpeg_codec.cpp),
// every call into libpng is made from a small static function that arms the
// setjmp first and holds no object with a destructor; it returns a status and
// its C++ caller throws. No exception crosses libpng's C frames.

#include "common/png_codec.h"

#include <csetjmp>
#include <cstring>
#include <memory>

#include <png.h>

#include "common/error.h"

namespace ortholay {

namespace {

// What a libpng call leaves for its C++ caller: the reason of a failure,
// or of an allocation that could not be made.
struct PngBridge {
    char reason[200];
    bool outOfMemory;
};

extern "C" void PngFail(png_structp png, png_const_charp message) {
    auto* bridge = static_cast<PngBridge*>(png_get_error_ptr(png));
    std::strncpy(bridge->reason, message != nullptr ? message : "", sizeof bridge->reason - 1);
    bridge->reason[sizeof bridge->reason - 1] = '\0';
    png_longjmp(png, 1);
}

extern "C" void PngWarn(png_structp, png_const_charp) {}

// ---------------------------------------------------------------- writing

// The bytes grow in a plain malloc'd buffer: the write callback runs inside
// libpng, where a std::vector's bad_alloc must not be thrown.
struct WriteState {
    PngBridge bridge;
    png_structp png;
    png_infop info;
    unsigned char* bytes;
    std::size_t size;
    std::size_t capacity;
};

extern "C" void PngWriteBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    if (s->size + length > s->capacity) {
        std::size_t capacity = s->capacity == 0 ? 4096 : s->capacity;
        while (capacity < s->size + length) {
            capacity *= 2;
        }
        auto* grown = static_cast<unsigned char*>(std::realloc(s->bytes, capacity));
        if (grown == nullptr) {
            s->bridge.outOfMemory = true;
            png_error(png, "out of memory");
        }
        s->bytes = grown;
        s->capacity = capacity;
    }
    std::memcpy(s->bytes + s->size, data, length);
    s->size += length;
}

extern "C" void PngFlush(png_structp) {}

int WriteRaw(WriteState* s, const RgbImage* image, png_textp texts, int textCount,
             png_bytepp rows) {
    if (setjmp(png_jmpbuf(s->png))) {
        return 1;
    }
    png_set_write_fn(s->png, s, PngWriteBytes, PngFlush);
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(image->width),
                 static_cast<png_uint_32>(image->height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (textCount > 0) {
        png_set_text(s->png, s->info, texts, textCount);
    }
    // Thumbnails are read far more often than written: the SUB filter alone
    // costs the reader least to undo (libpng's adaptive choice mostly picks
    // Paeth on photographs, the dearest), for a few per cent more bytes.
    png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_rows(s->png, s->info, rows);
    png_write_png(s->png, s->info, PNG_TRANSFORM_IDENTITY, nullptr);
    return 0;
}

// ---------------------------------------------------------------- reading

struct ReadState {
    PngBridge bridge;
    png_structp png;
    png_infop info;
    const unsigned char* data;
    std::size_t size;
    std::size_t offset;
    png_uint_32 width;
    png_uint_32 height;
};

extern "C" void PngReadBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
    if (length > s->size - s->offset) {
        png_error(png, "the file ends early");
    }
    std::memcpy(out, s->data + s->offset, length);
    s->offset += length;
}

// Reads the header and sets the transformations to 8-bit RGB.
int ReadHeaderRaw(ReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) {
        return 1;
    }
    png_set_read_fn(s->png, s, PngReadBytes);
    png_read_info(s->png, s->info);
    s->width = png_get_image_width(s->png, s->info);
    s->height = png_get_image_height(s->png, s->info);
    const int colourType = png_get_color_type(s->png, s->info);
    png_set_strip_16(s->png);
    png_set_strip_alpha(s->png);
    png_set_packing(s->png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(s->png);
    }
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_expand_gray_1_2_4_to_8(s->png);
        png_set_gray_to_rgb(s->png);
    }
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    return 0;
}

int ReadRowsRaw(ReadState* s, png_bytepp rows) {
    if (setjmp(png_jmpbuf(s->png))) {
        return 1;
    }
    png_read_image(s->png, rows);
    // Text chunks after the image data come with the end.
    png_read_end(s->png, s->info);
    return 0;
}

int ReadTextsRaw(ReadState* s, png_textp* texts, int* count) {
    if (setjmp(png_jmpbuf(s->png))) {
        return 1;
    }
    *count = png_get_text(s->png, s->info, texts, nullptr);
    return 0;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const RgbImage& image,
                                    const std::map<std::string, std::string>& texts) {
    WriteState s{};
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.bridge, PngFail, PngWarn);
    if (s.png == nullptr) {
        throw OutOfMemoryError();
    }
    s.info = png_create_info_struct(s.png);
    std::vector<png_text> chunks;
    for (const auto& [key, value] : texts) {
        png_text chunk{};
        chunk.compression = PNG_TEXT_COMPRESSION_NONE;
        chunk.key = const_cast<char*>(key.c_str());
        chunk.text = const_cast<char*>(value.c_str());
        chunk.text_length = value.size();
        chunks.push_back(chunk);
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (std::int32_t y = 0; y < image.height; ++y) {
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(
            image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 3);
    }
    const int status = s.info == nullptr ? 1
                                         : WriteRaw(&s, &image, chunks.data(),
                                                    static_cast<int>(chunks.size()), rows.data());
    png_destroy_write_struct(&s.png, s.info != nullptr ? &s.info : nullptr);
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(s.bytes, &std::free);
    if (status != 0) {
        // Writing a well-formed RGB image fails only for want of memory.
        throw OutOfMemoryError();
    }
    return std::vector<std::uint8_t>(s.bytes, s.bytes + s.size);
}

PngImage DecodePng(const std::uint8_t* data, std::size_t size, const std::string& name,
                   std::int64_t maxPixels) {
    ReadState s{};
    s.data = data;
    s.size = size;
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        throw PngError(name, "not a PNG file");
    }
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.bridge, PngFail, PngWarn);
    if (s.png == nullptr) {
        throw OutOfMemoryError();
    }
    s.info = png_create_info_struct(s.png);
    const auto destroy = [&s] {
        png_destroy_read_struct(&s.png, s.info != nullptr ? &s.info : nullptr, nullptr);
    };
    if (s.info == nullptr) {
        destroy();
        throw OutOfMemoryError();
    }
    // libpng allocates a chunk's buffer from the length its header claims
    // before reading it, and a damaged cache file may claim two gigabytes.
    // It checks that length against the limit set here (no chunk is longer
    // than the file; a thumbnail's texts, decompressed, are a few hundred
    // bytes), but by default only warns and allocates anyway: "benign"
    // errors are made errors, so the file is refused instead. A thumbnail
    // refused is only made again from its photograph.
    png_set_chunk_malloc_max(s.png, size + (1 << 20));
    png_set_benign_errors(s.png, 0);
    if (ReadHeaderRaw(&s) != 0) {
        const std::string reason = s.bridge.reason;
        destroy();
        throw PngError(name, reason);
    }
    if (s.width == 0 || s.height == 0 ||
        static_cast<std::int64_t>(s.width) * static_cast<std::int64_t>(s.height) > maxPixels) {
        destroy();
        throw PngError(name, "the image is too large");
    }
    PngImage out;
    out.image.width = static_cast<std::int32_t>(s.width);
    out.image.height = static_cast<std::int32_t>(s.height);
    const std::size_t stride = static_cast<std::size_t>(s.width) * 3;
    std::vector<png_bytep> rows(s.height);
    try {
        out.image.pixels.resize(stride * s.height);
    } catch (...) {
        destroy();
        throw;
    }
    for (png_uint_32 y = 0; y < s.height; ++y) {
        rows[y] = out.image.pixels.data() + stride * y;
    }
    png_textp texts = nullptr;
    int count = 0;
    if (ReadRowsRaw(&s, rows.data()) != 0 || ReadTextsRaw(&s, &texts, &count) != 0) {
        const std::string reason = s.bridge.reason;
        destroy();
        throw PngError(name, reason);
    }
    for (int i = 0; i < count; ++i) {
        // An iTXt chunk has its length in itxt_length; every text ends in a NUL.
        out.texts[texts[i].key] = texts[i].text != nullptr ? texts[i].text : "";
    }
    destroy();
    return out;
}

}  // namespace ortholay
