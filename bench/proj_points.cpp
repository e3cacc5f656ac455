// The cost of converting corners through PROJ against the built-in TM2
// series, set against the cost of decoding one photograph.
//
//   ortholay-bench-proj [PHOTO.jpg]     (default: samples/a01.jpg)
//
// Prints the time to make the TWD97 TM2 121 grid ready (once per run, the
// first time in the process and again), and, as medians of 21 rounds, the
// per-point cost of each path over 4,000 points
// (the corners of 1,000 photographs), and the time to decode PHOTO once.
// See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "georef/crs.h"
#include "georef/tm2.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

template <typename Work>
double Median(int rounds, Work work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        work();
        times.push_back(Seconds(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ortholay;
    const std::string photo = argc > 1 ? argv[1] : "samples/a01.jpg";
    constexpr int kRounds = 21;
    constexpr int kPoints = 4000;

    // The corners of 1,000 photographs of 1000 x 750 half-metre pixels,
    // spread over northern Taiwan.
    std::vector<GeoPoint> corners;
    for (int i = 0; i < kPoints / 4; ++i) {
        const long double e = 250000 + 37.5L * i, n = 2700000 + 61.25L * i;
        corners.push_back({e, n - 375});
        corners.push_back({e + 500, n - 375});
        corners.push_back({e + 500, n});
        corners.push_back({e, n});
    }

    // The first grid of a process opens PROJ's database; later ones find it
    // in PROJ's cache. A run pays the first.
    const Clock::time_point first = Clock::now();
    CreateSourceGrid("twd97-121");
    const double create = Seconds(first);
    const double createAgain = Median(kRounds, [] { CreateSourceGrid("twd97-121"); });
    const SourceGrid grid = CreateSourceGrid("twd97-121");

    volatile long double sink = 0;
    const double builtIn = Median(kRounds, [&] {
        for (const GeoPoint& p : corners) {
            sink = sink + Tm2ToLongitude(p.x, p.y) + Tm2ToLatitude(p.x, p.y);
        }
    });
    const double proj = Median(kRounds, [&] {
        for (const GeoPoint& p : corners) {
            const GeoPoint d = grid.transform->ToWgs84(p);
            sink = sink + d.x + d.y;
        }
    });

    const std::vector<std::uint8_t> bytes = ReadWholeFile(photo);
    const double decode = Median(kRounds, [&] { DecodeAndDiscard(bytes.data(), bytes.size()); });
    const JpegHeader header = ReadJpegHeader(bytes.data(), bytes.size());

    // A run of 1,000 such photographs, counting only decode and corners.
    const double withBuiltIn = decode * 1000 + builtIn;
    const double withProj = decode * 1000 + create + proj;
    std::printf("make the grid ready (once per run)   %9.3f ms (first), %.3f ms (again)\n",
                create * 1e3, createAgain * 1e3);
    std::printf("built-in TM2 series, per point       %9.3f us\n", builtIn / kPoints * 1e6);
    std::printf("PROJ, per point                      %9.3f us\n", proj / kPoints * 1e6);
    std::printf("4,000 points: built-in / PROJ        %9.3f / %.3f ms\n", builtIn * 1e3, proj * 1e3);
    std::printf("decode %s (%dx%d), once   %9.3f ms\n", photo.c_str(), header.width, header.height,
                decode * 1e3);
    std::printf("1,000 such photographs (decode + corners): built-in %.3f s, PROJ %.3f s, "
                "ratio %.4f\n", withBuiltIn, withProj, withProj / withBuiltIn);
    return 0;
}
