// One photograph's thumbnail as the map makes it (no cache): the best of N
// rounds, for bench/map to set beside `djpeg -scale 1/8`.
//
//     ortholay-bench-thumbnail PHOTO [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "run/thumbnails.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ortholay-bench-thumbnail PHOTO [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    double best = 1e9;
    ortholay::Thumbnail thumbnail;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        thumbnail = ortholay::MakeThumbnail(argv[1]);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("thumbnail_s %.4f\nsize %dx%d\nsource %s\n", best, thumbnail.image.width,
                thumbnail.image.height,
                thumbnail.source == ortholay::ThumbnailSource::Exif ? "exif" : "scaled");
    return 0;
}
