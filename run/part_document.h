// Part documents: what one shard of a run writes, and how the parts of a
// run are merged back into the document that one unsharded run writes.
//
// A part is a complete document of its format (a shard is usable alone),
// with a few XML comments that every reader skips, written by the run
// between the writer's own lines, never inside them:
//
//   ...whatever the writer puts before the first photograph...
//   <!-- ortholay-part v1 shard=K/N entries=E blocks=B run=FINGERPRINT -->
//   <!-- ortholay-entry I -->          before the block of each entry I
//   ...the writer's lines for entry I...
//   <!-- ortholay-part-end digest=DIGEST -->
//   ...what the writer's EndDocument puts last...
//
// DIGEST is the TextDigest of every byte before the end mark's line, so a
// part whose text changed after its shard wrote it is refused; what follows
// the end mark must be the end of a document of the writer's format. A
// merge keeps the text before the header and after the end mark (the same
// in every part of a run), and puts the blocks in between in list order. Inserted texts are XML-escaped by every writer, so no title, name
// or href can contain "<!--" and forge a mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/conversion_run.h"
#include "output/document_writer.h"

namespace ortholay {

// What identifies the document a run writes: every setting that changes a
// byte of it (title, folder, href prefix, cut sizes as typed, options, the
// format, every entry of the list with its tick), hashed. The thread count
// changes no byte and is left out. 16 hexadecimal digits.
std::string RunFingerprint(const RunSettings& settings, std::string_view format);

// A super-overlay tree a shard published for one entry, as its entry mark
// names it ("<!-- ortholay-entry I tree=HEXNAME:FILES:DIGEST -->"): the
// tree's folder name, and its manifest. In kml the name is the folder's in
// the trees' folder and the manifest as TreeManifest gives it; in kmz the
// name is the tree's folder inside the archive ("files/a01") and the
// manifest TreeFilesManifest's (output/kmz_writer.h), which counts the
// entries' CRCs too. A name is a relative path without "." or ".."
// segments.
struct PartTree {
    std::string name;
    std::string manifest;
};

// What a tree holds, as a shard leaves it and a merge finds it: the number
// of files and the digest of their relative paths and sizes, sorted
// ("FILES:DIGEST"). Empty when `treePath` is not a folder or holds anything
// but folders and regular files. A file missing, added, cut short or grown
// changes it; the tiles' bytes are not read, as a tree is put in place
// whole and a merge of trees on a shared file system copies nothing.
std::string TreeManifest(const std::string& treePath);

// The marks of one shard's document, as lines without a line end (the
// writer's own line end follows each).
class PartMarks {
public:
    // `settings.shard` must be set.
    PartMarks(const RunSettings& settings, std::string_view format);

    const std::string& Header() const { return header_; }
    static std::string Entry(std::size_t index);
    // The entry mark of a super-overlay's entry, naming its tree.
    static std::string Entry(std::size_t index, const PartTree& tree);
    // `digest`: the writer's WrittenDigest() as the mark is written.
    static std::string End(const std::string& digest);

private:
    std::string header_;
};

// One part as read for a merge: its name (as given, for messages) and text.
struct PartText {
    std::string name;
    std::string_view text;
};

// One entry's block of a part, as the merge puts it in its place.
struct MergedBlock {
    std::size_t part = 0;   // its part's index among those given
    std::size_t entry = 0;  // its entry's index in the run's list
    std::string_view text;
    std::optional<PartTree> tree;  // the tree its part's shard published
};

// How the unsharded run's document is made of the parts: the text before
// the first block, the blocks in list order, the text after the last.
struct MergePlan {
    std::string_view before;
    std::vector<MergedBlock> blocks;
    std::string_view after;
};

// Checks every part, and the parts against each other, and lays out the
// merged document without writing any of it. Throws as MergePartTexts.
MergePlan PlanMerge(const std::vector<PartText>& parts);

// Checks that every tree the plan's blocks claim lies in `treesFolder` as its
// shard left it: PartDocumentError naming the part, with "tree PATH is
// missing" or "tree PATH is incomplete" as its detail.
void CheckPartTrees(const MergePlan& plan, const std::vector<PartText>& parts,
                    const std::string& treesFolder);

// Writes the document a plan lays out.
void WriteMerge(const MergePlan& plan, TextSink& out);

// The document of the unsharded run, from all parts of one run in any
// order. Throws PartDocumentError for a text that is not a whole part,
// ForeignPartError for a part of another run or shard count,
// DuplicatePartError for two parts of one shard and MissingPartError for
// shards without a part; each names the part or shard.
std::string MergePartTexts(const std::vector<PartText>& parts);

// The same, written to `out` block by block: nothing is written before
// every part has been checked, and the document is never held whole.
void MergePartTexts(const std::vector<PartText>& parts, TextSink& out);

}  // namespace ortholay
