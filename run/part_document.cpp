/*
 * Parses and merges the part documents that the shards of one run write. PartMarks produces the
 * header, entry and end marks a shard puts between the writer's lines, with RunFingerprint hashing
 * the settings into the header's run field. PlanMerge parses each text with ParsePart, which
 * checks where every mark lies, the shard's entries and the end mark's digest. It then votes for
 * the run most parts share, refuses foreign, duplicate and missing shards, and sorts every block
 * by its entry index for WriteMerge to emit between the shared leading and trailing text.
 * TreeManifest and CheckPartTrees compare the super-overlay trees found on disk with the manifests
 * the entry marks carry. Parsed parts and plans hold string_views into the input texts, so those
 * texts must outlive them.
 */
#include "run/part_document.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/decimal_number.h"
#include "common/error.h"
#include "common/platform.h"
#include "output/classic_writer.h"
#include "output/kml_writer.h"

namespace ortholay {

namespace {

constexpr std::string_view kMarkOpen = "<!-- ";
constexpr std::string_view kMarkClose = " -->";
// Every mark line starts with this prefix; ParsePart finds the header as its first occurrence in
// the text and each later mark by searching for it again.
constexpr std::string_view kMarkStart = "<!-- ortholay-";
constexpr std::string_view kHeaderWord = "ortholay-part v1";
constexpr std::string_view kEntryWord = "ortholay-entry";
constexpr std::string_view kEndWord = "ortholay-part-end";
constexpr std::string_view kDigestWord = "digest=";
// The leading space separates the tree field from the entry index that precedes it in an entry
// mark.
constexpr std::string_view kTreeWord = " tree=";

// 64-bit FNV-1a: enough to tell one run's settings from another's by
// accident; nothing here defends against a forged part.
class Fingerprint {
public:
    // Each field is preceded by its length, so that no two different lists
    // of fields hash the same text.
    void Add(std::string_view field) {
        // The length prefix keeps field boundaries apart: fields "ab","c" hash the text "2:ab1:c",
        // while "a","bc" hash "1:a2:bc".
        AddBytes(std::to_string(field.size()));
        AddBytes(":");
        AddBytes(field);
    }

    std::string Hex() const {
        // 16 zero-padded lowercase hex digits plus the terminating null, so a small hash still
        // gives 16 characters.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

private:
    void AddBytes(std::string_view bytes) {
        for (const char c : bytes) {
            hash_ ^= static_cast<unsigned char>(c);
            // The 64-bit FNV prime; together with the offset basis below this is standard FNV-1a,
            // xor then multiply for each byte.
            hash_ *= 0x100000001b3ull;
        }
    }

    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// A decimal number without sign or leading zeros (bar "0") that fits.
std::optional<std::size_t> ParseCount(std::string_view text) {
    // Leading zeros are refused so that every count has one spelling: "07" fails, "0" and "70"
    // pass.
    if (text.size() > 1 && text[0] == '0') {
        return std::nullopt;
    }
    return ParseDecimalDigits(text, 18);
}

// The mark starting at `pos` (which holds kMarkStart): its words between
// "<!-- " and " -->", and the position after its line end ("\r\n" or "\n",
// whichever the writer uses). Nothing else may stand on its line.
std::optional<std::string_view> TakeMark(std::string_view text, std::size_t pos,
                                         std::size_t* next) {
    // A mark must begin a line: at the very start of the text or right after a newline.
    if (pos != 0 && text[pos - 1] != '\n') {
        return std::nullopt;
    }
    // The line must end directly after the first " -->" found, so any text after a mark on its
    // line makes the mark invalid.
    const std::size_t close = text.find(kMarkClose, pos);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t end = close + kMarkClose.size();
    // "\r\n" is tried before "\n" so that a CRLF writer's line end is consumed whole.
    if (text.substr(end, 2) == "\r\n") {
        end += 2;
    } else if (text.substr(end, 1) == "\n") {
        end += 1;
    } else {
        return std::nullopt;
    }
    *next = end;
    // For "<!-- ortholay-entry 3 -->\n" this yields "ortholay-entry 3", and *next points just past
    // the newline.
    return text.substr(pos + kMarkOpen.size(), close - pos - kMarkOpen.size());
}

// The string_views point into the PartText's text. Each element of blocks pairs an entry index
// with that entry's text, and trees[i] belongs to blocks[i].
struct ParsedPart {
    std::string name;
    std::string_view before;  // the writer's text before the header
    std::string_view after;   // the writer's text after the end mark
    std::string run;
    std::size_t index = 0;
    std::size_t count = 0;
    std::size_t entries = 0;
    std::vector<std::pair<std::size_t, std::string_view>> blocks;
    std::vector<std::optional<PartTree>> trees;  // one per block
};

// "HEXNAME:FILES:DIGEST" after an entry mark's " tree=".
std::optional<PartTree> ParseTreeField(std::string_view field) {
    const std::size_t first = field.find(':');
    const std::size_t second =
        first == std::string_view::npos ? first : field.find(':', first + 1);
    // Two colons are required, and the name part must be non-empty with an even length, since each
    // byte is written as two hex digits: six digits give a three-byte name.
    if (second == std::string_view::npos || first == 0 || first % 2 != 0) {
        return std::nullopt;
    }
    PartTree tree;
    for (std::size_t i = 0; i < first; i += 2) {
        const auto nibble = [](char c) -> int {
            // Only lowercase hex digits are accepted, matching the kHex table that
            // PartMarks::Entry writes with.
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = nibble(field[i]);
        const int low = nibble(field[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        tree.name.push_back(static_cast<char>(high * 16 + low));
    }
    // The manifest is kept as text ("FILES:DIGEST") and later compared whole with what
    // TreeManifest finds.
    tree.manifest = std::string(field.substr(first + 1));
    // FILES must be a count as ParseCount accepts it and the digest exactly 16 characters; a
    // decoded name holding a NUL byte is refused.
    if (!ParseCount(field.substr(first + 1, second - first - 1)) ||
        field.size() - second - 1 != 16 || tree.name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // A path below the trees' folder (kml) or the archive's top (kmz),
    // never above it.
    for (std::size_t start = 0; start <= tree.name.size();) {
        const std::size_t slash = std::min(tree.name.find('/', start), tree.name.size());
        const std::string_view segment = std::string_view(tree.name).substr(start, slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        start = slash + 1;
    }
    return tree;
}

// "shard=K/N entries=E blocks=B run=HEX" after the header's first words.
bool ParseHeader(std::string_view words, ParsedPart& part, std::size_t* blockCount) {
    // Each field after the version words must be preceded by exactly one space; a double space
    // yields an empty field, which then fails the prefix checks.
    if (words.substr(0, kHeaderWord.size()) != kHeaderWord) {
        return false;
    }
    words.remove_prefix(kHeaderWord.size());
    std::vector<std::string_view> fields;
    while (!words.empty()) {
        if (words[0] != ' ') {
            return false;
        }
        words.remove_prefix(1);
        const std::size_t space = words.find(' ');
        fields.push_back(words.substr(0, space));
        words.remove_prefix(space == std::string_view::npos ? words.size() : space);
    }
    // Exactly four fields in this order, and the run fingerprint exactly 16 characters long.
    if (fields.size() != 4 || fields[0].substr(0, 6) != "shard=" ||
        fields[1].substr(0, 8) != "entries=" || fields[2].substr(0, 7) != "blocks=" ||
        fields[3].substr(0, 4) != "run=" || fields[3].size() != 4 + 16) {
        return false;
    }
    const std::string_view shard = fields[0].substr(6);
    const std::size_t slash = shard.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const auto index = ParseCount(shard.substr(0, slash));
    const auto count = ParseCount(shard.substr(slash + 1));
    const auto entries = ParseCount(fields[1].substr(8));
    const auto blocks = ParseCount(fields[2].substr(7));
    // A count of zero is refused and the index must lie below the count, so "shard=3/3" fails.
    if (!index || !count || !entries || !blocks || *count == 0 || *index >= *count) {
        return false;
    }
    part.index = *index;
    part.count = *count;
    part.entries = *entries;
    part.run = std::string(fields[3].substr(4));
    *blockCount = *blocks;
    return true;
}

// Splits a part into the writer's text around the marks and the blocks of
// its entries, checking that every mark is where the run puts it: one
// header, entry marks of this shard in rising order, one end mark.
ParsedPart ParsePart(const PartText& input) {
    ParsedPart part;
    part.name = input.name;
    const std::string_view text = input.text;
    // The lambda always throws; its ParsedPart return type lets each "return reject();" compile.
    const auto reject = [&]() -> ParsedPart { throw PartDocumentError(input.name); };

    const std::size_t headerAt = text.find(kMarkStart);
    if (headerAt == std::string_view::npos) {
        return reject();
    }
    std::size_t pos = 0;
    const auto header = TakeMark(text, headerAt, &pos);
    std::size_t blockCount = 0;
    if (!header || !ParseHeader(*header, part, &blockCount)) {
        return reject();
    }
    // Everything before the header's line is the writer's leading text, which must match exactly
    // across the parts of one run (see SameRun).
    part.before = text.substr(0, headerAt);
    // The header is followed at once by the first entry mark or the end.
    std::optional<std::size_t> open;  // the entry whose block is being read
    std::optional<PartTree> openTree;  // the super-overlay tree it claims
    std::size_t blockStart = pos;
    while (true) {
        const std::size_t at = text.find(kMarkStart, pos);
        // Right after the header, with no entry open, the next mark must start exactly where the
        // header's line ended; nothing may come between them.
        if (at == std::string_view::npos || (!open && at != pos)) {
            return reject();
        }
        std::size_t next = 0;
        const auto mark = TakeMark(text, at, &next);
        if (!mark) {
            return reject();
        }
        if (open) {
            // A block spans from the end of its entry mark's line to the start of the next mark's
            // line.
            part.blocks.emplace_back(*open, text.substr(blockStart, at - blockStart));
            part.trees.push_back(std::move(openTree));
            openTree.reset();
        }
        if (mark->substr(0, kEndWord.size() + 1) == std::string(kEndWord) + " ") {
            // The digest covers every byte before the end mark's line.
            TextDigest digest;
            digest.Add(text.substr(0, at));
            // The end mark must read "ortholay-part-end digest=" plus the digest of all text
            // before its line, covering the leading text, header and every block.
            if (mark->substr(kEndWord.size() + 1) != std::string(kDigestWord) + digest.Hex()) {
                return reject();
            }
            part.after = text.substr(next);
            break;
        }
        // Any other mark at a line start, or a mark prefix inside a block that does not start a
        // line (TakeMark fails), rejects the part.
        if (mark->substr(0, kEntryWord.size() + 1) != std::string(kEntryWord) + " ") {
            return reject();
        }
        std::string_view entryWords = mark->substr(kEntryWord.size() + 1);
        if (const std::size_t tree = entryWords.find(kTreeWord); tree != std::string_view::npos) {
            openTree = ParseTreeField(entryWords.substr(tree + kTreeWord.size()));
            if (!openTree) {
                return reject();
            }
            // The tree field is cut off so that only the index remains to parse.
            entryWords = entryWords.substr(0, tree);
        }
        const auto index = ParseCount(entryWords);
        // The entry must lie below the header's entry count, belong to this shard (index % count
        // == shard index) and rise strictly. For shard 1/3 with 7 entries, marks 1 then 4 pass,
        // while 2, or 4 then 1, fail.
        if (!index || *index >= part.entries || *index % part.count != part.index ||
            (!part.blocks.empty() && *index <= part.blocks.back().first)) {
            return reject();
        }
        open = *index;
        blockStart = next;
        pos = next;
    }
    // Nothing may follow the end mark but the end of a document.
    if (part.blocks.size() != blockCount ||
        (part.after != kKmlDocumentEnd && part.after != kClassicDocumentEnd)) {
        return reject();
    }
    return part;
}

bool SameRun(const ParsedPart& a, const ParsedPart& b) {
    // The shard index is left out, so the parts of different shards of one run compare equal.
    return a.run == b.run && a.count == b.count && a.entries == b.entries &&
           a.before == b.before && a.after == b.after;
}

}  // namespace

std::string RunFingerprint(const RunSettings& settings, std::string_view format) {
    // Fields are added in a fixed order, each length-prefixed, so the same settings and format
    // always give the same 16 digits.
    Fingerprint fingerprint;
    fingerprint.Add(format);
    fingerprint.Add(settings.title);
    fingerprint.Add(settings.folder);
    fingerprint.Add(settings.hrefPrefix);
    fingerprint.Add(settings.cutWidthText);
    fingerprint.Add(settings.cutHeightText);
    fingerprint.Add(settings.cutOption ? "cut" : "whole");
    fingerprint.Add(settings.convertOption ? "convert" : "grid");
    fingerprint.Add(settings.origin == WorldFileOrigin::Corner ? "corner" : "centre");
    // Only a super-overlay run adds its fields, so that the parts of flat
    // runs keep the fingerprints they had.
    if (settings.pyramid) {
        fingerprint.Add("pyramid");
        fingerprint.Add(std::to_string(settings.pyramidTileSize));
        fingerprint.Add(settings.pyramidHrefPrefix);
    }
    // The grid the world files are read in and north-up resampling move
    // every coordinate and image; likewise added only when set.
    if (settings.northUp) {
        fingerprint.Add("north-up");
    }
    if (!settings.sourceCrs.empty()) {
        fingerprint.Add("grid");
        fingerprint.Add(settings.sourceCrs);
    }
    // The entry count goes in before the entries themselves.
    fingerprint.Add(std::to_string(settings.entries.size()));
    for (const RunEntry& entry : settings.entries) {
        fingerprint.Add(entry.ticked ? "ticked" : "unticked");
        fingerprint.Add(entry.name);
    }
    return fingerprint.Hex();
}

PartMarks::PartMarks(const RunSettings& settings, std::string_view format) {
    // value() throws std::bad_optional_access when the shard is unset.
    const RunShard shard = settings.shard.value();
    std::size_t blocks = 0;
    // Counts the ticked entries this shard owns: with 5 entries and shard 1/2 these are entries 1
    // and 3, and ParsePart expects exactly that many blocks.
    for (std::size_t i = shard.index; i < settings.entries.size(); i += shard.count) {
        blocks += settings.entries[i].ticked ? 1 : 0;
    }
    header_.append(kMarkOpen)
        .append(kHeaderWord)
        .append(" shard=")
        .append(std::to_string(shard.index))
        .append("/")
        .append(std::to_string(shard.count))
        .append(" entries=")
        .append(std::to_string(settings.entries.size()))
        .append(" blocks=")
        .append(std::to_string(blocks))
        .append(" run=")
        .append(RunFingerprint(settings, format))
        .append(kMarkClose);
}

std::string PartMarks::Entry(std::size_t index) {
    return std::string(kMarkOpen) + std::string(kEntryWord) + " " + std::to_string(index) +
           std::string(kMarkClose);
}

std::string PartMarks::Entry(std::size_t index, const PartTree& tree) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (const char c : tree.name) {
        // Each byte of the name becomes two lowercase hex digits, high nibble first, which
        // ParseTreeField reverses.
        name.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        name.push_back(kHex[static_cast<unsigned char>(c) & 15]);
    }
    return std::string(kMarkOpen) + std::string(kEntryWord) + " " + std::to_string(index) +
           std::string(kTreeWord) + name + ":" + tree.manifest + std::string(kMarkClose);
}

std::string TreeManifest(const std::string& treePath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path top = platform::PathFromUtf8(treePath);
    // symlink_status does not follow links, so a link where the tree should be yields an empty
    // manifest, which counts as a missing tree.
    if (fs::symlink_status(top, error).type() != fs::file_type::directory) {
        return {};
    }
    std::vector<std::string> lines;
    // Iteration stops on the first error, and any error makes the manifest empty.
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end;
         it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error) {
            break;
        }
        // Folders add no line of their own, so an empty sub-folder leaves the manifest unchanged.
        if (status.type() == fs::file_type::directory) {
            continue;
        }
        // A link or special file anywhere in the tree empties the manifest.
        if (status.type() != fs::file_type::regular) {
            return {};
        }
        const std::uintmax_t size = it->file_size(error);
        if (error) {
            break;
        }
        // "/" between names on every platform: a part written on one
        // merges on another.
        lines.push_back(platform::Utf8FromPath(it->path().lexically_relative(top), true) + '\t' +
                        std::to_string(size) + '\n');
    }
    if (error) {
        return {};
    }
    // Sorting makes the digest independent of the order in which the file system lists the files.
    std::sort(lines.begin(), lines.end());
    TextDigest digest;
    for (const std::string& line : lines) {
        digest.Add(line);
    }
    return std::to_string(lines.size()) + ":" + digest.Hex();
}

void CheckPartTrees(const MergePlan& plan, const std::vector<PartText>& parts,
                    const std::string& treesFolder) {
    for (const MergedBlock& block : plan.blocks) {
        if (!block.tree) {
            continue;
        }
        const std::string path = treesFolder + "/" + block.tree->name;
        const std::string found = TreeManifest(path);
        // An empty manifest means the path is not a folder, or holds something other than folders
        // and regular files.
        if (found.empty()) {
            throw PartDocumentError(parts[block.part].name, "tree " + path + " is missing");
        }
        if (found != block.tree->manifest) {
            throw PartDocumentError(parts[block.part].name, "tree " + path + " is incomplete");
        }
    }
}

std::string PartMarks::End(const std::string& digest) {
    return std::string(kMarkOpen) + std::string(kEndWord) + " " + std::string(kDigestWord) +
           digest + std::string(kMarkClose);
}

std::string MergePartTexts(const std::vector<PartText>& inputs) {
    // Builds the whole merged document in memory through a StringSink.
    StringSink sink;
    MergePartTexts(inputs, sink);
    return std::move(sink.text());
}

void MergePartTexts(const std::vector<PartText>& inputs, TextSink& out) {
    WriteMerge(PlanMerge(inputs), out);
}

void WriteMerge(const MergePlan& plan, TextSink& out) {
    // Writes only views into the inputs, which must still be alive at this point.
    out.Write(plan.before);
    for (const MergedBlock& block : plan.blocks) {
        out.Write(block.text);
    }
    out.Write(plan.after);
}

MergePlan PlanMerge(const std::vector<PartText>& inputs) {
    if (inputs.empty()) {
        throw std::invalid_argument("MergePartTexts: no parts");
    }
    std::vector<ParsedPart> parts;
    parts.reserve(inputs.size());
    for (const PartText& input : inputs) {
        parts.push_back(ParsePart(input));
    }

    // The run is the one most parts belong to (the first part's on a tie);
    // a part of any other is foreign.
    std::size_t runOf = 0;
    // Each part counts how many parts share its run (quadratic in the part count). The strict ">"
    // keeps the earliest part on a tie: for A,B,B, part 1 wins with 2 votes.
    std::size_t best = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto votes = static_cast<std::size_t>(std::count_if(
            parts.begin(), parts.end(), [&](const ParsedPart& p) { return SameRun(p, parts[i]); }));
        if (votes > best) {
            best = votes;
            runOf = i;
        }
    }
    const ParsedPart& run = parts[runOf];
    for (const ParsedPart& part : parts) {
        if (SameRun(part, run)) {
            continue;
        }
        // A part with the same fingerprint but a different shard count gets the error that names
        // both counts.
        if (part.run == run.run && part.count != run.count) {
            throw ForeignPartError(part.name, part.count, run.count);
        }
        throw ForeignPartError(part.name);
    }

    std::map<std::size_t, const ParsedPart*> byShard;
    for (const ParsedPart& part : parts) {
        // All remaining parts share one shard count, so equal indices mean two parts claim one
        // shard.
        const auto [it, added] = byShard.emplace(part.index, &part);
        if (!added) {
            throw DuplicatePartError(it->second->name, part.name, part.index, part.count);
        }
    }
    std::vector<std::string> missing;
    // Collection stops at 11 gaps, and the 11th is replaced by "..." below: with 20 shards
    // missing, ten are listed followed by "...".
    for (std::size_t k = 0; k < run.count && missing.size() <= 10; ++k) {
        if (byShard.count(k) == 0) {
            missing.push_back(std::to_string(k) + "/" + std::to_string(run.count));
        }
    }
    if (!missing.empty()) {
        if (missing.size() > 10) {
            missing.back() = "...";
        }
        throw MissingPartError(missing);
    }

    // Every part's blocks rise in list order; the shards interleave them.
    MergePlan plan;
    plan.before = run.before;
    plan.after = run.after;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (std::size_t b = 0; b < parts[i].blocks.size(); ++b) {
            const auto& [entry, text] = parts[i].blocks[b];
            plan.blocks.push_back({i, entry, text, parts[i].trees[b]});
        }
    }
    // Each entry belongs to exactly one shard and shard indices are unique here, so entry keys
    // never repeat and the unstable sort gives a single, list order.
    std::sort(plan.blocks.begin(), plan.blocks.end(),
              [](const MergedBlock& a, const MergedBlock& b) { return a.entry < b.entry; });
    return plan;
}

}  // namespace ortholay
