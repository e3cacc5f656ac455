// Shards of a run: what each publishes, the part documents they write, and
// the merge that gives back the unsharded run's document byte for byte.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "run/conversion_run.h"
#include "run/part_document.h"
#include "cli/shard_option.h"
#include "common/error.h"
#include "test_support.h"

namespace ortholay {
namespace {

using testing::ScratchDir;

bool WellFormed(const std::string& text) {
    xmlDocPtr parsed = xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.kml",
                                     nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    const bool ok = parsed != nullptr;
    xmlFreeDoc(parsed);
    return ok;
}

// Seven photographs, two of them unticked, one with markup in its name.
RunSettings Folder(const ScratchDir& dir) {
    // The title and href prefix carry '&' and '<', so every document built from these settings
    // must escape them and still parse as XML.
    RunSettings settings;
    settings.title = "Roads & <Rivers>";
    settings.folder = dir.str();
    settings.hrefPrefix = "https://maps.example.org/a?b=1&c=";
    // The third name holds a comment opener; the shard test later expects it to appear only
    // escaped, as "c&lt;!--d".
    const char* names[] = {"a", "b", "c<!--d", "e", "f", "g", "h"};
    for (int i = 0; i < 7; ++i) {
        const std::string name = names[i];
        // Widths run 40, 48, … 88 at height 30, so every photograph differs in size; entry 3 ("e")
        // is the only progressive JPEG.
        testing::WritePhoto(dir.str(), name, 40 + 8 * i, 30,
                            i == 3 ? testing::JpegKind::Progressive : testing::JpegKind::Baseline);
        // Entries 1 ("b") and 4 ("f") are unticked; the other five are ticked.
        settings.entries.push_back({name + ".jgw", i != 1 && i != 4});
    }
    settings.cutWidthText = "16";
    settings.cutHeightText = "$10";
    return settings;
}

// The settings are taken by value, so setting the shard here leaves the caller's copy unsharded.
// Part k of the result is shard k of count.
std::vector<std::string> Parts(RunSettings settings, std::size_t count) {
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < count; ++k) {
        settings.shard = RunShard{k, count};
        parts.push_back(RunConversion(settings));
    }
    return parts;
}

// Names each part "part-k" after its shard number and hands the parts over in the given order, so
// a caller can check that the merge does not depend on input order.
std::string Merge(const std::vector<std::string>& parts, const std::vector<std::size_t>& order) {
    std::vector<PartText> texts;
    for (const std::size_t k : order) {
        texts.push_back({"part-" + std::to_string(k), parts[k]});
    }
    return MergePartTexts(texts);
}

TEST(Shards, MergeToTheUnshardedDocumentInAnyOrder) {
    ScratchDir dir;
    // One folder serves every combination below; only the copied settings change.
    const RunSettings base = Folder(dir);
    // The kml format: marks end in LF like its lines; convert is the
    // classic format's alone.
    for (const DocumentFormat format : {DocumentFormat::Classic, DocumentFormat::Kml}) {
        for (const bool cut : {false, true}) {
            for (const bool convert : {false, true}) {
                for (const int jobs : {1, 3}) {
                    // Conversion belongs to the classic format alone, so the kml format is tried
                    // without it.
                    if (format == DocumentFormat::Kml && convert) {
                        continue;
                    }
                    RunSettings settings = base;
                    settings.format = format;
                    settings.cutOption = cut;
                    settings.convertOption = convert;
                    settings.jobs = jobs;
                    // The reference text is the unsharded run with the same settings. Every merge
                    // below must equal it byte for byte.
                    const std::string whole = RunConversion(settings);
                    // Seven equals the number of entries; nine exceeds it, so at least two shards
                    // get no entry and must still write a valid part.
                    for (const std::size_t count : {1, 2, 3, 7, 9}) {
                        SCOPED_TRACE(std::string(DocumentFormatName(format)) + ", cut " +
                                     std::to_string(cut) + ", convert " +
                                     std::to_string(convert) + ", jobs " + std::to_string(jobs) +
                                     ", shards " + std::to_string(count));
                        const std::vector<std::string> parts = Parts(settings, count);
                        // The parts are first merged in reverse order. Each one must also parse as
                        // XML on its own.
                        std::vector<std::size_t> order(count);
                        for (std::size_t k = 0; k < count; ++k) {
                            order[k] = count - 1 - k;
                            EXPECT_TRUE(WellFormed(parts[k])) << parts[k];
                        }
                        EXPECT_EQ(Merge(parts, order), whole);
                        // Rotating the reversed order by count/2 gives a second order. For seven
                        // shards, 6,5,4,3,2,1,0 becomes 3,2,1,0,6,5,4; for one shard it is
                        // unchanged.
                        std::rotate(order.begin(), order.begin() + count / 2, order.end());
                        EXPECT_EQ(Merge(parts, order), whole);
                    }
                }
            }
        }
    }
}

TEST(Shards, PublishOnlyTheirEntriesAndMoveTheProgressForAll) {
    ScratchDir dir;
    RunSettings settings = Folder(dir);
    // With entry 6 unticked, shard 0 holds an unticked entry as well as ticked ones.
    settings.entries[6].ticked = false;
    std::vector<std::size_t> started;
    std::vector<int> progress;
    RunObserver observer;
    // Records the run-wide index of each entry whose conversion starts.
    observer.entryStarted = [&](std::size_t i, const std::string&) { started.push_back(i); };
    observer.progress = [&](int p) { progress.push_back(p); };
    settings.shard = RunShard{0, 3};  // entries 0, 3 and 6 (unticked)
    const std::string part = RunConversion(settings, observer);
    // Only this shard's ticked entries start: 0 and 3. Entry 6 is skipped because it is unticked.
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 3}));
    // Progress still steps through all seven entries, not just the shard's, as 100*i/7 truncated
    // (14, 28, … 85, 100). It then reports 100 once more.
    EXPECT_EQ(progress, (std::vector<int>{0, 14, 28, 42, 57, 71, 85, 100, 100}));
    // The head mark records the shard as 0/3, the run's seven entries and the two blocks this part
    // actually writes.
    EXPECT_NE(part.find("<!-- ortholay-part v1 shard=0/3 entries=7 blocks=2 run="),
              std::string::npos);
    // Each block is preceded by a mark line with its run-wide entry index. Lines end in CRLF in
    // the classic format.
    EXPECT_NE(part.find("<!-- ortholay-entry 0 -->\r\n  <GroundOverlay>\r\n    <name>a</name>"),
              std::string::npos);
    EXPECT_NE(part.find("<!-- ortholay-entry 3 -->\r\n  <GroundOverlay>\r\n    <name>e</name>"),
              std::string::npos);
    // Neither the other shards' entries nor the unticked "h" may appear in this part.
    for (const char* other : {"<name>b</name>", "<name>c&lt;!--d</name>", "<name>f</name>",
                              "<name>h</name>"}) {
        EXPECT_EQ(part.find(other), std::string::npos) << other;
    }
    // The end mark carries the digest of every byte before its line.
    const std::size_t endMark = part.rfind("<!-- ortholay-part-end digest=");
    ASSERT_NE(endMark, std::string::npos);
    TextDigest digest;
    // rfind takes the last end mark. The digest covers every byte up to that mark, and the closing
    // tags after it are fixed text outside the digest.
    digest.Add(std::string_view(part).substr(0, endMark));
    EXPECT_EQ(part.substr(endMark), "<!-- ortholay-part-end digest=" + digest.Hex() +
                                        " -->\r\n</Folder>\r\n</kml>\r\n");
}

// XXH64 with seed 0, as the reference implementation gives it, however the
// text is cut into pieces.
TEST(TextDigest, Xxh64OfKnownTexts) {
    // Each text is fed in two pieces, cut at every position from 0 to its length, so empty first
    // and last pieces are covered too.
    const std::pair<std::string, std::string> rows[] = {
        {"", "ef46db3751d8e999"},
        {"abc", "44bc2cf5ad770999"},
        {"Nobody inspects the spammish repetition", "fbcea83c8a378bf1"},
    };
    for (const auto& [text, hex] : rows) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            TextDigest digest;
            digest.Add(std::string_view(text).substr(0, cut));
            digest.Add(std::string_view(text).substr(cut));
            EXPECT_EQ(digest.Hex(), hex) << text << " cut at " << cut;
        }
    }
    // Numbers joined by commas give a text several kilobytes long.
    std::string long_text;
    for (int i = 0; i < 1000; ++i) {
        long_text += std::to_string(i * 7919) + ",";
    }
    TextDigest whole;
    whole.Add(long_text);
    TextDigest pieces;
    // Pieces of 13 bytes straddle XXH64's 32-byte stripes. The last piece is shorter, because
    // substr stops at the end.
    for (std::size_t at = 0; at < long_text.size(); at += 13) {
        pieces.Add(std::string_view(long_text).substr(at, 13));
    }
    EXPECT_EQ(pieces.Hex(), whole.Hex());
}

TEST(RunFingerprint, ChangesWithEverySettingThatChangesTheDocument) {
    RunSettings base;
    base.title = "t";
    base.folder = "/data";
    base.hrefPrefix = "/data/";
    base.entries = {{"a.jgw", true}, {"b.jgw", false}};
    const std::string fingerprint = RunFingerprint(base, "classic");
    // The fingerprint is a fixed 16 characters whatever the settings.
    EXPECT_EQ(fingerprint.size(), 16u);
    // Each change alters the document, so each must alter the fingerprint. "fields run together"
    // keeps the concatenation "t/data" the same, so the fields must be kept apart in the
    // fingerprint. The cut texts differ only in form ("0x320", " 800"), so the raw text counts,
    // not a parsed number.
    const std::vector<std::pair<const char*, std::function<void(RunSettings&)>>> changes = {
        {"title", [](RunSettings& s) { s.title = "u"; }},
        {"folder", [](RunSettings& s) { s.folder = "/date"; }},
        {"href prefix", [](RunSettings& s) { s.hrefPrefix = "/data"; }},
        {"cut width", [](RunSettings& s) { s.cutWidthText = "0x320"; }},
        {"cut height", [](RunSettings& s) { s.cutHeightText = " 800"; }},
        {"cut", [](RunSettings& s) { s.cutOption = true; }},
        {"convert", [](RunSettings& s) { s.convertOption = true; }},
        {"origin", [](RunSettings& s) { s.origin = WorldFileOrigin::Corner; }},
        {"a tick", [](RunSettings& s) { s.entries[1].ticked = true; }},
        {"a name", [](RunSettings& s) { s.entries[0].name = "A.jgw"; }},
        {"an entry more", [](RunSettings& s) { s.entries.push_back({"c.jgw", false}); }},
        {"the order", [](RunSettings& s) { std::swap(s.entries[0], s.entries[1]); }},
        {"fields run together", [](RunSettings& s) { s.title = "t/"; s.folder = "data"; }},
        {"pyramid", [](RunSettings& s) { s.pyramid = true; }},
        {"tile size", [](RunSettings& s) { s.pyramid = true; s.pyramidTileSize = 512; }},
        {"trees' folder", [](RunSettings& s) { s.pyramid = true; s.pyramidHrefPrefix = "x_files/"; }},
        {"north-up", [](RunSettings& s) { s.northUp = true; }},
        {"grid", [](RunSettings& s) { s.sourceCrs = "EPSG:3826"; }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        RunSettings changed = base;
        change(changed);
        EXPECT_NE(RunFingerprint(changed, "classic"), fingerprint);
    }
    // The format name also enters the fingerprint.
    EXPECT_NE(RunFingerprint(base, "kml"), fingerprint);
    // Job count and shard do not change the document, so they leave the fingerprint alone; every
    // shard of one run gets the same value.
    RunSettings threads = base;
    threads.jobs = 7;
    threads.shard = RunShard{1, 2};
    EXPECT_EQ(RunFingerprint(threads, "classic"), fingerprint);
}

// A super-overlay run in three shards: each part names its trees, and the
// merge finds them in the trees' folder whole or names the part and tree.
TEST(CheckPartTrees, FindsEveryTreeAsItsShardLeftIt) {
    namespace fs = std::filesystem;
    ScratchDir dir;
    RunSettings settings = Folder(dir);
    settings.format = DocumentFormat::Kml;
    settings.pyramid = true;
    settings.pyramidTileSize = 16;
    settings.shard = RunShard{0, 3};
    // The trees' folder is placed from shard 0's part path. The assertion shows that the ".part-0"
    // suffix is dropped, giving one shared "county_files" folder for every shard.
    PlacePyramidTrees(settings, dir.str() + "/out/county.part-0.kml");
    // The shard is cleared again because Parts sets it per shard and the later unsharded run must
    // have none.
    settings.shard.reset();
    ASSERT_EQ(settings.pyramidFolder, dir.str() + "/out/county_files");
    fs::create_directories(dir.str() + "/out");
    const std::vector<std::string> parts = Parts(settings, 3);
    std::vector<PartText> texts;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        texts.push_back({"part-" + std::to_string(k), parts[k]});
    }
    const MergePlan plan = PlanMerge(texts);
    std::size_t claimed = 0;
    // Counts the merged blocks that claim a tree.
    for (const MergedBlock& block : plan.blocks) {
        claimed += block.tree ? 1 : 0;
    }
    EXPECT_EQ(claimed, 5u);  // the ticked photographs
    // Every claimed tree is found intact where its shard wrote it.
    EXPECT_NO_THROW(CheckPartTrees(plan, texts, settings.pyramidFolder));
    // Merged unsharded, the text is the one run's.
    RunSettings whole = settings;
    // Merged in the order 2, 0, 1, the parts give the unsharded run's text, pyramid included.
    EXPECT_EQ(Merge(parts, {2, 0, 1}), RunConversion(whole));

    const std::string trees = settings.pyramidFolder;
    const std::string tree = trees + "/e";  // entry 3's photograph: shard 0's
    // One damage to the tree, and how to put it back. A null undo leaves the damage in place for
    // the rows after it.
    struct Row {
        const char* what;
        std::function<void()> harm;
        std::function<void()> undo;
        std::string detail;
    };
    // The truncated tile is never restored. The rows that follow still expect "missing", so a
    // missing tree is reported as such even with a short tile inside.
    const std::vector<Row> rows = {
        {"a tile gone", [&] { fs::rename(tree + "/1/0/0.jpg", dir.str() + "/t"); },
         [&] { fs::rename(dir.str() + "/t", tree + "/1/0/0.jpg"); }, "tree " + tree + " is incomplete"},
        {"a file more", [&] { std::ofstream(tree + "/1/0/9.jpg") << "x"; },
         [&] { fs::remove(tree + "/1/0/9.jpg"); }, "tree " + tree + " is incomplete"},
        {"a tile cut short", [&] { fs::resize_file(tree + "/0/0/0.jpg", 10); }, nullptr,
         "tree " + tree + " is incomplete"},
        {"the tree gone", [&] { fs::rename(tree, dir.str() + "/e"); },
         [&] { fs::rename(dir.str() + "/e", tree); }, "tree " + tree + " is missing"},
        {"a link in its place", [&] { fs::rename(tree, dir.str() + "/e"); fs::create_directory_symlink(dir.str() + "/e", tree); },
         [&] { fs::remove(tree); fs::rename(dir.str() + "/e", tree); }, "tree " + tree + " is missing"},
    };
    // Each damage must make the check throw. The error names part-0, the shard that wrote this
    // tree, and its detail says whether the tree is incomplete or missing.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A symlink standing where the tree should be counts as missing, not as the tree it points
        // to.
        row.harm();
        try {
            CheckPartTrees(plan, texts, trees);
            ADD_FAILURE() << "checked";
        } catch (const PartDocumentError& e) {
            EXPECT_STREQ(e.what(), "Not a complete part document: part-0");
            EXPECT_EQ(e.detail(), row.detail);
        }
        if (row.undo) {
            row.undo();
        }
    }
}

// Replaces only the first occurrence. If the text is absent, it records a test failure and returns
// the text unchanged, so the row then fails visibly instead of testing nothing.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The part with its end mark's line taken out.
std::string WithoutEndMark(std::string text) {
    const std::size_t at = text.find("<!-- ortholay-part-end");
    EXPECT_NE(at, std::string::npos);
    // Erases from the mark through its line's '\n', so the part loses the whole line, CRLF
    // included.
    return at == std::string::npos ? text : text.erase(at, text.find('\n', at) + 1 - at);
}

// The part with one character of its first overlay's coordinates (an
// upper-left x of the classic box: <west>...) changed to `digit`.
std::string DigitEdited(std::string text, char digit) {
    const std::size_t at = text.find("<west>");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) {
        return text;
    }
    // Takes the character just before "</west>", the last digit of that value.
    const std::size_t last = text.find("</west>", at) - 1;
    // Writing digit+1 when the character already equals the digit guarantees a change: with '7', a
    // '7' becomes '8' and anything else becomes '7'.
    text[last] = text[last] == digit ? static_cast<char>(digit + 1) : digit;
    return text;
}

TEST(MergePartTexts, NamesWhatIsWrongWithTheParts) {
    ScratchDir dir;
    RunSettings settings = Folder(dir);
    const std::vector<std::string> parts = Parts(settings, 3);
    RunSettings retitled = settings;
    retitled.title = "Other";
    // Retitled, the run's parts carry a different run identity, so its shard 1 fits the shard
    // numbering but not the run.
    const std::string otherRun = Parts(retitled, 3)[1];
    // This part has a valid shard number, 1, but comes from a four-shard run.
    const std::string fourShards = Parts(settings, 4)[1];
    const std::string p0 = parts[0];
    const std::string p1 = parts[1];
    const std::string p2 = parts[2];
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> parts;  // name, text
        std::string message;
    };
    // Missing shards are listed as k/n, singular or plural. A duplicate names both parts, in input
    // order. The unsharded document, truncation, edits within the digest, a changed or extended
    // tail, and dropped, reordered, foreign or out-of-range entry marks all give the one "not a
    // complete part document" message naming the bad part.
    const std::vector<Row> rows = {
        {"a missing shard", {{"p2", p2}, {"p0", p0}}, "Missing part for shard 1/3"},
        {"two missing shards", {{"p1", p1}}, "Missing parts for shards 0/3, 2/3"},
        {"a duplicated shard", {{"p0", p0}, {"p1", p1}, {"again", p1}, {"p2", p2}},
         "Parts p1 and again are both shard 1/3"},
        {"another run's part", {{"p0", p0}, {"other", otherRun}, {"p2", p2}},
         "Part other belongs to another run"},
        {"another shard count", {{"p0", p0}, {"four", fourShards}, {"p2", p2}},
         "Part four is one of 4 shards, not 3"},
        {"a whole document", {{"whole", RunConversion(settings)}},
         "Not a complete part document: whole"},
        {"cut short", {{"p0", p0}, {"short", p1.substr(0, p1.size() / 2)}, {"p2", p2}},
         "Not a complete part document: short"},
        {"no end", {{"p0", p0}, {"p1", p1}, {"end", WithoutEndMark(p2)}},
         "Not a complete part document: end"},
        {"one digit edited", {{"p1", p1}, {"p0", DigitEdited(p0, '7')}, {"p2", p2}},
         "Not a complete part document: p0"},
        {"another digest", {{"p0", p0}, {"p1", p1}, {"p2", Replaced(p2, "digest=", "digest=0")}},
         "Not a complete part document: p2"},
        {"the document's end changed",
         {{"p0", p0}, {"p1", p1}, {"p2", Replaced(p2, "</Folder>\r\n</kml>", "</Folder>\r\n</kml >")}},
         "Not a complete part document: p2"},
        {"text after the end", {{"p0", p0}, {"p1", p1}, {"p2", p2 + "<kml/>\r\n"}},
         "Not a complete part document: p2"},
        {"a mark dropped",
         {{"p1", p1}, {"p2", p2}, {"p0", Replaced(p0, "<!-- ortholay-entry 3 -->\r\n", "")}},
         "Not a complete part document: p0"},
        {"marks out of order",
         {{"p1", p1}, {"p2", p2}, {"p0", Replaced(p0, "<!-- ortholay-entry 3 -->", "<!-- ortholay-entry 6 -->")}},
         "Not a complete part document: p0"},
        {"another shard's entry",
         {{"p1", p1}, {"p2", p2}, {"p0", Replaced(p0, "<!-- ortholay-entry 3 -->", "<!-- ortholay-entry 4 -->")}},
         "Not a complete part document: p0"},
        {"an entry beyond the list",
         {{"p1", p1}, {"p2", p2}, {"p0", Replaced(p0, "<!-- ortholay-entry 6 -->", "<!-- ortholay-entry 9 -->")}},
         "Not a complete part document: p0"},
        {"text before the first block",
         {{"p0", p0}, {"p1", p1}, {"p2", Replaced(p2, "\r\n<!-- ortholay-entry 2", "\r\nx\r\n<!-- ortholay-entry 2")}},
         "Not a complete part document: p2"},
        {"a mark within a line",
         {{"p0", p0}, {"p2", p2}, {"p1", Replaced(p1, "<!-- ortholay-part-end", " <!-- ortholay-part-end")}},
         "Not a complete part document: p1"},
        {"a shard beyond the count",
         {{"p0", p0}, {"p2", Replaced(p2, "shard=2/3", "shard=3/3")}},
         "Not a complete part document: p2"},
        {"another head, its digest broken",
         {{"p0", p0}, {"p1", p1}, {"p2", Replaced(p2, "<Folder>", "<Folder >")}},
         "Not a complete part document: p2"},
    };
    // Any Error subtype is accepted, but its message must match exactly; a merge that succeeds
    // fails the row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<PartText> texts;
        for (const auto& [name, text] : row.parts) {
            texts.push_back({name, text});
        }
        try {
            MergePartTexts(texts);
            ADD_FAILURE() << "merged";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
}

TEST(ShardOption, TakesKOfNTypedOrFromTheEngine) {
    struct Row {
        const char* text;
        const char* slurm;       // SLURM_ARRAY_TASK_ID
        const char* kubernetes;  // JOB_COMPLETION_INDEX
        std::size_t index;
        std::size_t count;
        const char* error;  // nullptr: accepted
    };
    const char* usage = ": expected K/N or auto/N with 0 <= K < N";
    // An explicit K ignores the environment ("3/4" with SLURM 1 gives 3). With auto and both
    // variables set, SLURM_ARRAY_TASK_ID wins. Leading spaces, trailing text, overflow, "AUTO" and
    // empty or non-numeric variables are refused.
    const Row rows[] = {
        {"0/1", nullptr, nullptr, 0, 1, nullptr},
        {"3/4", "1", nullptr, 3, 4, nullptr},
        {"auto/4", "2", nullptr, 2, 4, nullptr},
        {"auto/4", nullptr, "3", 3, 4, nullptr},
        {"auto/4", "1", "3", 1, 4, nullptr},
        {"4/4", nullptr, nullptr, 0, 0, usage},
        {"1/0", nullptr, nullptr, 0, 0, usage},
        {"-1/4", nullptr, nullptr, 0, 0, usage},
        {" 1/4", nullptr, nullptr, 0, 0, usage},
        {"1/4x", nullptr, nullptr, 0, 0, usage},
        {"1", nullptr, nullptr, 0, 0, usage},
        {"/4", nullptr, nullptr, 0, 0, usage},
        {"1/9999999999", nullptr, nullptr, 0, 0, usage},
        {"AUTO/4", "1", nullptr, 0, 0, usage},
        {"auto/4", nullptr, nullptr, 0, 0,
         ": neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set"},
        {"auto/4", "4", nullptr, 0, 0, ": SLURM_ARRAY_TASK_ID is 4, not below 4"},
        {"auto/2", nullptr, "7", 0, 0, ": JOB_COMPLETION_INDEX is 7, not below 2"},
        {"auto/4", "", nullptr, 0, 0, ": SLURM_ARRAY_TASK_ID is not a shard number: ''"},
        {"auto/4", "2x", nullptr, 0, 0, ": SLURM_ARRAY_TASK_ID is not a shard number: '2x'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Stands in for the process environment: it answers only the two variable names, from the
        // row, and returns nullptr for any other name.
        const auto environment = [&](const char* name) -> const char* {
            return std::string(name) == "SLURM_ARRAY_TASK_ID" ? row.slurm
                   : std::string(name) == "JOB_COMPLETION_INDEX" ? row.kubernetes
                                                                 : nullptr;
        };
        try {
            // A successful parse must belong to a row with no error, and must give that row's
            // index and count.
            const RunShard shard = cli::ParseShardOption(row.text, environment);
            EXPECT_EQ(row.error, nullptr);
            EXPECT_EQ(shard.index, row.index);
            EXPECT_EQ(shard.count, row.count);
        } catch (const cli::ShardOptionError& e) {
            // A refusal must belong to a row that expects an error. Its whole message is "--shard
            // ", the option text and the row's suffix.
            ASSERT_NE(row.error, nullptr) << e.what();
            EXPECT_EQ(e.what(), "--shard " + std::string(row.text) + row.error);
        }
    }
}

}  // namespace
}  // namespace ortholay
