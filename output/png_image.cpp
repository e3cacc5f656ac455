// PNG images written by a small encoder of Ortholay's own rather than
// through libpng and zlib's deflate: on the benchmark's north-up pyramid
// those took 0.85 s of CPU for the 360 collar tiles (17.6 MP), more than
// the resampling. Almost all of it was deflate's match search and its
// per-byte bookkeeping, while on filtered photographs matches are rare and
// short: Huffman codes alone do nearly as well (zlib's Huffman-only strategy
// comes out 2 % larger than its run-length one). So each batch of rows is
//
//   1. filtered with Paeth (the best single filter for photographs; vectorised,
//      the encoder's side of it needs no neighbour it produces itself),
//   2. counted into one histogram of bytes and zero runs, the collar's
//      transparent pixels being runs of zeros (sixteen or more: shorter
//      ones, which a photograph has, stay literals),
//   3. written as one dynamic Huffman block: literals, two codes at a time,
//      and each zero run as a match at distance 1 after one literal zero.
//
// The stream is standard zlib in IDAT chunks; zlib's adler32 and crc32 do
// the checksums. Any PNG reader reads it (the tests read it back with
// libpng and GDAL).

#include "output/png_image.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <zlib.h>

#include "common/error.h"

namespace ortholay {

namespace {

constexpr int kMaxBits = 15;      // longest literal/length code
constexpr int kMaxClBits = 7;     // longest code of the code-length alphabet
constexpr int kLiterals = 286;    // 0-255, end of block (256), lengths (257-285)
constexpr int kEndOfBlock = 256;

// ------------------------------------------------------------------ bits

// Bits into bytes, least significant first, straight into a buffer made
// large enough beforehand (`at`); fewer than 8 bits may wait in `buffer`
// from one stretch of the file to the next.
struct BitWriter {
    std::uint64_t buffer = 0;
    int filled = 0;
    std::uint8_t* at = nullptr;

    // `count` (at most 32) low bits of `bits`.
    void put(std::uint32_t bits, int count) {
        buffer |= std::uint64_t{bits} << filled;
        filled += count;
        if (filled >= 32) {
            if constexpr (std::endian::native == std::endian::little) {
                const auto low = static_cast<std::uint32_t>(buffer);
                std::memcpy(at, &low, 4);
            } else {
                at[0] = static_cast<std::uint8_t>(buffer);
                at[1] = static_cast<std::uint8_t>(buffer >> 8);
                at[2] = static_cast<std::uint8_t>(buffer >> 16);
                at[3] = static_cast<std::uint8_t>(buffer >> 24);
            }
            at += 4;
            buffer >>= 32;
            filled -= 32;
        }
    }

    // Whole bytes out; `pad` fills the last byte with zero bits.
    void flushBytes(bool pad) {
        if (pad) {
            filled = (filled + 7) & ~7;
        }
        while (filled >= 8) {
            *at++ = static_cast<std::uint8_t>(buffer);
            buffer >>= 8;
            filled -= 8;
        }
    }
};

// Writes through `bits` into `out` past its end, at most `bound` bytes,
// and trims `out` to what was written.
template <typename Write>
void WriteBits(std::vector<std::uint8_t>& out, BitWriter& bits, std::size_t bound, Write&& write) {
    const std::size_t start = out.size();
    out.resize(start + bound + 8);
    bits.at = out.data() + start;
    write();
    out.resize(static_cast<std::size_t>(bits.at - out.data()));
    bits.at = nullptr;
}

// ------------------------------------------------------------ huffman

struct Code {
    std::uint16_t bits = 0;  // bit-reversed, ready for the writer
    std::uint8_t length = 0;
};

// Code lengths of at most `limit` bits for the `n` (at most kLiterals)
// frequencies (zero: unused), by the two-queue construction over the
// symbols sorted by frequency. Where the optimal code is too long, the
// frequencies are halved (those in use staying in use) and the code made
// again: a little worse than an optimal length-limited code, and only for
// very skewed counts.
void HuffmanLengths(const std::uint32_t* counts, std::size_t n, int limit, std::uint8_t* lengths) {
    std::array<std::uint32_t, kLiterals> freq{};
    std::copy(counts, counts + n, freq.begin());
    // A code needs two symbols: zlib's readers reject a one-symbol tree of
    // a length other than 1.
    std::size_t used = 0;
    for (std::size_t s = 0; s < n; ++s) {
        used += freq[s] != 0 ? 1 : 0;
    }
    for (std::size_t s = 0; used < 2 && s < n; ++s) {
        if (freq[s] == 0) {
            freq[s] = 1;
            ++used;
        }
    }
    for (;;) {
        // Leaves 0..used-1 (sorted), merged nodes used..2 used-2.
        std::array<std::uint64_t, 2 * kLiterals> weight{};
        std::array<std::uint16_t, 2 * kLiterals> symbol{};
        std::array<std::uint16_t, 2 * kLiterals> parent{};
        std::size_t leaves = 0;
        for (std::size_t s = 0; s < n; ++s) {
            if (freq[s] != 0) {
                symbol[leaves++] = static_cast<std::uint16_t>(s);
            }
        }
        std::sort(symbol.begin(), symbol.begin() + static_cast<std::ptrdiff_t>(leaves),
                  [&](std::uint16_t a, std::uint16_t b) {
                      return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
                  });
        for (std::size_t k = 0; k < leaves; ++k) {
            weight[k] = freq[symbol[k]];
        }
        std::size_t leaf = 0, merged = leaves, next = leaves;
        const auto take = [&] {
            // The lighter of the next leaf and the next merged node; merged
            // nodes come out in rising weight, so both queues stay sorted.
            if (leaf < leaves && (merged == next || weight[leaf] <= weight[merged])) {
                return leaf++;
            }
            return merged++;
        };
        while (next < 2 * leaves - 1) {
            const std::size_t a = take();
            const std::size_t b = take();
            weight[next] = weight[a] + weight[b];
            parent[a] = static_cast<std::uint16_t>(next);
            parent[b] = static_cast<std::uint16_t>(next);
            ++next;
        }
        // Depths from the root (the last node) down: a parent comes after
        // its children.
        std::array<std::uint8_t, 2 * kLiterals> depth{};
        for (std::size_t node = next - 1; node-- > 0;) {
            depth[node] = static_cast<std::uint8_t>(depth[parent[node]] + 1);
        }
        int longest = 0;
        std::fill(lengths, lengths + n, 0);
        for (std::size_t k = 0; k < leaves; ++k) {
            lengths[symbol[k]] = depth[k];
            longest = std::max<int>(longest, depth[k]);
        }
        if (longest <= limit) {
            return;
        }
        for (std::size_t s = 0; s < n; ++s) {
            freq[s] = freq[s] != 0 ? std::max<std::uint32_t>(1, freq[s] >> 1) : 0;
        }
    }
}

// The canonical codes of RFC 1951 (3.2.2) for the lengths, bit-reversed.
void CanonicalCodes(const std::uint8_t* lengths, std::size_t n, Code* codes) {
    int count[kMaxBits + 1] = {};
    for (std::size_t s = 0; s < n; ++s) {
        ++count[lengths[s]];
    }
    count[0] = 0;
    int next[kMaxBits + 2] = {};
    int code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (std::size_t s = 0; s < n; ++s) {
        const int length = lengths[s];
        codes[s].length = static_cast<std::uint8_t>(length);
        if (length == 0) {
            continue;
        }
        const int c = next[length]++;
        int reversed = 0;
        for (int i = 0; i < length; ++i) {
            reversed |= ((c >> i) & 1) << (length - 1 - i);
        }
        codes[s].bits = static_cast<std::uint16_t>(reversed);
    }
}

// Match lengths 3..258: their symbol (257..285) and extra bits.
struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t extraBits;
    std::uint16_t extra;
};

const std::array<LengthCode, 259>& LengthCodes() {
    static const std::array<LengthCode, 259> table = [] {
        static constexpr int kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr int kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        std::array<LengthCode, 259> t{};
        for (int i = 0; i < 29; ++i) {
            const int end = i + 1 < 29 ? kBase[i + 1] : 259;
            for (int length = kBase[i]; length < end && length <= 258; ++length) {
                t[static_cast<std::size_t>(length)] = {static_cast<std::uint16_t>(257 + i),
                                                       static_cast<std::uint8_t>(kExtra[i]),
                                                       static_cast<std::uint16_t>(length - kBase[i])};
            }
        }
        return t;
    }();
    return table;
}

// ------------------------------------------------------------- filter

inline std::uint8_t PaethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) {
        return static_cast<std::uint8_t>(a);
    }
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// One row, Paeth-filtered into `out` (`bytes` bytes after the filter type
// byte); `up` is the row above (zeros for the first row: Paeth is then
// Sub, as a reader sees it). `bpp` bytes a pixel.
void PaethRow(const std::uint8_t* row, const std::uint8_t* up, std::size_t bytes, std::size_t bpp,
              std::uint8_t* out) {
    out[0] = 4;  // Paeth
    ++out;
    const std::size_t head = std::min(bpp, bytes);
    for (std::size_t x = 0; x < head; ++x) {
        out[x] = static_cast<std::uint8_t>(row[x] - up[x]);  // a = c = 0: the predictor is b
    }
    std::size_t x = head;
#if defined(__SSE2__)
    // Eight bytes at a time in 16-bit lanes: the encoder's predictor
    // reads only the photograph's own bytes, so the lanes are independent.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 8 <= bytes; x += 8) {
        const auto load = [&](const std::uint8_t* p) {
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        };
        const __m128i a = load(row + x - bpp);
        const __m128i b = load(up + x);
        const __m128i c = load(up + x - bpp);
        const __m128i bc = _mm_sub_epi16(b, c);
        const __m128i ac = _mm_sub_epi16(a, c);
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i abc = _mm_add_epi16(ac, bc);
        const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
        // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
        const __m128i takeA = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)),
                                               _mm_set1_epi16(-1));
        const __m128i takeB = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
        const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
        const __m128i predictor = _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC));
        const __m128i value = _mm_sub_epi16(load(row + x), predictor);
        const __m128i packed = _mm_packus_epi16(_mm_and_si128(value, _mm_set1_epi16(0xff)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), packed);
    }
#endif
    for (; x < bytes; ++x) {
        out[x] = static_cast<std::uint8_t>(row[x] - PaethPredictor(row[x - bpp], up[x], up[x - bpp]));
    }
}

// Length of the run of zero bytes starting at `p` (at most `limit`).
inline std::size_t ZeroRun(const std::uint8_t* p, std::size_t limit) {
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, p + n, 8);
        if (word != 0) {
            break;
        }
        n += 8;
    }
    while (n < limit && p[n] == 0) {
        ++n;
    }
    return n;
}

inline bool ZeroBlock(const std::uint8_t* p) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return (a | b) == 0;
}

// The tokens of `data`: each byte a literal, except where sixteen zeros
// in a row start: that run, taken on to its last zero, becomes a literal
// zero and matches at distance 1 for the rest. What lies between runs goes
// to `Literals(bytes, count)` as one stretch, `Match(length)` sees the
// matches, in order. The data is looked at sixteen bytes at a time: only
// the collar's zeros (and a flat image's) make runs, a filtered
// photograph's short ones stay literals.
template <typename Literals, typename Match>
void Tokens(const std::uint8_t* data, std::size_t size, Literals&& literals, Match&& match) {
    std::size_t start = 0;  // the first byte not yet handed over
    std::size_t i = 0;
    while (i + 16 <= size) {
        if (!ZeroBlock(data + i)) {
            i += 16;
            continue;
        }
        if (i > start) {
            literals(data + start, i - start);
        }
        literals(data + i, 1);
        std::size_t run = 15 + ZeroRun(data + i + 16, size - i - 16);
        i += 1 + run;
        start = i;
        while (run >= 3) {
            // A remainder of 1 or 2 would be no match: leave it 3 or more.
            std::size_t length = std::min<std::size_t>(run, 258);
            if (run - length > 0 && run - length < 3) {
                length = run - 3;
            }
            match(length);
            run -= length;
        }
    }
    if (size > start) {
        literals(data + start, size - start);
    }
}

// `data` (filtered rows) as one dynamic Huffman block.
void WriteBlock(const std::uint8_t* data, std::size_t size, bool last, std::vector<std::uint8_t>& out,
                BitWriter& bits) {
    const auto& lengthCodes = LengthCodes();
    std::array<std::uint32_t, kLiterals> freq{};
    // Four tables of literal counts, so that a run of one byte value does
    // not wait on its own count from one byte to the next.
    std::array<std::array<std::uint32_t, 256>, 4> literalFreq{};
    Tokens(
        data, size,
        [&](const std::uint8_t* bytes, std::size_t count) {
            std::size_t k = 0;
            for (; k + 4 <= count; k += 4) {
                ++literalFreq[0][bytes[k]];
                ++literalFreq[1][bytes[k + 1]];
                ++literalFreq[2][bytes[k + 2]];
                ++literalFreq[3][bytes[k + 3]];
            }
            for (; k < count; ++k) {
                ++literalFreq[0][bytes[k]];
            }
        },
        [&](std::size_t length) { ++freq[lengthCodes[length].symbol]; });
    for (std::size_t b = 0; b < 256; ++b) {
        freq[b] = literalFreq[0][b] + literalFreq[1][b] + literalFreq[2][b] + literalFreq[3][b];
    }
    freq[kEndOfBlock] = 1;

    std::uint8_t lengths[kLiterals + 2];
    HuffmanLengths(freq.data(), freq.size(), kMaxBits, lengths);
    Code codes[kLiterals];
    CanonicalCodes(lengths, kLiterals, codes);
    std::size_t hlit = kLiterals;
    while (hlit > 257 && lengths[hlit - 1] == 0) {
        --hlit;
    }
    // Two distance codes of one bit: code 0 (distance 1) is the only one
    // used, the second makes the tree complete.
    lengths[hlit] = 1;
    lengths[hlit + 1] = 1;
    const std::size_t all = hlit + 2;

    // The code lengths, run-length coded (RFC 1951, 3.2.7): symbols 0-15,
    // 16 (repeat the last 3-6 times), 17 (3-10 zeros), 18 (11-138 zeros).
    struct ClToken {
        std::uint8_t symbol;
        std::uint8_t extra;
    };
    std::vector<ClToken> cl;
    for (std::size_t i = 0; i < all;) {
        const std::uint8_t length = lengths[i];
        std::size_t run = 1;
        while (i + run < all && lengths[i + run] == length) {
            ++run;
        }
        i += run;
        if (length == 0) {
            while (run >= 11) {
                const std::size_t n = std::min<std::size_t>(run, 138);
                cl.push_back({18, static_cast<std::uint8_t>(n - 11)});
                run -= n;
            }
            if (run >= 3) {
                cl.push_back({17, static_cast<std::uint8_t>(run - 3)});
                run = 0;
            }
        } else {
            cl.push_back({length, 0});
            --run;
            while (run >= 3) {
                const std::size_t n = std::min<std::size_t>(run, 6);
                cl.push_back({16, static_cast<std::uint8_t>(n - 3)});
                run -= n;
            }
        }
        for (; run > 0; --run) {
            cl.push_back({length, 0});
        }
    }
    std::array<std::uint32_t, 19> clFreq{};
    for (const ClToken& t : cl) {
        ++clFreq[t.symbol];
    }
    std::uint8_t clLengths[19];
    HuffmanLengths(clFreq.data(), clFreq.size(), kMaxClBits, clLengths);
    Code clCodes[19];
    CanonicalCodes(clLengths, 19, clCodes);
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::size_t hclen = 19;
    while (hclen > 4 && clLengths[kOrder[hclen - 1]] == 0) {
        --hclen;
    }

    // The block's size is known from the counts: the codes, a match's
    // extra bits and distance bit, and at most 600 bytes of header.
    std::uint64_t dataBits = 0;
    for (int symbol = 0; symbol < kLiterals; ++symbol) {
        dataBits += std::uint64_t{freq[static_cast<std::size_t>(symbol)]} *
                    (lengths[symbol] + (symbol > kEndOfBlock ? 6u : 0u));
    }
    WriteBits(out, bits, static_cast<std::size_t>(dataBits / 8) + 600, [&] {
    bits.put(last ? 1 : 0, 1);
    bits.put(2, 2);  // dynamic Huffman codes
    bits.put(static_cast<std::uint32_t>(hlit - 257), 5);
    bits.put(2 - 1, 5);
    bits.put(static_cast<std::uint32_t>(hclen - 4), 4);
    for (std::size_t i = 0; i < hclen; ++i) {
        bits.put(clLengths[kOrder[i]], 3);
    }
    static constexpr int kClExtraBits[3] = {2, 3, 7};
    for (const ClToken& t : cl) {
        bits.put(clCodes[t.symbol].bits, clCodes[t.symbol].length);
        if (t.symbol >= 16) {
            bits.put(t.extra, kClExtraBits[t.symbol - 16]);
        }
    }

    Code literalCodes[256];
    std::copy(codes, codes + 256, literalCodes);
    // The writer's state in locals for the loop, which stores through
    // bytes that could otherwise be its own members. Literals go two to a
    // put (two codes of at most 15 bits); distance code 0 is the code of
    // one bit 0.
    BitWriter w = bits;
    Tokens(
        data, size,
        [&](const std::uint8_t* bytes, std::size_t count) {
            std::size_t k = 0;
            for (; k + 2 <= count; k += 2) {
                const Code& a = literalCodes[bytes[k]];
                const Code& b = literalCodes[bytes[k + 1]];
                w.put(static_cast<std::uint32_t>(a.bits) | (static_cast<std::uint32_t>(b.bits) << a.length),
                      a.length + b.length);
            }
            if (k < count) {
                w.put(literalCodes[bytes[k]].bits, literalCodes[bytes[k]].length);
            }
        },
        [&](std::size_t length) {
            const LengthCode& l = lengthCodes[length];
            const Code& c = codes[l.symbol];
            w.put(static_cast<std::uint32_t>(c.bits) | (std::uint32_t{l.extra} << c.length) ,
                  c.length + l.extraBits + 1);
        });
    w.put(codes[kEndOfBlock].bits, codes[kEndOfBlock].length);
    w.flushBytes(last);
    bits = w;
    });
}

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Opens a chunk: its length is filled in by EndChunk.
std::size_t BeginChunk(std::vector<std::uint8_t>& out, const char* type) {
    const std::size_t at = out.size();
    PutBigEndian(out, 0);
    out.insert(out.end(), type, type + 4);
    return at;
}

void EndChunk(std::vector<std::uint8_t>& out, std::size_t at) {
    const std::size_t length = out.size() - at - 8;
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
    const std::uint8_t* typeAndData = out.data() + at + 4;
    PutBigEndian(out, static_cast<std::uint32_t>(
                          crc32(0, typeAndData, static_cast<uInt>(length + 4))));
}

}  // namespace

struct PngEncoder::State {
    std::vector<std::uint8_t> bytes;  // the file so far
    std::vector<std::uint8_t> filtered;
    std::vector<std::uint8_t> previous;  // the last row written, unfiltered
    BitWriter bits;
    std::uint32_t adler = 1;
    std::size_t rowBytes = 0;
    std::size_t bpp = 0;
};

PngEncoder::PngEncoder(std::int32_t width, std::int32_t height, int channels)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.bpp = channels == 4 ? 4 : 3;
    s.rowBytes = static_cast<std::size_t>(std::max(width, 0)) * s.bpp;
    s.previous.assign(s.rowBytes, 0);
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    s.bytes.insert(s.bytes.end(), kSignature, kSignature + 8);
    const std::size_t header = BeginChunk(s.bytes, "IHDR");
    PutBigEndian(s.bytes, static_cast<std::uint32_t>(width));
    PutBigEndian(s.bytes, static_cast<std::uint32_t>(height));
    // 8 bits, RGB (2) or RGBA (6), deflate, adaptive filtering, no interlace.
    const std::uint8_t rest[5] = {8, static_cast<std::uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0};
    s.bytes.insert(s.bytes.end(), rest, rest + 5);
    EndChunk(s.bytes, header);
}

PngEncoder::~PngEncoder() = default;

void PngEncoder::writeRows(const std::uint8_t* rows, std::size_t stride, std::int32_t count) {
    State& s = *state_;
    if (count <= 0) {
        return;
    }
    try {
        const std::size_t line = s.rowBytes + 1;
        s.filtered.resize(line * static_cast<std::size_t>(count));
        for (std::int32_t y = 0; y < count; ++y) {
            const std::uint8_t* row = rows + stride * static_cast<std::size_t>(y);
            const std::uint8_t* up = y == 0 ? s.previous.data() : row - stride;
            PaethRow(row, up, s.rowBytes, s.bpp, s.filtered.data() + line * static_cast<std::size_t>(y));
        }
        std::copy(rows + stride * static_cast<std::size_t>(count - 1),
                  rows + stride * static_cast<std::size_t>(count - 1) + s.rowBytes, s.previous.begin());
        s.adler = static_cast<std::uint32_t>(
            adler32_z(s.adler, s.filtered.data(), s.filtered.size()));
        const std::size_t chunk = BeginChunk(s.bytes, "IDAT");
        if (chunk == 8 + 25) {
            // The first IDAT opens the zlib stream: deflate, 32K window,
            // the "fastest" level hint, no dictionary.
            s.bytes.push_back(0x78);
            s.bytes.push_back(0x01);
        }
        WriteBlock(s.filtered.data(), s.filtered.size(), false, s.bytes, s.bits);
        EndChunk(s.bytes, chunk);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
}

std::vector<std::uint8_t> PngEncoder::finish() {
    State& s = *state_;
    try {
        const std::size_t chunk = BeginChunk(s.bytes, "IDAT");
        if (chunk == 8 + 25) {
            s.bytes.push_back(0x78);
            s.bytes.push_back(0x01);
        }
        // The last block: fixed codes, nothing but the end of block (code 0
        // of seven bits).
        WriteBits(s.bytes, s.bits, 4, [&] {
            s.bits.put(1, 1);
            s.bits.put(1, 2);
            s.bits.put(0, 7);
            s.bits.flushBytes(true);
        });
        PutBigEndian(s.bytes, s.adler);
        EndChunk(s.bytes, chunk);
        EndChunk(s.bytes, BeginChunk(s.bytes, "IEND"));
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    return std::move(s.bytes);
}

std::vector<std::uint8_t> EncodePng(const std::uint8_t* pixels, std::size_t stride,
                                    std::int32_t width, std::int32_t height, int channels) {
    PngEncoder encoder(width, height, channels);
    encoder.writeRows(pixels, stride, height);
    return encoder.finish();
}

}  // namespace ortholay
