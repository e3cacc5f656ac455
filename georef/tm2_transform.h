// The built-in ground transform: TWD97 TM2 zone 121 grid metres to degrees
// by the series of georef/tm2, each point converted on its own.
#pragma once

#include "georef/ground_quad.h"

namespace ortholay {

class Tm2SeriesTransform final : public GroundTransform {
public:
    // Longitude and latitude of one grid point. Pure arithmetic: safe from
    // any number of threads; never throws.
    GeoPoint ToWgs84(GeoPoint grid) const override;
};

}  // namespace ortholay
