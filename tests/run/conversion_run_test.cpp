/*
 * Tests for the conversion run core (RunConversion, RunConversionWithWarnings, ParseCutSize,
 * ListWorldFiles, MaxJobs) and for the ortholay-cli program, run through testing::RunCli or on a
 * pseudo-terminal. Most tests build photographs and world files in a ScratchDir and fill
 * RunSettings. Some also pass a RunObserver whose callbacks record positions, headway within
 * photographs, warnings and failures. The checks cover the returned document, the Error subclass
 * thrown with its entry and cause, or the program's exit status, standard error and output file.
 * Many loops repeat one expectation for cut on and off and for one or two jobs, so entries run in
 * turn and photographs decoded side by side must agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <tuple>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/conversion_run.h"
#include "run/folder_listing.h"
#include "common/error.h"
#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::JpegKind;
using testing::ScratchDir;

// Turns a failure handed to entryFailed into the list index of its entry. An Error carrying an
// entry gives that entry's index. An Error without one, or any other exception, gives SIZE_MAX, so
// such a failure shows up as a mismatch in the list the caller records.
std::size_t FailedEntryIndex(const std::exception_ptr& failure) {
    try {
        // Rethrowing is how the exception held in an exception_ptr gets inspected; the two
        // handlers below catch everything, so nothing leaves this function.
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.entry() ? e.entry()->index : SIZE_MAX;
    } catch (...) {
        return SIZE_MAX;
    }
}

// The table fixes the accepted form. Leading spaces are allowed, but not tabs. A sign may be used,
// or a hex prefix of $, 0x, 0X, x or X, but never both. Digits follow with nothing after them.
// Decimal values must fit an int32, while hex reads up to 32 bits as a bit pattern, so "$ffffffff"
// is -1 and "$80000000" is INT32_MIN.
TEST(ParseCutSize, FollowsTheIntegerRule) {
    struct Row {
        const char* text;
        bool valid;
        std::int32_t value;
    };
    // Worked hex case: "$320" is 3*256 + 2*16 + 0 = 800. "2147483648" is one past INT32_MAX and is
    // refused, and "$100000000" needs 33 bits and is refused, while leading zeros of any count are
    // fine.
    const Row rows[] = {
        {"800", true, 800},         {" 800", true, 800},       {"   800", true, 800},
        {"+800", true, 800},        {"$320", true, 800},       {"0x320", true, 800},
        {"0X320", true, 800},       {"x320", true, 800},       {"X320", true, 800},
        {"$ffffffff", true, -1},    {"$FFFFFFFF", true, -1},   {"$80000000", true, INT32_MIN},
        {"0", true, 0},             {"-1", true, -1},          {"-0", true, 0},
        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
        {"00000000800", true, 800}, {"$000000001", true, 1},
        {"800 ", false, 0},         {"8 00", false, 0},        {"", false, 0},
        {" ", false, 0},            {"+", false, 0},           {"-", false, 0},
        {"$", false, 0},            {"0x", false, 0},          {"abc", false, 0},
        {"12a", false, 0},          {"2147483648", false, 0},  {"-2147483649", false, 0},
        {"$100000000", false, 0},   {"-$10", false, 0},        {"+0x10", false, 0},
        {"\t800", false, 0},        {"8.0", false, 0},         {"$fg", false, 0},
    };
    for (const Row& row : rows) {
        // The text is quoted in the trace so that rows such as "" and " " can be told apart when
        // one fails.
        SCOPED_TRACE(std::string("'") + row.text + "'");
        if (row.valid) {
            EXPECT_EQ(ParseCutSize(row.text), row.value);
        } else {
            // A refused text must throw InvalidIntegerError with the text quoted in the message;
            // another exception type would escape the loop and fail the whole test.
            try {
                ParseCutSize(row.text);
                ADD_FAILURE() << "accepted";
            } catch (const InvalidIntegerError& e) {
                EXPECT_EQ(e.what(), std::string("'") + row.text + "' is not a valid integer value");
            }
        }
    }
}

// Runs the settings with only a progress callback and returns every position reported, in order;
// the settings are taken by value so one RunSettings can be edited and rerun.
std::vector<int> ProgressOf(RunSettings settings) {
    std::vector<int> positions;
    RunObserver observer;
    observer.progress = [&](int p) { positions.push_back(p); };
    RunConversion(settings, observer);
    return positions;
}

// Positions start at 0, step once per entry whether ticked or not, and end with an extra 100. With
// three entries the steps are 100*1/3 = 33, 100*2/3 = 66 and 100; with seven they are 14, 28, 42,
// 57, 71, 85 and 100, each rounded down.
TEST(RunConversion, MovesTheProgressAfterEveryEntryTickedOrNot) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    RunSettings settings;
    settings.folder = dir.str();
    EXPECT_EQ(ProgressOf(settings), (std::vector<int>{0, 100}));
    // None of these entries is ticked, so the missing b and c files are never opened and the run
    // still completes.
    settings.entries = {{"a.jgw", false}, {"b.jgw", false}, {"c.jgw", false}};
    EXPECT_EQ(ProgressOf(settings), (std::vector<int>{0, 33, 66, 100, 100}));
    // Seven ticked copies of one entry are each processed; duplicates are not merged.
    settings.entries.assign(7, RunEntry{"a.jgw", true});
    EXPECT_EQ(ProgressOf(settings), (std::vector<int>{0, 14, 28, 42, 57, 71, 85, 100, 100}));
}

// The cut texts are parsed for every ticked entry even though cutOption is left off, and a bad
// text fails the run before any file is looked at.
TEST(RunConversion, ParsesCutSizesForEveryTickedEntryOnly) {
    ScratchDir dir;  // with no world file
    RunSettings settings;
    settings.folder = dir.str();
    settings.cutWidthText = "abc";
    settings.entries = {{"a.jgw", false}};
    // With no ticked entry neither text is parsed, so "abc" causes nothing.
    EXPECT_NO_THROW(RunConversion(settings));  // nothing ticked: never parsed
    settings.entries = {{"a.jgw", true}};
    try {
        RunConversion(settings);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");  // before the missing world file
    }
    // With both texts bad, the height's message is the one thrown, so the height is checked before
    // the width.
    settings.cutHeightText = "12a";
    try {
        RunConversion(settings);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "'12a' is not a valid integer value");  // the height is named first
    }
}

// Entry a completes and moves the position to 50. Entry b's world file is valid but its photograph
// is not a JPEG, so the run throws JpegError before reaching 100.
TEST(RunConversion, StopsAtTheFailingEntryWithTheProgressOfTheLastDoneOne) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    testing::WriteText(dir.file("b.jgw"), "1 0 0 -1 0 0");
    testing::WriteText(dir.file("b.jpg"), "garbage that is no JPEG");
    RunSettings settings;
    settings.folder = dir.str();
    settings.entries = {{"a.jgw", true}, {"b.jgw", true}};
    std::vector<int> positions;
    RunObserver observer;
    observer.progress = [&](int p) { positions.push_back(p); };
    EXPECT_THROW(RunConversion(settings, observer), JpegError);
    EXPECT_EQ(positions, (std::vector<int>{0, 50}));
}

// The headway within photographs, for every way the run is organised: each
// reported entry counts up to its total, entries come in list order, the
// numbering counts ticked entries only, and the positions after each entry
// are those of a run without the callback.
TEST(RunConversion, ReportsHeadwayWithinEachPhotographInListOrder) {
    // Cut at 64 x 400, photograph a gives 192/64 = 3 columns by 1200/400 = 3 rows, which is 9
    // tiles. Photograph b gives 128/64 = 2 by 400/400 = 1, which is 2 tiles.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 192, 1200);  // 3 slices of rows; 3 x 3 tiles of 64 x 400
    testing::WritePhoto(dir.str(), "b", 128, 400);
    struct Row {
        bool cut;
        int jobs;
    };
    for (const Row row : {Row{false, 1}, Row{false, 2}, Row{true, 1}, Row{true, 2}}) {
        SCOPED_TRACE(std::string(row.cut ? "cut" : "whole") + ", jobs " + std::to_string(row.jobs));
        RunSettings settings;
        settings.folder = dir.str();
        // The unticked x.jgw does not exist. It still takes a third of the position, but it is
        // skipped in the ordinal, so b has index 2 and ordinal 2 of 2 ticked.
        settings.entries = {{"a.jgw", true}, {"x.jgw", false}, {"b.jgw", true}};
        settings.cutOption = row.cut;
        settings.cutWidthText = "64";
        settings.cutHeightText = "400";
        settings.jobs = row.jobs;
        std::vector<PhotoProgress> reports;
        RunObserver observer;
        observer.photoProgress = [&](const PhotoProgress& p) { reports.push_back(p); };
        std::vector<int> positions;
        observer.progress = [&](int p) { positions.push_back(p); };
        RunConversion(settings, observer);
        // Reporting headway within photographs leaves the positions exactly as ProgressOf gives
        // for the same list.
        EXPECT_EQ(positions, (std::vector<int>{0, 33, 66, 100, 100}));

        // Uncut, the total is the photograph's rows. The expectations below show rows reported in
        // steps of 512: a's 1200 rows arrive as 512, 1024 and then the remaining 176 to reach
        // 1200.
        const std::size_t aTotal = row.cut ? 3 * 3 : 1200;
        const std::size_t bTotal = row.cut ? 2 * 1 : 400;
        std::vector<std::size_t> aDone;
        std::vector<std::size_t> bDone;
        for (const PhotoProgress& p : reports) {
            EXPECT_EQ(p.tiles, row.cut);
            EXPECT_EQ(p.ticked, 2u);
            // Any report for a must come before every report for b; this holds even with two jobs.
            if (p.index == 0) {
                EXPECT_TRUE(bDone.empty()) << "a after b";
                EXPECT_EQ(p.ordinal, 1u);
                EXPECT_EQ(p.photoName, "a.jpg");
                EXPECT_EQ(p.total, aTotal);
                aDone.push_back(p.done);
            } else {
                EXPECT_EQ(p.index, 2u);
                EXPECT_EQ(p.ordinal, 2u);
                EXPECT_EQ(p.photoName, "b.jpg");
                EXPECT_EQ(p.total, bTotal);
                bDone.push_back(p.done);
            }
        }
        if (row.cut) {
            EXPECT_EQ(aDone, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
            EXPECT_EQ(bDone, (std::vector<std::size_t>{1, 2}));
        } else if (row.jobs == 1) {
            EXPECT_EQ(aDone, (std::vector<std::size_t>{512, 1024, 1200}));
            EXPECT_EQ(bDone, (std::vector<std::size_t>{400}));
        } else {
            // Photographs decode side by side: only the one the position
            // waits for reports, so b may have finished unseen.
            EXPECT_EQ(aDone, (std::vector<std::size_t>{512, 1024, 1200}));
            // With two jobs, b's reports may be missing, but any that come must not go backwards.
            EXPECT_TRUE(std::is_sorted(bDone.begin(), bDone.end()));
        }
    }
}

// A cancel heard within a photograph: the run ends with SilentAbort and the
// photograph in hand leaves none of its tiles.
TEST(RunConversion, CancelStopsWithinAPhotographAndLeavesNoneOfItsTiles) {
    // A 256 x 1100 photograph cut to 64 x 64 tiles, or decoded whole, has room for many reports;
    // cancelling on the first proves the flag is heard before the photograph ends.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 256, 1100);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        RunSettings settings;
        settings.folder = dir.str();
        settings.entries = {{"a.jgw", true}};
        settings.cutOption = cut;
        settings.cutWidthText = "64";
        settings.cutHeightText = "64";
        settings.jobs = 1;
        std::atomic<bool> cancel{false};
        std::size_t reports = 0;
        RunObserver observer;
        // The observer holds a pointer to the flag, and the run reads it through that pointer;
        // setting the flag from inside the callback is enough.
        observer.cancel = &cancel;
        observer.photoProgress = [&](const PhotoProgress&) {
            ++reports;
            cancel.store(true);
        };
        // Exactly one report came before the abort, so the run polls the flag between reports and
        // does not finish the photograph first.
        EXPECT_THROW(RunConversion(settings, observer), SilentAbort);
        EXPECT_EQ(reports, 1u);
        // The first tile's name is checked directly, and the scan below catches any other leftover
        // file, whole or cut.
        EXPECT_FALSE(fs::exists(dir.file("a_0_0.jpg")));
        for (const auto& entry : fs::directory_iterator(dir.str())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "a.jpg" || name == "a.jgw") << name;
        }
    }
}

// With cutOption off and no tiles to write, the photograph is still decoded to its end. A stream
// whose header is sound but whose body is damaged must fail with JpegError rather than pass on the
// header alone.
TEST(RunConversion, DecodesEveryTickedPhotographEvenWithoutTiles) {
    ScratchDir dir;
    const auto good = testing::EncodeFixtureJpeg(testing::TestPattern(64, 64), 64, 64, JpegKind::Baseline);
    // A valid header followed by a marker the decoder rejects mid-stream.
    std::vector<std::uint8_t> damaged(good.begin(), good.end() - 2);
    // These bytes replace the last two of the good fixture, as the comment above describes.
    damaged.insert(damaged.end(), {0xFF, 0xC0, 0x00, 0x02, 0xFF, 0xD9});
    testing::WriteBytes(dir.file("a.jpg"), damaged);
    testing::WriteText(dir.file("a.jgw"), "1 0 0 -1 0 0");
    RunSettings settings;
    settings.folder = dir.str();
    settings.entries = {{"a.jgw", true}};
    EXPECT_THROW(RunConversion(settings), JpegError);
}

// A failure names its entry: its index in the list and its name, whichever
// way the run goes (entries in turn, photographs decoded at once, tiles).
TEST(RunConversion, NamesTheEntryOfAFailure) {
    // The entry name "c\nd" holds a newline so that the command-line message must escape it. The
    // core error keeps the raw name.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    testing::WritePhoto(dir.str(), "b", 32, 24);
    testing::WriteText(dir.file("c\nd.jgw"), "1 0 0 -1 0 0");
    testing::WriteText(dir.file("c\nd.jpg"), "garbage that is no JPEG");
    for (const bool cut : {false, true}) {
        for (const int jobs : {1, 2}) {
            SCOPED_TRACE(std::string("cut ") + (cut ? "on" : "off") + ", jobs " + std::to_string(jobs));
            RunSettings settings;
            settings.folder = dir.str();
            // Index 3 counts the unticked x.jgw, so entry indices are positions in the full list,
            // not among ticked entries. The fifth entry repeats a, which the failure at c\nd never
            // reaches.
            settings.entries = {{"a.jgw", true}, {"x.jgw", false}, {"b.jgw", true}, {"c\nd.jgw", true},
                                {"a.jgw", true}};
            settings.cutOption = cut;
            settings.jobs = jobs;
            try {
                RunConversion(settings);
                ADD_FAILURE() << "completed";
            } catch (const JpegError& e) {
                ASSERT_TRUE(e.entry().has_value());
                EXPECT_EQ(e.entry()->index, 3u);
                EXPECT_EQ(e.entry()->name, "c\nd.jgw");
            }
        }
    }
    // The command line: the message, then the entry, its control characters
    // escaped so that each stays one line.
    std::string out, err;
    // On the command line every named entry is ticked, so c\nd.jgw is 1-based entry 3 of 4; the
    // core's index 3 above is 0-based and counts the unticked entry.
    EXPECT_EQ(testing::RunCli({dir.str(), "a.jgw", "b.jgw", "c\nd.jgw", "a.jgw"}, &out, &err), 1);
    // Everything up to the first newline is the message itself, so only the lines naming the entry
    // and its cause are compared.
    EXPECT_EQ(err.substr(err.find('\n') + 1),
              "ortholay-cli: while publishing c\\nd.jgw (entry 3 of 4)\northolay-cli: " + dir.str() +
                  "/c\\nd.jpg: the photograph cannot be decoded; it is cut short or damaged\n");
}

// Warnings come per entry, in list order, to the observer as each entry is
// done and in the result; the command line prints them on standard error.
TEST(RunConversion, ReportsWarningsOfTheEntriesPublished) {
    ScratchDir dir;
    // The second and third world-file terms are the rotation terms. Photograph a has 0.25, b has
    // none, and c has -1e-3, which shows that even a small rotation term is warned about.
    testing::WritePhoto(dir.str(), "a", 32, 24, JpegKind::Baseline, "0.5 0.25 0 -0.5 250000 2650000");
    testing::WritePhoto(dir.str(), "b", 32, 24);
    testing::WritePhoto(dir.str(), "c", 32, 24, JpegKind::Baseline, "0.5 0 -1e-3 -0.5 250000 2650000");
    for (const int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        RunSettings settings;
        settings.folder = dir.str();
        settings.entries = {{"a.jgw", true}, {"b.jgw", true}, {"c.jgw", true}};
        settings.jobs = jobs;
        std::vector<std::string> seen;
        RunObserver observer;
        // Each warning carries the list index and entry name; the expected order "0 a.jgw", "2
        // c.jgw" holds with two jobs as well.
        observer.warning = [&](const RunWarning& w) { seen.push_back(std::to_string(w.index) + " " + w.name); };
        const RunResult result = RunConversionWithWarnings(settings, observer);
        EXPECT_EQ(seen, (std::vector<std::string>{"0 a.jgw", "2 c.jgw"}));
        ASSERT_EQ(result.warnings.size(), 2u);
        EXPECT_EQ(result.warnings[0].text, "rotation terms ignored by the classic format");
        EXPECT_EQ(result.warnings[1].name, "c.jgw");
        // The classic document is the one an unrotated world file gives.
        EXPECT_NE(result.document.find("<west>250000</west>"), std::string::npos);
        // The document returned with warnings is the same as a plain run gives, so collecting
        // warnings changes nothing in the output.
        EXPECT_EQ(RunConversion(settings), result.document);
    }
    std::string out, err;
    // Warnings go to standard error even with -q, one line per entry, prefixed "warning:" and the
    // entry name.
    EXPECT_EQ(testing::RunCli({dir.str(), "-q"}, &out, &err), 0);
    EXPECT_EQ(err, "warning: a.jgw: rotation terms ignored by the classic format\n"
                   "warning: c.jgw: rotation terms ignored by the classic format\n");
}

// A super-overlay run counts each photograph's pyramid tiles as they are
// made, up to the tile count of its plan, and links every level 0 from the
// document in list order.
TEST(RunConversion, CountsPyramidTilesPerPhotograph) {
    // The unticked second b.jgw at index 1 must never report; the ticked one at index 2 is the 64
    // x 64 photograph with a single tile.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 300, 200);
    testing::WritePhoto(dir.str(), "b", 64, 64);    // one tile
    for (const int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        ScratchDir out;
        RunSettings settings;
        settings.folder = dir.str();
        settings.entries = {{"a.jgw", true}, {"b.jgw", false}, {"b.jgw", true}};
        settings.jobs = jobs;
        settings.format = DocumentFormat::Kml;
        settings.pyramid = true;
        settings.pyramidTileSize = 64;
        // Tiles and level files are written under this folder, while the document links them
        // through the relative prefix given next.
        settings.pyramidFolder = out.file("doc_files");
        settings.pyramidHrefPrefix = "doc_files/";
        std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> seen;
        RunObserver observer;
        observer.photoProgress = [&](const PhotoProgress& p) {
            EXPECT_TRUE(p.tiles);
            seen.emplace_back(p.index, static_cast<std::int64_t>(p.done),
                              static_cast<std::int64_t>(p.total));
        };
        const std::string document = RunConversion(settings, observer);
        // 300 x 200 in tiles of 64: levels of 38 x 25, 75 x 50, 150 x 100 and
        // 300 x 200 pixels: 1 + 2 + 6 + 20 tiles.
        ASSERT_FALSE(seen.empty());
        // When the index changes, the previous photograph must have ended exactly at a's 29 tiles.
        // Within one photograph each count must rise strictly and stay within its total.
        std::int64_t last = 0;
        std::size_t index = 0;
        for (const auto& [i, done, total] : seen) {
            if (i != index) {
                EXPECT_EQ(last, 29) << "the first photograph's count ends at its total";
                index = i;
                last = 0;
            }
            EXPECT_EQ(total, i == 0 ? 29 : 1);
            EXPECT_GT(done, last);
            EXPECT_LE(done, total);
            last = done;
        }
        EXPECT_EQ(std::get<0>(seen.front()), 0u);
        // The last report is b's single tile, 1 of 1, at list index 2.
        EXPECT_EQ(seen.back(), std::make_tuple(std::size_t{2}, std::int64_t{1}, std::int64_t{1}));
        // Both level-0 links appear, and a's comes before b's, following list order even when the
        // photographs are made side by side.
        const std::size_t a = document.find("<href>doc_files/a/0/0/0.kml</href>");
        const std::size_t b = document.find("<href>doc_files/b/0/0/0.kml</href>");
        EXPECT_NE(a, std::string::npos);
        EXPECT_NE(b, std::string::npos);
        EXPECT_LT(a, b);
        // Level 3 is 300 x 200 in 64-pixel tiles, which is 5 columns by 4 rows. Its last tile sits
        // at column 4 and row 3, and only a column-then-row path can have a 4 in the middle.
        EXPECT_TRUE(fs::is_regular_file(out.file("doc_files/a/3/4/3.jpg")));
        EXPECT_TRUE(fs::is_regular_file(out.file("doc_files/b/0/0/0.kml")));
    }
}

// More worker threads than the machine can run are refused before anything
// is read (9000000 crashed inside the thread library, 2147483647 took
// gigabytes); the command line calls it a usage error.
TEST(RunConversion, RefusesMoreThreadsThanTheMachineCanRun) {
    // The bound is at least 256. Every count above it is refused with ThreadCountError, whose
    // message gives the count asked for and the bound.
    EXPECT_GE(MaxJobs(), 256);
    RunSettings settings;
    // The folder does not exist, yet the error is about threads, so the job count is checked
    // before anything is listed or opened.
    settings.folder = "/nonexistent";
    settings.entries = {{"a.jgw", true}};
    for (const int jobs : {MaxJobs() + 1, 9000000, 2147483647}) {
        SCOPED_TRACE(jobs);
        settings.jobs = jobs;
        try {
            RunConversion(settings);
            ADD_FAILURE() << "ran";
        } catch (const ThreadCountError& e) {
            EXPECT_EQ(std::string(e.what()), "Too many worker threads: " + std::to_string(jobs) +
                                                 " (at most " + std::to_string(MaxJobs()) + ")");
        }
    }
    // The bound itself runs.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    settings.folder = dir.str();
    settings.jobs = MaxJobs();
    EXPECT_NO_THROW(RunConversion(settings));
    // On the command line, zero and negative counts are usage errors as well: status 2, a message
    // naming --jobs, and nothing on standard output.
    for (const std::string& jobs : std::vector<std::string>{"9000000", "2147483647", std::to_string(MaxJobs() + 1), "0", "-1"}) {
        SCOPED_TRACE(jobs);
        std::string out, err;
        EXPECT_EQ(testing::RunCli({dir.str(), "-j", jobs}, &out, &err), 2);
        EXPECT_NE(err.find("--jobs"), std::string::npos) << err;
        EXPECT_TRUE(out.empty());
    }
}

// A box that conversion cannot turn into degrees (a northing far beyond any
// latitude) is refused like a world file that cannot place the photograph.
TEST(RunConversion, RefusesABoxThatIsNotFiniteAfterConversion) {
    // The origin 1e300 is finite as a grid value. Only the conversion to degrees overflows, and
    // that failure is reported as an invalid world file naming a.jgw.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24, JpegKind::Baseline, "1 0 0 -1 1e300 1e300");
    RunSettings settings;
    settings.folder = dir.str();
    settings.entries = {{"a.jgw", true}};
    EXPECT_NO_THROW(RunConversion(settings));  // without conversion: grid values a double holds
    settings.convertOption = true;
    try {
        RunConversion(settings);
        ADD_FAILURE() << "completed";
    } catch (const InvalidWorldFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid world file " + dir.file("a.jgw"));
    }
}

// Names are matched on a ".jgw" ending in any case, including a hidden file and the folder
// old.jgw. Sub-folders are not searched, and x.jgw.txt does not match. The list comes sorted by
// byte value, so '.' (0x2E) comes before 'A' (0x41), which comes before 'b', 'c' and 'o'.
TEST(ListWorldFiles, MatchesWithoutRegardToCaseFilesAndFoldersAlike) {
    ScratchDir dir;
    testing::WriteText(dir.file("b.jgw"), "");
    testing::WriteText(dir.file("A.JGW"), "");
    testing::WriteText(dir.file("c.Jgw"), "");
    testing::WriteText(dir.file(".hidden.jgw"), "");
    testing::WriteText(dir.file("a.jpg"), "");
    testing::WriteText(dir.file("x.jgw.txt"), "");
    fs::create_directory(dir.path() / "old.jgw");
    fs::create_directory(dir.path() / "sub");
    testing::WriteText(dir.file("sub/d.jgw"), "");
    EXPECT_EQ(ListWorldFiles(dir.str()),
              (std::vector<std::string>{".hidden.jgw", "A.JGW", "b.jgw", "c.Jgw", "old.jgw"}));
    // A trailing slash is added to the folder unless it is the root, which already ends in one.
    EXPECT_EQ(HrefPrefixForFolder("/photos/2003"), "/photos/2003/");
    EXPECT_EQ(HrefPrefixForFolder("/"), "/");
}

// A folder that cannot be listed fails the run, in the core (the window's
// run and the listing) and through the command line, where an existing -o
// file stays as it was; never an empty document.
TEST(RunConversion, FailsOnAFolderThatCannotBeListed) {
    // Each folder here fails in its own way. One is missing, one is a plain file, one is a path
    // under a file, one is a dangling link, one is over PATH_MAX, one has a component over
    // NAME_MAX, and one is empty. All must give the same FileOpenError, whatever the entries.
    ScratchDir dir;
    testing::WriteText(dir.file("plain"), "not a folder");
    fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
    // Paths longer than the system takes: the whole, or one name in it.
    std::string tooLong = dir.str();
    // Components of 201 bytes are added until the whole path passes PATH_MAX; each component stays
    // under NAME_MAX.
    while (tooLong.size() <= PATH_MAX) {
        tooLong += "/" + std::string(200, 'd');
    }
    // A single name one byte longer than NAME_MAX.
    const std::string nameTooLong = dir.file(std::string(NAME_MAX + 1, 'n'));
    const std::string folders[] = {dir.file("photoz"), dir.file("plain"), dir.file("plain/sub"),
                                   dir.file("dangling"), tooLong, nameTooLong, ""};
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder.substr(0, 120));
        // Messages are cut at a fixed length: a path beyond what the
        // system takes is shown up to the cut.
        const std::string message = CutText("Cannot open file " + folder);
        RunSettings settings;
        settings.folder = folder;
        // The run fails even with no entries or only unticked ones, so the folder is opened before
        // the entry list is looked at.
        for (const auto& entries : {std::vector<RunEntry>{}, std::vector<RunEntry>{{"a.jgw", false}},
                                    std::vector<RunEntry>{{"a.jgw", true}}}) {
            settings.entries = entries;
            try {
                RunConversion(settings);
                ADD_FAILURE() << "the run completed";
            } catch (const FileOpenError& e) {
                EXPECT_EQ(e.what(), message);
            }
        }
        try {
            ListWorldFiles(folder);
            ADD_FAILURE() << "listed";
        } catch (const FileOpenError& e) {
            EXPECT_EQ(e.what(), message);
        }
        // The empty folder is checked in the core only; the command-line half below needs a folder
        // argument.
        if (folder.empty()) {
            continue;
        }
        testing::WriteText(dir.file("aerial.kml"), "a good document");
        std::string out, err;
        EXPECT_EQ(testing::RunCli({folder, "-o", dir.file("aerial.kml")}, &out, &err), 1);
        // MessageForDisplay turns the core message into what the program prints, and the existing
        // -o document is left as written above.
        EXPECT_EQ(err, MessageForDisplay(message) + "\n");
        EXPECT_EQ(testing::ReadText(dir.file("aerial.kml")), "a good document");
    }
}

// A folder the user may not read, through the command line run as an
// unprivileged user (for root every folder is readable).
TEST(RunConversion, FailsOnAFolderTheUserMayNotRead) {
    // As root, setpriv drops to the uid and gid in the command below. Without it, root could read
    // the closed folder and the test would prove nothing, so it is skipped.
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "no setpriv to drop root's rights";
    }
    constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    ScratchDir dir;
    // The command runs a copy of the program kept in the scratch folder, whose mode lets every
    // user read and run it.
    fs::copy_file(ORTHOLAY_CLI, dir.file("ortholay-cli"));
    fs::permissions(dir.file("ortholay-cli"), kOpen);
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directory(dir.path() / "closed");
    testing::WritePhoto(dir.file("closed"), "a", 32, 24);
    // Only the owner may enter or list the closed folder, so the run as another user fails at the
    // listing.
    fs::permissions(dir.path() / "closed", fs::perms::owner_all);
    testing::WriteText(dir.file("aerial.kml"), "a good document");
    // The document is writable by every user, so its unchanged content afterwards shows that the
    // failed run left it alone, not that its mode kept the run out.
    fs::permissions(dir.file("aerial.kml"), fs::perms::all);
    const std::string command =
        std::string(::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "") + "'" +
        dir.file("ortholay-cli") + "' '" + dir.file("closed") + "' -o '" + dir.file("aerial.kml") + "' 2> '" +
        dir.file("err") + "' < /dev/null";
    // std::system runs the line through the shell, which sends standard error to the err file and
    // reads standard input from /dev/null.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The program prints the core message with a period after it and nothing more, because the
    // failure is the folder's and belongs to no entry.
    EXPECT_EQ(testing::ReadText(dir.file("err")), "Cannot open file " + dir.file("closed") + ".\n");
    EXPECT_EQ(testing::ReadText(dir.file("aerial.kml")), "a good document");
}

// ---- through the command-line program ----

TEST(Cli, WritesTheTwoPhotographExampleByteForByte) {
    // Worked box: 4000 x 3000 pixels at 0.25 gives 1000 by 750 grid units. So south is 2771000.875
    // - 750 = 2770250.875, and east is 305000.125 + 1000 = 306000.125 for a01 and 307000.125 for
    // a02.
    ScratchDir dir;
    const auto jpeg = testing::EncodeFixtureJpeg(testing::TestPattern(4000, 3000), 4000, 3000,
                                                 JpegKind::Baseline, 50);
    testing::WriteBytes(dir.file("a01.jpg"), jpeg);
    testing::WriteBytes(dir.file("a02.jpg"), jpeg);
    // CRLF line endings in the world files are accepted.
    testing::WriteText(dir.file("a01.jgw"), "0.25\r\n0\r\n0\r\n-0.25\r\n305000.125\r\n2771000.875\r\n");
    testing::WriteText(dir.file("a02.jgw"), "0.25\r\n0\r\n0\r\n-0.25\r\n306000.125\r\n2771000.875\r\n");
    std::string out, err;
    // The -p prefix is put in front of each photograph's name verbatim, backslashes included, and
    // the document goes to standard output.
    ASSERT_EQ(testing::RunCli({dir.str(), "-p", "D:\\aerial\\"}, &out, &err), 0) << err;
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<kml xmlns=\"http://earth.google.com/kml/2.0\">\r\n"
        "<Folder>\r\n"
        "<name>92年台北東區航照</name>\r\n";
    for (const char* photo : {"a01", "a02"}) {
        const bool first = std::string(photo) == "a01";
        expected += std::string("  <GroundOverlay>\r\n") +
                    "    <name>" + photo + "</name>\r\n"
                    "    <visibility>0</visibility>\r\n"
                    "    <description>" + photo + "</description>\r\n"
                    "    <Icon><href>D:\\aerial\\" + photo + ".jpg</href></Icon>\r\n"
                    "    <LatLonBox id=\"" + photo + "\">\r\n"
                    "      <north>2771000.875</north>\r\n"
                    "      <south>2770250.875</south>\r\n"
                    "      <east>" + (first ? "306000.125" : "307000.125") + "</east>\r\n"
                    "      <west>" + (first ? "305000.125" : "306000.125") + "</west>\r\n"
                    "      <rotation>0</rotation>\r\n"
                    "    </LatLonBox>\r\n"
                    "  </GroundOverlay>\r\n";
    }
    expected += "</Folder>\r\n</kml>\r\n";
    EXPECT_EQ(out, expected);
    // Line count: 4 header lines, 13 lines per overlay for two overlays, and 2 closing lines, so 4
    // + 26 + 2 = 32, each ending in CRLF.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 32);
    // Writing to standard output leaves the folder exactly as it was, with no file added.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a01.jgw", "a01.jpg", "a02.jgw", "a02.jpg"}));
}

TEST(Cli, ReportsEachFailureWithThePeriodRuleAndWritesNoOutput) {
    struct Row {
        const char* name;
        std::function<void(const ScratchDir&)> setUp;
        std::vector<std::string> extraArgs;
        // Only the first "$" is replaced, and each row has at most one.
        std::string message;  // "$" stands for the scratch folder
        std::string cause;    // the line naming the file at fault, if any
    };
    const std::vector<Row> rows = {
        {"bad cut width", [](const ScratchDir& d) { testing::WritePhoto(d.str(), "a", 32, 24); },
         {"--cut-width", "abc"}, "'abc' is not a valid integer value.", ""},
        {"missing world file", [](const ScratchDir&) {}, {}, "Cannot open file $/a.jgw.", ""},
        {"missing photograph", [](const ScratchDir& d) { testing::WriteText(d.file("a.jgw"), "x"); },
         {}, "Cannot open file $/a.jpg.", ""},
        {"bad number after a good photograph",
         [](const ScratchDir& d) { testing::WritePhoto(d.str(), "a", 32, 24, JpegKind::Baseline, "1 0 0 -1 1e5000 2"); },
         {}, "'1e5000' is not a valid floating point value.",
         "ortholay-cli: $/a.jgw, line 1: \"1e5000\" is not a number\n"},
        {"too few items",
         [](const ScratchDir& d) { testing::WritePhoto(d.str(), "a", 32, 24, JpegKind::Baseline, "1 0 0 -1"); },
         {}, "List index out of bounds (4)",
         "ortholay-cli: $/a.jgw, line 2: missing; a world file has six lines, one number each\n"},
        {"empty photograph",
         [](const ScratchDir& d) {
             testing::WriteText(d.file("a.jgw"), "1 0 0 -1 0 0");
             testing::WriteText(d.file("a.jpg"), "");
         },
         {}, "JPEG error #41.",
         "ortholay-cli: $/a.jpg: the photograph cannot be decoded; it is cut short or damaged\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        row.setUp(dir);
        ScratchDir outDir;
        const std::string output = outDir.file("out.kml");
        std::vector<std::string> args = {dir.str(), "a.jgw", "-o", output};
        args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
        std::string out, err;
        // The output sits in a separate scratch folder, so its absence afterwards shows that the
        // failed run created nothing.
        EXPECT_EQ(testing::RunCli(args, &out, &err), 1);
        std::string message = row.message;
        if (const auto at = message.find('$'); at != std::string::npos) {
            message.replace(at, 1, dir.str());
        }
        // The message alone on its line, then the entry it belongs to.
        std::string cause = row.cause;
        if (const auto at = cause.find('$'); at != std::string::npos) {
            cause.replace(at, 1, dir.str());
        }
        // The message stands alone on the first line. The entry line follows, then the cause line
        // when the row has one, and an empty cause adds nothing.
        EXPECT_EQ(err, message + "\northolay-cli: while publishing a.jgw (entry 1 of 1)\n" + cause);
        EXPECT_FALSE(fs::exists(output));
        EXPECT_TRUE(out.empty());
    }
}

TEST(Cli, KeepsAnExistingOutputOnFailureAndReplacesItOnSuccess) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    const std::string output = dir.file("doc.kml");
    testing::WriteText(output, "previous");
    std::string out, err;
    // The run stops at missing.jgw after a.jgw has been done, and the previous document stays
    // untouched.
    EXPECT_EQ(testing::RunCli({dir.str(), "a.jgw", "missing.jgw", "-o", output}, &out, &err), 1);
    EXPECT_EQ(testing::ReadText(output), "previous");
    // The -t title is escaped for XML: & becomes &amp;, < becomes &lt; and > becomes &gt;.
    EXPECT_EQ(testing::RunCli({dir.str(), "-o", output, "-t", "Roads & <Rivers>"}, &out, &err), 0) << err;
    const std::string doc = testing::ReadText(output);
    EXPECT_NE(doc.find("<name>Roads &amp; &lt;Rivers&gt;</name>\r\n"), std::string::npos);
    // Without -p, the href is the folder path joined to the photograph's name with a slash.
    EXPECT_NE(doc.find("<href>" + dir.str() + "/a.jpg</href>"), std::string::npos);
}

// -o through a symbolic link replaces the link's target and keeps the link;
// the replaced document keeps its permission bits.
TEST(Cli, WritesThroughALinkKeepingItAndTheDocumentsMode) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    fs::create_directory(dir.path() / "published");
    testing::WriteText(dir.file("published/aerial.kml"), "previous");
    // Mode 0600 is set to show that the new document takes the old one's permission bits rather
    // than defaults.
    fs::permissions(dir.file("published/aerial.kml"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("published/aerial.kml", dir.path() / "current.kml");
    std::string out, err;
    ASSERT_EQ(testing::RunCli({dir.str(), "-o", dir.file("current.kml")}, &out, &err), 0) << err;
    EXPECT_TRUE(fs::is_symlink(dir.file("current.kml")));
    EXPECT_EQ(fs::read_symlink(dir.file("current.kml")), "published/aerial.kml");
    EXPECT_NE(testing::ReadText(dir.file("published/aerial.kml")).find("<href>" + dir.str() + "/a.jpg</href>"),
              std::string::npos);
    EXPECT_EQ(fs::status(dir.file("published/aerial.kml")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // The scratch folder holds only what was made here, so no temporary file is left beside the
    // link.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.jgw", "a.jpg", "current.kml", "published"}));
}

// ortholay-cli with its standard error on a pseudo-terminal, standard output
// to /dev/null; returns the exit status and what the terminal received.
int RunCliOnTerminal(const std::vector<std::string>& args, std::string* terminal) {
    // Both ends of the pseudo-terminal stay -1 if openpty fails, and the function then returns -1
    // before forking.
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(slave, STDERR_FILENO);
        // In the child, stdout and stdin both go to /dev/null, so only standard error reaches the
        // terminal; the master is closed because only the parent reads it.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDIN_FILENO);
        ::close(master);
        // execv takes a null-terminated array of non-const pointers, so the argument strings are
        // cast. They stay alive because args outlives the call. Status 127 is left if execv
        // returns.
        std::vector<char*> argv{const_cast<char*>(ORTHOLAY_CLI)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(ORTHOLAY_CLI, argv.data());
        ::_exit(127);
    }
    ::close(slave);
    // The parent closed its own slave copy just before this. Otherwise the master would never
    // report an end, and the loop below would wait forever.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // A read of zero or less ends the loop, which happens once no process holds the slave open
        // any more.
        if (n <= 0) {
            break;  // EIO once the child has closed the terminal
        }
        terminal->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// On a terminal the progress line shows a bar and a percentage, moves tile
// by tile, and is cleared when the run ends, however it ends: a failure's
// message then stands alone on its line. -q shows nothing.
TEST(Cli, ShowsAProgressLineOnATerminalAndClearsIt) {
    // Photograph a is 256 x 256, so the success row cut at 64 makes 4 x 4 = 16 tiles to move the
    // bar. b.jgw has no photograph, so the failure row stops at b.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 256, 256);
    testing::WriteText(dir.file("b.jgw"), "1 0 0 -1 0 0");
    const std::string out = dir.file("out.kml");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        // "\r\033[K" is a carriage return followed by the erase-to-end-of-line sequence, which
        // clears the progress line.
        std::string ending;  // what the terminal received last
        bool progress;
        std::string shown;  // somewhere on the line
    };
    const Row rows[] = {
        {"success", {dir.str(), "a.jgw", "-x", "--cut-width", "64", "--cut-height", "64", "-o", out},
         0, "\r\033[K", true, "] 100%"},
        {"failure", {dir.str(), "a.jgw", "b.jgw", "-o", out},
         1,
         "\r\033[KCannot open file " + dir.file("b.jpg") +
             ".\r\northolay-cli: while publishing b.jgw (entry 2 of 2)\r\n",
         true, "]   0%"},
        {"quiet", {dir.str(), "a.jgw", "-q", "-o", out}, 0, "", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string terminal;
        EXPECT_EQ(RunCliOnTerminal(row.args, &terminal), row.status);
        ASSERT_GE(terminal.size(), row.ending.size());
        // Only the tail is compared; everything before it is the progress line.
        EXPECT_EQ(terminal.substr(terminal.size() - row.ending.size()), row.ending);
        if (row.progress) {
            EXPECT_NE(terminal.find(row.shown), std::string::npos) << terminal;
            // The progress is rewritten in place with carriage returns, so no newline may appear
            // before the ending.
            EXPECT_EQ(terminal.substr(0, terminal.size() - row.ending.size()).find('\n'),
                      std::string::npos)
                << "one line, rewritten in place";
        } else {
            // With -q a successful run writes nothing at all to the terminal.
            EXPECT_EQ(terminal, "");
        }
    }
}

TEST(Cli, RejectsBadUsageWithStatusTwo) {
    std::string out, err;
    // With no arguments the status is 2, and the message points at --help; with --help the usage
    // goes to standard output and the status is 0.
    EXPECT_EQ(testing::RunCli({}, &out, &err), 2);
    EXPECT_NE(err.find("--help"), std::string::npos);
    EXPECT_EQ(testing::RunCli({"/tmp", "--no-such-option"}, &out, &err), 2);
    EXPECT_EQ(testing::RunCli({"--help"}, &out, &err), 0);
    EXPECT_NE(out.find("--cut-width"), std::string::npos);
    EXPECT_NE(out.find("--strict"), std::string::npos);
}

// Counts the places where "<GroundOverlay>" starts in the document; each search restarts one byte
// after the last match, so every opening tag is counted once.
std::size_t CountOverlays(const std::string& document) {
    std::size_t count = 0;
    for (std::size_t at = document.find("<GroundOverlay>"); at != std::string::npos;
         at = document.find("<GroundOverlay>", at + 1)) {
        ++count;
    }
    return count;
}

// The file at fault is named where the message does not: the photograph
// for a JPEG error (the entry is listed by its world file), the world
// file's line and reason for a world file that places nothing.
TEST(RunConversion, GivesTheCauseOfAFailure) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a01", 32, 24);
    testing::WritePhoto(dir.str(), "a02", 32, 24);
    // The world file written by WritePhoto stays valid; only the photograph is replaced with text
    // that is not a JPEG.
    testing::WriteText(dir.file("a02.jpg"), "garbage that is no JPEG");
    // Decimal commas in the world file; with a point each value would be valid, and the cause
    // names this case apart from other bad numbers.
    testing::WritePhoto(dir.str(), "a03", 32, 24, JpegKind::Baseline,
                        "0,25\n0\n0\n-0,25\n305000,125\n2771000,875\n");
    struct Row {
        const char* name;
        const char* entry;
        CauseKind kind;
        std::string path;
        int line;
    };
    const Row rows[] = {
        {"photograph", "a02.jgw", CauseKind::Photograph, dir.file("a02.jpg"), 0},
        {"decimal commas", "a03.jgw", CauseKind::DecimalComma, dir.file("a03.jgw"), 1},
    };
    for (const Row& row : rows) {
        for (const bool cut : {false, true}) {
            for (const int jobs : {1, 2}) {
                SCOPED_TRACE(std::string(row.name) + (cut ? ", cut" : "") + ", jobs " +
                             std::to_string(jobs));
                RunSettings settings;
                settings.folder = dir.str();
                settings.entries = {{"a01.jgw", true}, {row.entry, true}};
                settings.cutOption = cut;
                settings.jobs = jobs;
                try {
                    RunConversion(settings);
                    ADD_FAILURE() << "completed";
                } catch (const Error& e) {
                    // The cause is kept the same whether cut or not and with one or two jobs, so
                    // it survives photographs being handled side by side.
                    ASSERT_TRUE(e.cause().has_value());
                    EXPECT_EQ(e.cause()->kind, row.kind);
                    EXPECT_EQ(e.cause()->path, row.path);
                    EXPECT_EQ(e.cause()->line, row.line);
                }
            }
        }
    }
    // The command line tells it after the entry.
    std::string out, err;
    EXPECT_EQ(testing::RunCli({dir.str(), "a01.jgw", "a03.jgw"}, &out, &err), 1);
    // The message, the entry line and then the cause line, which quotes the value and names the
    // decimal comma.
    EXPECT_EQ(err, "Invalid world file " + dir.file("a03.jgw") +
                       ".\northolay-cli: while publishing a03.jgw (entry 2 of 2)\northolay-cli: " +
                       dir.file("a03.jgw") +
                       ", line 1: \"0,25\" has a decimal comma; world files take a point\n");
}

// Told so by its observer, a run goes on past a failing entry, which is left
// out of the document whole; the settings' own faults and a "stop" end it.
TEST(RunConversion, GoesOnPastFailingEntriesWhenTheObserverSaysSo) {
    // Entry b has a valid world file and a garbage photograph. Entry d has a three-line world file
    // and no photograph. Both fail, while a, c and e are sound.
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    testing::WritePhoto(dir.str(), "b", 64, 48);
    testing::WritePhoto(dir.str(), "c", 32, 24);
    testing::WriteText(dir.file("b.jpg"), "garbage that is no JPEG");
    testing::WriteText(dir.file("d.jgw"), "1\n0\n0\n");
    testing::WritePhoto(dir.str(), "e", 32, 24);
    for (const bool cut : {false, true}) {
        for (const int jobs : {1, 2}) {
            SCOPED_TRACE(std::string(cut ? "cut" : "whole") + ", jobs " + std::to_string(jobs));
            RunSettings settings;
            settings.folder = dir.str();
            settings.entries = {{"a.jgw", true}, {"b.jgw", true}, {"c.jgw", true},
                                {"d.jgw", true}, {"e.jgw", true}};
            settings.cutOption = cut;
            // Cut at 16 x 16, a 32 x 24 photograph gives 2 x 2 tiles, so tiles of a failing entry
            // would show up as leftovers in the document.
            settings.cutWidthText = "16";
            settings.cutHeightText = "16";
            settings.jobs = jobs;
            std::vector<std::size_t> failed;
            std::vector<int> positions;
            RunObserver observer;
            observer.progress = [&](int position) { positions.push_back(position); };
            // Returning true tells the run to go on; the index of each failure is recorded in the
            // order the observer is told.
            observer.entryFailed = [&](const std::exception_ptr& failure) {
                failed.push_back(FailedEntryIndex(failure));
                return true;
            };
            const std::string document = RunConversion(settings, observer);
            // Failures come in list order, b then d, with two jobs as well.
            EXPECT_EQ(failed, (std::vector<std::size_t>{1, 3}));
            // The document of the three others, as a run of them alone makes it.
            RunSettings others = settings;
            others.entries = {{"a.jgw", true}, {"c.jgw", true}, {"e.jgw", true}};
            // The document must match a run of the three sound entries alone, so nothing of a
            // failed entry, whole or in tiles, is left in it.
            EXPECT_EQ(document, RunConversion(others));
            EXPECT_GE(CountOverlays(document), 3u);
            EXPECT_EQ(document.find("b.jpg"), std::string::npos);
            EXPECT_EQ(document.find("b_0_0"), std::string::npos);
            ASSERT_FALSE(positions.empty());
            // The position still ends at 100 although two entries failed.
            EXPECT_EQ(positions.back(), 100);

            // "Stop" ends the run with the failure asked about.
            observer.entryFailed = [](const std::exception_ptr&) { return false; };
            // Returning false ends the run with the first failure, b's JpegError.
            EXPECT_THROW(RunConversion(settings, observer), JpegError);
        }
    }
    // A cut size is every entry's fault: never asked about.
    RunSettings settings;
    settings.folder = dir.str();
    settings.entries = {{"a.jgw", true}};
    settings.cutOption = true;
    settings.cutWidthText = "-5";
    bool asked = false;
    RunObserver observer;
    // The callback sets asked and returns true, so a call would both be seen and let the run go
    // on.
    observer.entryFailed = [&](const std::exception_ptr&) { return asked = true; };
    // A cut width of -5 is refused as a CutSizeError before the observer is asked about any entry.
    EXPECT_THROW(RunConversion(settings, observer), CutSizeError);
    EXPECT_FALSE(asked);
}

// --keep-going: every failure told as it comes, the document made of the
// rest, the failures listed at the end, exit status 1. Without it the run
// stops at the first failure.
TEST(Cli, KeepGoingLeavesOutFailingEntriesAndExitsWithOne) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 32, 24);
    testing::WritePhoto(dir.str(), "b", 32, 24);
    testing::WriteText(dir.file("b.jpg"), "garbage that is no JPEG");
    testing::WritePhoto(dir.str(), "c", 32, 24);
    std::string out, err;
    // One job keeps the order of the failure messages fixed for the checks that follow.
    ASSERT_EQ(testing::RunCli({dir.str(), "--keep-going", "-j", "1"}, &out, &err), 1) << err;
    // Two of the three photographs reach the document, and the failing b is left out.
    EXPECT_EQ(CountOverlays(out), 2u);
    EXPECT_NE(err.find("ortholay-cli: while publishing b.jgw (entry 2 of 3)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ortholay-cli: " + dir.file("b.jpg") + ": the photograph cannot be decoded"),
              std::string::npos)
        << err;
    // The last line of standard error sums up the failures and names each one left out.
    const std::string last = "ortholay-cli: 1 of 3 entries failed and were left out: b.jgw\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);

    const std::string output = dir.file("out.kml");
    // -k works like --keep-going, and with -o the document of the rest is written to the file,
    // still with status 1.
    EXPECT_EQ(testing::RunCli({dir.str(), "-k", "-o", output}, &out, &err), 1) << err;
    EXPECT_EQ(CountOverlays(testing::ReadText(output)), 2u);

    // Without the option the run stops at b, writes nothing to standard output and prints no
    // summary.
    EXPECT_EQ(testing::RunCli({dir.str()}, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find("left out"), std::string::npos);
}

}  // namespace
}  // namespace ortholay
