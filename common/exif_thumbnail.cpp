/*
 * Finds the JPEG thumbnail inside a JPEG file's Exif APP1 segment without decoding any image data.
 * FindExifThumbnail walks the APP segments and passes the Exif body, minus its six-byte signature,
 * to ThumbnailInTiff. That function reads the TIFF header, skips over IFD0 to reach IFD1, and
 * collects IFD1's offset, length and compression tags. The range it returns is relative to the
 * TIFF start, and the caller shifts it to be relative to `data`. Each offset taken from the file
 * is checked with TiffReader::has before it is read.
 */
#include "common/exif_thumbnail.h"

#include <cstring>

namespace ortholay {

namespace {

// The TIFF structure inside the Exif block, in either byte order.
class TiffReader {
public:
    TiffReader(const std::uint8_t* data, std::size_t size, bool bigEndian)
        : data_(data), size_(size), bigEndian_(bigEndian) {}

    bool has(std::size_t offset, std::size_t count) const {
        // Checking `offset <= size_` first lets `size_ - offset` replace a sum that could
        // overflow; e.g. size 100, offset 98, count 4 gives 4 <= 2, false.
        return offset <= size_ && count <= size_ - offset;
    }
    std::uint32_t u16(std::size_t at) const {
        return bigEndian_ ? (std::uint32_t{data_[at]} << 8 | data_[at + 1])
                          : (std::uint32_t{data_[at + 1]} << 8 | data_[at]);
    }
    std::uint32_t u32(std::size_t at) const {
        // Built from u16 so byte order is decided in one place: big-endian bytes 00 00 00 08 give
        // 8.
        return bigEndian_ ? (u16(at) << 16 | u16(at + 2)) : (u16(at + 2) << 16 | u16(at));
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    bool bigEndian_;
};

constexpr std::uint32_t kTagCompression = 0x0103;
constexpr std::uint32_t kTagJpegOffset = 0x0201;
constexpr std::uint32_t kTagJpegLength = 0x0202;
constexpr std::uint32_t kCompressionJpeg = 6;

// The thumbnail within the TIFF block `tiff` (offsets relative to it).
std::optional<ByteRange> ThumbnailInTiff(const std::uint8_t* tiff, std::size_t size) {
    // The four-byte order mark and the four-byte IFD0 offset must both be present.
    if (size < 8) {
        return std::nullopt;
    }
    bool bigEndian;
    if (std::memcmp(tiff, "II*\0", 4) == 0) {
        bigEndian = false;
    } else if (std::memcmp(tiff, "MM\0*", 4) == 0) {
        bigEndian = true;
    } else {
        return std::nullopt;
    }
    const TiffReader r(tiff, size, bigEndian);
    // IFD0, then the offset of IFD1 right after its entries.
    const std::size_t ifd0 = r.u32(4);
    if (!r.has(ifd0, 2)) {
        return std::nullopt;
    }
    const std::size_t entries0 = r.u16(ifd0);
    // An IFD entry is 12 bytes, and the four bytes after the last entry hold the next IFD's
    // offset; e.g. IFD0 at 8 with 3 entries gives next = 8 + 2 + 36 = 46.
    const std::size_t next = ifd0 + 2 + entries0 * 12;
    if (!r.has(next, 4)) {
        return std::nullopt;
    }
    const std::size_t ifd1 = r.u32(next);
    // An offset of zero means there is no IFD1, so there is no thumbnail.
    if (ifd1 == 0 || !r.has(ifd1, 2)) {
        return std::nullopt;
    }
    const std::size_t entries1 = r.u16(ifd1);
    if (!r.has(ifd1 + 2, entries1 * 12)) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> length;
    // JPEG is assumed when the tag is absent; a repeated tag keeps its last value.
    std::uint32_t compression = kCompressionJpeg;
    for (std::size_t i = 0; i < entries1; ++i) {
        const std::size_t entry = ifd1 + 2 + i * 12;
        const std::uint32_t tag = r.u16(entry);
        const std::uint32_t type = r.u16(entry + 2);
        // SHORT values sit in the first two bytes of the value field.
        const std::uint32_t value = type == 3 ? r.u16(entry + 8) : r.u32(entry + 8);
        if (tag == kTagJpegOffset) {
            offset = value;
        } else if (tag == kTagJpegLength) {
            length = value;
        } else if (tag == kTagCompression) {
            compression = value;
        }
    }
    // A length of at least 4, checked by has(), makes offset and offset + 1 readable for the
    // marker test below.
    if (!offset || !length || *length < 4 || compression != kCompressionJpeg ||
        !r.has(*offset, *length)) {
        return std::nullopt;
    }
    // A JPEG starts with its start-of-image marker.
    if (tiff[*offset] != 0xFF || tiff[*offset + 1] != 0xD8) {
        return std::nullopt;
    }
    return ByteRange{*offset, *length};
}

}  // namespace

std::optional<ByteRange> FindExifThumbnail(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        return std::nullopt;
    }
    // The APP segments before the first frame or table: each a marker and a
    // two-byte length that counts itself.
    std::size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const std::uint8_t marker = data[at + 1];
        if (marker < 0xE0 || marker > 0xEF) {
            break;
        }
        // The big-endian length counts its own two bytes but not the marker, so the next segment
        // starts at at + 2 + length.
        const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
        // The body then ends at at + 2 + length, which is at most size.
        if (length < 2 || length > size - at - 2) {
            break;
        }
        const std::uint8_t* body = data + at + 4;
        const std::size_t bodySize = length - 2;
        if (marker == 0xE1 && bodySize > 6 && std::memcmp(body, "Exif\0\0", 6) == 0) {
            if (auto range = ThumbnailInTiff(body + 6, bodySize - 6)) {
                range->offset += static_cast<std::size_t>(body + 6 - data);
                return range;
            }
            // Only the first Exif APP1 segment is examined; one without a usable thumbnail ends
            // the search.
            return std::nullopt;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace ortholay
