// A .prj file's bytes, as any GIS program or editor may have left them,
// through the reader a photograph's grid comes from: the bounded file read,
// the byte order mark and blanks, PROJ's WKT parser (Esri's dialect too),
// and the grid made ready with its operations to WGS84.
//
// Checks, besides the sanitizers: the only failures are those the reader
// may raise (the .prj named in each message that concerns it, and every
// message within the length limit); a grid that is made has a name and
// places a photograph without failing: its transformation is set, and a
// geographic grid refuses corners beyond 180/90 degrees while a projected
// one does not; a point either converts to finite degrees or fails as a
// point PROJ cannot convert.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "georef/crs.h"

namespace {

void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_prj: %s\n", what.c_str());
    std::abort();
}

const std::string& PrjPath() {
    static const std::string path = "/tmp/fuzz_prj." + std::to_string(::getpid()) + ".prj";
    return path;
}

void WriteInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(PrjPath().c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
        Fail("cannot write the input file");
    }
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

void CheckMessage(const ortholay::Error& error) {
    if (std::string(error.what()).size() > ortholay::kMessageLimit) {
        Fail("message beyond the length limit");
    }
}

// Four corners `size` apart from (x, y).
ortholay::GroundQuad Square(long double x, long double y, long double size) {
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
}

void CheckGrid(const ortholay::SourceGrid& grid) {
    if (grid.name.empty() || !grid.transform) {
        Fail("a grid without a name or a transformation");
    }
    // Metres as TM2 world files hold them: never a place in degrees.
    const ortholay::PhotoPlace metres = grid.Place(Square(304000, 2770626, 250));
    if (grid.geographic != metres.offTheGlobe) {
        Fail("metres placed in a geographic grid, or refused in a projected one");
    }
    const ortholay::PhotoPlace place =
        grid.Place(grid.geographic ? Square(121.5L, 25, 0.01L) : Square(304000, 2770626, 250));
    if (place.offTheGlobe || place.transform == nullptr) {
        Fail("a photograph in range refused, or placed without a transformation");
    }
    for (const ortholay::GeoPoint& point : {Square(304000, 2770626, 250).lowerLeft,
                                             ortholay::GeoPoint{121.5L, 25}}) {
        try {
            const ortholay::GeoPoint degrees = place.transform->ToWgs84(point);
            if (!std::isfinite(degrees.x) || !std::isfinite(degrees.y)) {
                Fail("a point converted to a value that is not finite");
            }
        } catch (const ortholay::PointTransformError& error) {
            CheckMessage(error);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteInput(data, size);
    const std::string& path = PrjPath();
    try {
        const ortholay::SourceGrid grid = ortholay::CreateSourceGridFromPrj(path);
        CheckGrid(grid);
    } catch (const ortholay::PrjReadError& error) {
        CheckMessage(error);
        if (!StartsWith(error.what(), "Cannot read the coordinate system of " + path + ": ")) {
            Fail("a .prj failure that does not name the file: " + std::string(error.what()));
        }
    } catch (const ortholay::NoAccurateTransformError& error) {
        CheckMessage(error);
        if (!StartsWith(error.what(), "No accurate transformation from ")) {
            Fail("a transformation failure of another text");
        }
    } catch (const ortholay::UnknownCrsError& error) {
        // Only the TWD97 grid a TWD67 one goes through can be unknown here.
        CheckMessage(error);
    } catch (const ortholay::PointTransformError& error) {
        CheckMessage(error);
    } catch (const ortholay::OutOfMemoryError& error) {
        CheckMessage(error);
    }
    return 0;
}
