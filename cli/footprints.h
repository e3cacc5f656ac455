// `ortholay-cli footprints FOLDER [NAME...] [-o FILE.geojson]`: where the
// photographs lie, as GeoJSON, for a look in a GIS or a web map before
// publishing.
#pragma once

namespace ortholay::cli {

// argv[0] is "footprints". Returns the exit status: 0, 1 when a photograph
// cannot be placed (the file is written all the same, that photograph with a
// null geometry and its error) or the command fails as a whole (an unusable
// grid, a folder that cannot be listed, an output that cannot be written),
// 2 for a usage error.
int RunFootprintsCommand(int argc, char** argv);

}  // namespace ortholay::cli
