// The benchmark's driver of the pyramid engine: one photograph into a
// super-overlay tree of 256-pixel tiles (or --tile-size N) under OUT/NAME,
// with its node documents, as a run with --pyramid will make it. Ground
// coordinates come from a plain linear mapping of the world file's grid
// (its cost is not what is measured here).
//
//   ortholay-bench-pyramid [--jobs N] [--tile-size N] [--no-documents] PHOTO.jpg OUT

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "georef/ground_quad.h"
#include "georef/world_file.h"
#include "output/pyramid.h"
#include "output/super_overlay.h"

namespace {

class LinearDegrees : public ortholay::GroundTransform {
public:
    ortholay::GeoPoint ToWgs84(ortholay::GeoPoint grid) const override {
        return {121.0L + (grid.x - 300000.0L) * 1e-5L, 25.0L + (grid.y - 2770000.0L) * 9e-6L};
    }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ortholay-bench-pyramid [--jobs N] [--tile-size N] [--no-documents] "
                 "PHOTO.jpg OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ortholay::PyramidOptions options;
    bool documents = true;
    std::string photo;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--jobs" && i + 1 < argc) {
            options.threads = std::atoi(argv[++i]);
        } else if (arg == "--tile-size" && i + 1 < argc) {
            options.tileSize = std::atoi(argv[++i]);
        } else if (arg == "--no-documents") {
            documents = false;
        } else if (photo.empty()) {
            photo = arg;
        } else if (out.empty()) {
            out = arg;
        } else {
            return Usage();
        }
    }
    if (photo.empty() || out.empty()) {
        return Usage();
    }
    try {
        const std::vector<std::uint8_t> jpeg = ortholay::ReadWholeFile(photo);
        const std::filesystem::path photoPath(photo);
        std::filesystem::path worldPath = photoPath;
        worldPath.replace_extension(".jgw");
        const ortholay::WorldFile world =
            ortholay::WorldFileFromItems(ortholay::ReadWorldFileItems(worldPath.string()));
        const ortholay::JpegHeader header = ortholay::ReadJpegHeader(jpeg.data(), jpeg.size());
        const ortholay::PyramidPlan plan =
            ortholay::PlanPyramid(header.width, header.height, options.tileSize);
        const std::string name = photoPath.stem().string();
        ortholay::PyramidFolder folder((std::filesystem::path(out) / name).string(), plan);
        ortholay::BuildPyramid(jpeg.data(), jpeg.size(), options, folder);
        if (documents) {
            const LinearDegrees transform;
            const ortholay::SuperOverlayPhoto overlay(name, plan, world,
                                                      ortholay::WorldFileOrigin::Centre, transform);
            overlay.WriteNodeDocuments(folder);
        }
        folder.Commit();
        std::printf("%lld tiles in %zu levels\n", static_cast<long long>(plan.tileCount),
                    plan.levels.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay(e.what()).c_str());
        return 1;
    }
    return 0;
}
