/*
 * Keeps a running 64-bit digest of written text, gives the base DocumentWriter's optional
 * operations refusing defaults, and lets RecordedOverlays hold writer calls for later replay.
 * TextDigest consumes bytes in 32-byte stripes across four lanes and buffers any remainder between
 * Add calls, so the digest depends only on the concatenated text, not on how it was split into
 * calls. Hex folds the lanes, the total length and the buffered tail into sixteen hex digits.
 * RecordedOverlays stores each call with its string or image argument and forwards the calls in
 * order to target_ on Replay.
 */
#include "output/document_writer.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ortholay {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// Every call in this file passes a count from 1 to 31, so both shifts stay below 64.
std::uint64_t RotateLeft(std::uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

// Little-endian, whatever the machine.
std::uint64_t Read64(const unsigned char* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    return value;
}

std::uint32_t Read32(const unsigned char* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap32(value);
    }
    return value;
}

// One lane step mixes in an 8-byte word, then rotates by 31 and multiplies. MergeRound and the
// tail of Hex reuse it with a zero lane.
std::uint64_t Round(std::uint64_t lane, std::uint64_t input) {
    lane += input * kPrime2;
    return RotateLeft(lane, 31) * kPrime1;
}

std::uint64_t MergeRound(std::uint64_t hash, std::uint64_t lane) {
    hash ^= Round(0, lane);
    return hash * kPrime1 + kPrime4;
}

}  // namespace

void TextDigest::Add(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size();
    length_ += size;
    // Fewer than 32 bytes in total stay buffered: with 20 pending, adding 10 leaves 30 pending and
    // touches no lane.
    if (pendingSize_ + size < 32) {
        std::memcpy(pending_ + pendingSize_, p, size);
        pendingSize_ += size;
        return;
    }
    // A partly filled stripe is completed first. With 20 pending and 15 added, 12 bytes fill the
    // stripe, the four lanes take it, and the remaining 3 bytes go on to the loop below.
    if (pendingSize_ > 0) {
        const std::size_t fill = 32 - pendingSize_;
        std::memcpy(pending_ + pendingSize_, p, fill);
        for (int i = 0; i < 4; ++i) {
            lanes_[i] = Round(lanes_[i], Read64(pending_ + 8 * i));
        }
        p += fill;
        size -= fill;
        pendingSize_ = 0;
    }
    // The lanes in locals: the bytes read may alias a member, locals not.
    std::uint64_t v1 = lanes_[0];
    std::uint64_t v2 = lanes_[1];
    std::uint64_t v3 = lanes_[2];
    std::uint64_t v4 = lanes_[3];
    for (; size >= 32; p += 32, size -= 32) {
        v1 = Round(v1, Read64(p));
        v2 = Round(v2, Read64(p + 8));
        v3 = Round(v3, Read64(p + 16));
        v4 = Round(v4, Read64(p + 24));
    }
    lanes_[0] = v1;
    lanes_[1] = v2;
    lanes_[2] = v3;
    lanes_[3] = v4;
    // Fewer than 32 bytes remain, and they wait in pending_ for the next Add or for Hex.
    std::memcpy(pending_, p, size);
    pendingSize_ = size;
}

std::string TextDigest::Hex() const {
    std::uint64_t hash;
    // The lanes are used only once at least one full stripe has gone through them. Shorter text
    // starts from kPrime5 and is hashed wholly from pending_.
    if (length_ >= 32) {
        hash = RotateLeft(lanes_[0], 1) + RotateLeft(lanes_[1], 7) + RotateLeft(lanes_[2], 12) +
               RotateLeft(lanes_[3], 18);
        for (const std::uint64_t lane : lanes_) {
            hash = MergeRound(hash, lane);
        }
    } else {
        hash = kPrime5;
    }
    // The total byte count enters the hash, not just the length of the tail.
    hash += length_;
    const unsigned char* p = pending_;
    std::size_t size = pendingSize_;
    // The buffered tail, fewer than 32 bytes, is folded 8 bytes at a time, then 4, then 1. A
    // 13-byte tail takes one 8-byte step, one 4-byte step and one single-byte step.
    for (; size >= 8; p += 8, size -= 8) {
        hash ^= Round(0, Read64(p));
        hash = RotateLeft(hash, 27) * kPrime1 + kPrime4;
    }
    if (size >= 4) {
        hash ^= static_cast<std::uint64_t>(Read32(p)) * kPrime1;
        hash = RotateLeft(hash, 23) * kPrime2 + kPrime3;
        p += 4;
        size -= 4;
    }
    for (; size > 0; ++p, --size) {
        hash ^= *p * kPrime5;
        hash = RotateLeft(hash, 11) * kPrime1;
    }
    // Shifts and multiplies mix the high bits into the low ones before printing.
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    // The buffer holds sixteen hex digits plus the terminating NUL. %016llx keeps leading zeros,
    // so every digest has the same length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string DocumentWriter::WrittenDigest() const {
    // Writers that keep a digest override this, so calling it on one that does not is a logic
    // error.
    throw std::logic_error("this writer keeps no digest of its text");
}

void DocumentWriter::AddPyramidLink(const OverlayImage&) {
    // Only writers that override this accept pyramid links; every other writer refuses them.
    throw std::logic_error("super-overlays need the kml or kmz format");
}

void RecordedOverlays::AddPyramidLink(const OverlayImage& root) {
    // Each recorded call keeps only the argument it needs; the unused string or image is
    // default-constructed.
    calls_.push_back({Call::PyramidLink, {}, root});
}

void RecordedOverlays::BeginDocument(const std::string& title) {
    calls_.push_back({Call::BeginDocument, title, {}});
}

void RecordedOverlays::AddPhotoOverlay(const OverlayImage& photo) {
    calls_.push_back({Call::Photo, {}, photo});
}

void RecordedOverlays::BeginTileFolder(const std::string& baseName) {
    calls_.push_back({Call::BeginFolder, baseName, {}});
}

void RecordedOverlays::AddTileOverlay(const OverlayImage& tile) {
    calls_.push_back({Call::Tile, {}, tile});
}

void RecordedOverlays::EndTileFolder() {
    calls_.push_back({Call::EndFolder, {}, {}});
}

void RecordedOverlays::EndDocument() {
    calls_.push_back({Call::EndDocument, {}, {}});
}

void RecordedOverlays::AddMarkLine(std::string_view line) {
    calls_.push_back({Call::Mark, std::string(line), {}});
}

// Root paths come back in the order their links were recorded, each one the list folder joined to
// the file name. Calls already replayed have been cleared and are not listed.
std::vector<std::string> RecordedOverlays::PyramidRoots() const {
    std::vector<std::string> roots;
    for (const Recorded& recorded : calls_) {
        if (recorded.call == Call::PyramidLink) {
            roots.push_back(recorded.image.listFolder + recorded.image.fileName);
        }
    }
    return roots;
}

void RecordedOverlays::Replay() {
    // Calls reach target_ in the order they were recorded, so a document's begin, overlays and end
    // keep their nesting.
    for (const Recorded& recorded : calls_) {
        switch (recorded.call) {
            case Call::BeginDocument: target_->BeginDocument(recorded.text); break;
            case Call::Photo: target_->AddPhotoOverlay(recorded.image); break;
            case Call::BeginFolder: target_->BeginTileFolder(recorded.text); break;
            case Call::Tile: target_->AddTileOverlay(recorded.image); break;
            case Call::EndFolder: target_->EndTileFolder(); break;
            case Call::EndDocument: target_->EndDocument(); break;
            case Call::PyramidLink: target_->AddPyramidLink(recorded.image); break;
            case Call::Mark: target_->AddMarkLine(recorded.text); break;
        }
    }
    // The recording is cleared only after every call has gone through. If the target throws, the
    // recording stays intact, and a second Replay with no new calls forwards nothing.
    calls_.clear();
}

}  // namespace ortholay
