// The thumbnail a camera embeds in a JPEG's Exif block (APP1), found without
// decoding anything: the JPEG bytes that IFD1's JPEGInterchangeFormat and
// JPEGInterchangeFormatLength point at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ortholay {

struct ByteRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The embedded thumbnail's bytes within `data`, the start of a JPEG file
// (its first APP segments are enough). Nothing when the file has no Exif
// block, the block has no JPEG thumbnail, or anything points outside `data`:
// every offset is checked, since the bytes are the file's own.
std::optional<ByteRange> FindExifThumbnail(const std::uint8_t* data, std::size_t size);

}  // namespace ortholay
