// Merging the kmz parts of a sharded run: each part is an archive whose
// doc.kml is a part document and whose other entries are the images of its
// overlays. The merged archive is the one an unsharded run writes: doc.kml
// (the parts' documents merged as text, deflated as the kmz writer deflates
// it) first, then every image entry copied from its part as it is stored
// (no recompression), in the order of the merged document's hrefs.
//
// No byte of a part is trusted: doc.kml is refused when it claims or
// reaches more than a document of overlays can deflate from (it is inflated
// into a scratch file, never held in memory), it must carry its digest
// (run/part_document.h), every entry copied is checked against its CRC and
// sizes as it is copied, and a part must hold exactly the images its own
// document links.
#pragma once

#include <string>
#include <vector>

namespace ortholay {

// Whether the file starts as a zip archive does (a kmz part).
bool LooksLikeZipArchive(const std::string& path);

// Writes the merged archive to `output` through a staged file, put in place
// only when complete. Throws the errors of MergePartTexts, naming the part;
// PartDocumentError(part, detail) for an archive that cannot be read, lacks
// its doc.kml first, or holds an entry that fails its check, is missing or
// is more than its document links (the detail names the entry);
// FileCreateError(output) or StreamWriteError when the output cannot be
// written (scratch space included), never a part's error.
void MergeKmzParts(const std::vector<std::string>& paths, const std::string& output);

}  // namespace ortholay
