// Merging the kmz parts of a sharded run: each part is an archive whose
// doc.kml is a part document and whose other entries are the images of its
// overlays, or the trees of its super-overlays. The merged archive is the
// one an unsharded run writes: doc.kml (the parts' documents merged as
// text, deflated as the kmz writer deflates it) first, then every image
// entry copied from its part as it is stored (no recompression), in the
// order of the merged document's hrefs, each tree's entries in the place
// of its root's link, ordered by TreeEntryBefore (output/kmz_writer.h).
//
// No byte of a part is trusted: doc.kml is refused when it claims or
// reaches more than a document of overlays can deflate from (it is inflated
// into a scratch file, never held in memory), it must carry its digest
// (run/part_document.h), every entry copied is checked against its CRC and
// sizes as it is copied, and a part must hold exactly the images its own
// document links. A tree must be whole as its entry mark names it: every
// entry its node documents link there (each node document inflated, within
// a bound, and checked against its CRC), no entry in its folder that none
// links, and its entries' paths, sizes and CRCs those of the mark's
// manifest.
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
// written (scratch space included), never a part's error. A tree's fault
// is a PartDocumentError whose detail names the entry ("entry E, which its
// tree links, is missing", "entry E is linked by no node of its tree",
// "entry E does not match its CRC") or the tree ("tree T is missing",
// "tree T does not match its mark").
void MergeKmzParts(const std::vector<std::string>& paths, const std::string& output);

}  // namespace ortholay
