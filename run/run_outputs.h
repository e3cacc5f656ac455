// What a run writes, checked and locked before it writes anything:
//
// - never one of its own inputs: the document, or a super-overlay tree, that
//   would replace a photograph, a world file, a .prj, a tile the document
//   links or a folder holding any of them (compared as files, however they
//   are named) is refused;
// - never what it did not make: a super-overlay tree is replaced only where
//   the folder in its place carries Ortholay's mark (or, made before trees
//   were marked, has exactly a tree's layout);
// - one run at a time: the document, the trees' folder and each
//   photograph's tiles are locked for the run, and a second run on any of
//   them fails at once; named staging of runs that have ended is removed.
//
// The window and ortholay-cli both hold one of these around a run.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/folder_locks.h"
#include "georef/photo_paths.h"
#include "run/conversion_run.h"

namespace ortholay {

// The file at the root of every super-overlay tree Ortholay writes.
inline constexpr const char kTreeMarkName[] = ".ortholay-tree";
inline constexpr const char kTreeMarkText[] = "Ortholay super-overlay tree\n";

// Whether the folder at `path` is a super-overlay tree Ortholay made: it
// carries the mark, or (made by a version that did not mark trees) holds
// nothing but Z/X/Y.kml and Z/X/Y.jpg files and 0/0/0.kml among them.
bool IsOrtholayTree(const std::string& path);

// The name of a photograph's super-overlay tree in the trees' folder: its
// base name, below its sub-folder of the listing ("a01" for "a01.jgw",
// "2003/a01" for "2003/a01.jgw"), so that two photographs of one name in
// two sub-folders have two trees. The sub-folder is written as a kmz entry
// names it (KmzEntryName), so that "." or ".." never leads out of the
// trees' folder and the kml and kmz formats lay trees out alike; the base
// name stays as it is, as the trees of a listing without sub-folders
// always were.
std::string TreeName(const PhotoPaths& paths);

// The sub-folders of the trees folder that a tree name lies below,
// outermost first: "a/b/x" gives "a" and "a/b".
std::vector<std::string> FoldersAbove(const std::string& treeName);

class RunOutputs {
public:
    // Checks and locks what a run of `settings` writes, its document going
    // to `documentPath` (empty: none, or standard output). Throws
    // FileCreateError naming the place that may not be written (with the
    // entry whose input or tree it is), or OutputInUseError naming what
    // another run holds. Nothing is written by then.
    RunOutputs(const RunSettings& settings, const std::string& documentPath);
    ~RunOutputs();
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // Once the document is in place: removes the trees of this document
    // that it no longer links (photographs dropped since an earlier run),
    // where they are Ortholay's.
    void RemoveUnlinkedTrees();

private:
    std::vector<NameLock> locks_;
    std::string treesFolder_;
    std::vector<std::string> linkedTrees_;
    // A shard's: the only trees it may remove as unlinked.
    std::optional<std::set<std::string>> removableTrees_;
    std::vector<std::string> inputFolders_;  // canonical, to keep trees holding inputs
};

}  // namespace ortholay
