/*
 * Converts each grid point on its own into longitude and latitude in degrees.
 */
#include "georef/tm2_transform.h"

#include "georef/tm2.h"

namespace ortholay {

GeoPoint Tm2SeriesTransform::ToWgs84(GeoPoint grid) const {
    return {Tm2ToLongitude(grid.x, grid.y), Tm2ToLatitude(grid.x, grid.y)};
}

}  // namespace ortholay
