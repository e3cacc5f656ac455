// Merging the kmz parts of a sharded run: each part is an archive whose
// doc.kml is a part document and whose other entries are the images of its
// overlays. The merged archive is the one an unsharded run writes: doc.kml
// (the parts' documents merged as text, deflated as the kmz writer deflates
// it) first, then every image entry copied from its part as it is stored
// (no recompression), in the order of the merged document's hrefs.
#pragma once

#include <string>
#include <vector>

namespace ortholay {

// Whether the file starts as a zip archive does (a kmz part).
bool LooksLikeZipArchive(const std::string& path);

// Writes the merged archive to `output` through a staged file, put in place
// only when complete. Throws the errors of MergePartTexts, naming the part;
// PartDocumentError(part) for an archive that cannot be read or lacks its
// doc.kml first or an image its document names; FileCreateError(output) or
// StreamWriteError when the archive cannot be written.
void MergeKmzParts(const std::vector<std::string>& paths, const std::string& output);

}  // namespace ortholay
