// A photograph resampled into its north-up grid (georef/north_up.h), handed
// out a band of rows at a time as RGBA: alpha 255 where the pixel's centre
// lies in the photograph, and a transparent collar (0, 0, 0, 0) around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/jpeg_codec.h"
#include "georef/north_up.h"

namespace ortholay {

// Cubic convolution (Keys, a = -0.5) over the 4 x 4 source pixels around
// each position, edge pixels repeated at the photograph's border; positions
// to 1/1024 pixel (0.12 mm at most at 0.25 m a pixel), weights in fixed
// point, each axis' four summing to exactly 2^14.
//
// Each output row steps along the mapping's spans in 2^-32 pixel, with no
// conversion or division per pixel. A row whose source row drifts by at
// most 1/16 pixel a column (a photograph nearly north-up in its grid) is
// resampled in two passes of four taps: every source column it reaches at
// the row where it crosses that column, then every pixel along the row.
// Other rows take one pass of 4 x 4 taps. Either way the pixels clear of
// the photograph's border take the fast path: SSE2 (every x86-64) on whole
// RGBX pixels, or AVX2 where the processor has it; the pixels along the
// border take the same arithmetic in plain C++, which is also the path on
// other processors. All three give the same bytes.
//
// The photograph is decoded once, top to bottom, into a window of source
// rows (four bytes a pixel) that holds what the coming bands reach: for
// bands of `bandRows` output rows, the window is planned in advance from
// the mapping's control points, rows are dropped once no later band reaches
// them. A north-up or nearly north-up photograph keeps a band's height plus
// the rows its convergence skews across; a photograph turned by an angle θ
// keeps about width × sin θ rows more.
class NorthUpRaster {
public:
    // The resampling's fast path: Best picks AVX2 where the processor has
    // it, else SSE2 where built for it (every x86-64), else Portable. The
    // tests run each that the machine has against the others.
    enum class Kernel { Best, Portable, Sse2, Avx2 };
    static bool Supports(Kernel kernel);

    // Throws what the decoder throws (JpegError, OutOfMemoryError).
    NorthUpRaster(const std::uint8_t* jpeg, std::size_t size, JpegDecodeOptions options,
                  const NorthUpGrid& grid, const NorthUpMapping& mapping, std::int32_t bandRows,
                  Kernel kernel = Kernel::Best);

    // The next band (bandRows rows, fewer for the last), RGBA, rows `stride`
    // bytes apart. Decodes on the calling thread, resamples on the caller's
    // TBB arena.
    void readRows(std::uint8_t* dst, std::size_t stride, std::int32_t rows);

    // Decodes what is left of the photograph and reads its end.
    void finish();

    const std::vector<JpegWarning>& warnings() const { return decoder_.warnings(); }
    std::int32_t sourceWidth() const { return decoder_.width(); }
    std::int32_t sourceHeight() const { return decoder_.height(); }

private:
    void decodeTo(std::int64_t row);

    JpegBandDecoder decoder_;
    const NorthUpGrid& grid_;
    const NorthUpMapping& mapping_;
    std::int32_t bandRows_;
    Kernel kernel_;
    std::size_t sourceStride_;
    std::vector<std::int64_t> decodeTo_;  // per band: source rows decoded before it
    std::int64_t capacity_ = 1;           // rows of the window
    std::vector<std::uint8_t> window_;
    std::vector<const std::uint8_t*> rows_;  // the window's rows in order, for a band
    std::int64_t decoded_ = 0;
    std::int64_t nextRow_ = 0;  // the next output row
    std::size_t band_ = 0;
};

}  // namespace ortholay
