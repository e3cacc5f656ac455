/*
 * Tests how world files are read: the six-value text that places a photograph. The tests cover how
 * single items parse as numbers, how text is split into items and its line ends normalised, and
 * how world-file, base and photograph paths come from a folder and name. They also cover the box a
 * whole image spans, the order in which ReadGeoreferencedPhoto reports failures, and how
 * DiagnoseWorldFile names the line to fix. Most tests walk a table of rows under SCOPED_TRACE, so
 * a failure names its input. Tests that touch files write into a fresh ScratchDir per case, so no
 * case sees another's files.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "common/error.h"
#include "georef/photo.h"
#include "georef/photo_paths.h"
#include "georef/world_file.h"
#include "output/kml_document.h"
#include "test_support.h"

namespace ortholay {
namespace {

using testing::ScratchDir;
using testing::WriteText;

// The table expects some forms to be accepted: a lone ".", an exponent letter with no digits
// ("1e", "1e+"), and blanks around the number. It expects a tab, a comma, hex, inner blanks and
// exponents past the long double range ("1e4933") to be refused.
TEST(ParseWorldFileNumber, FollowsTheNumberRule) {
    struct Row {
        const char* item;
        bool valid;
        long double value;
    };
    const Row rows[] = {
        {"250000", true, 250000},   {"-0.5", true, -0.5L},   {"5.", true, 5},
        {".5", true, 0.5L},         {".", true, 0},          {"1e3", true, 1000},
        {"1E+03", true, 1000},      {"+1000", true, 1000},   {"1000.", true, 1000},
        {"1e", true, 1},            {"  12.5  ", true, 12.5L}, {"1e-2", true, 0.01L},
        {"0.25", true, 0.25L},      {"-0.25", true, -0.25L}, {"305000.125", true, 305000.125L},
        {"+", false, 0},            {"", false, 0},          {"1e5000", false, 0},
        {"1e4933", false, 0},       {"e5", false, 0},        {"1.2.3", false, 0},
        {"\t1", false, 0},          {"1,5", false, 0},       {"0x10", false, 0},
        {"1 2", false, 0},          {"- 1", false, 0},       {"1e+", true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        const auto value = ParseWorldFileNumber(row.item);
        // ASSERT rather than EXPECT, so a wrong validity flag ends the row before an empty
        // optional is dereferenced.
        ASSERT_EQ(value.has_value(), row.valid);
        if (row.valid) {
            // Exact equality, so parsing must round as the compiler rounds the literal; for
            // example, "1e-2" must give exactly 0.01L.
            EXPECT_EQ(*value, row.value);
        }
    }
}

TEST(ParseWorldFileNumber, KeepsTheSmallestValuesAboveZero) {
    // Beyond 10^-4931 the power of ten itself would overflow; the value is
    // still found (as a subnormal, to within its reduced precision).
    const long double value = ParseWorldFileNumber("0.5e-4931").value_or(0);
    // value_or(0) turns a refusal into 0, which fails this lower bound instead of throwing.
    EXPECT_GT(value, 4.99e-4932L);
    EXPECT_LT(value, 5.01e-4932L);
}

TEST(LocaleIndependence, NumbersIgnoreALocaleWithADecimalComma) {
    // Locale-independent numbers: a comma locale, where available, changes
    // nothing for world files.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name setlocale returns may be overwritten by the next call, so it is copied before
    // switching.
    const std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        // A failed setlocale leaves the locale as it was, so skipping needs no restore.
        GTEST_SKIP() << "no de_DE.UTF-8 locale here";
    }
    EXPECT_EQ(ParseWorldFileNumber("0.5").value_or(-1), 0.5L);
    // The KML number must keep its point under the comma locale.
    EXPECT_EQ(FormatKmlNumber(305000.125L), "305000.125");
    // EXPECT_EQ does not return on failure, so the locale is put back whichever way the checks
    // went.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// The rows show several rules. An empty item stands between two commas. A comma just before a line
// end adds nothing, but one ending the whole text adds an empty item. A doubled quote inside
// quotes gives one quote. "0,5" becomes two items, which is what shifts later values when a file
// uses decimal commas.
TEST(SplitItems, SeparatesByBlanksCommasAndQuotes) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> items;
    };
    const std::vector<Row> rows = {
        {"one per line", "0.5\r\n0\r\n0\r\n-0.5\r\n", {"0.5", "0", "0", "-0.5"}},
        {"commas", "1,2,3\r\n", {"1", "2", "3"}},
        {"blanks and tabs", " 1 \t2  3\r\n", {"1", "2", "3"}},
        {"empty between commas", "1,,3\r\n", {"1", "", "3"}},
        {"comma with blanks around", "1 , , 3\r\n", {"1", "", "3"}},
        {"trailing comma of the last line", "1,2,\r\n", {"1", "2"}},
        {"comma as the very last character", "1,2,", {"1", "2", ""}},
        {"quoted", "\"a b\",\"c\"\"d\"\r\n", {"a b", "c\"d"}},
        {"decimal comma splits", "0,5\r\n", {"0", "5"}},
        {"nothing", "", {}},
        {"blank lines only", "\r\n\r\n", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SplitItems(row.text), row.items);
    }
}

TEST(NormalizeWorldFileText, CutsAtEveryKindOfLineEndAndAtNul) {
    // CR LF, a lone CR and a lone LF each become CR LF, and a last line without an end gets one:
    // "d" becomes "d\r\n".
    EXPECT_EQ(NormalizeWorldFileText("a\r\nb\rc\nd"), "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_EQ(NormalizeWorldFileText("a\n\nb\n"), "a\r\n\r\nb\r\n");
    // The length 7 is passed because the const char* constructor would stop at the NUL. The NUL
    // ends the text, so "3" is dropped.
    EXPECT_EQ(NormalizeWorldFileText(std::string("1\n2\0\n3\n", 7)), "1\r\n2\r\n");
    EXPECT_EQ(NormalizeWorldFileText(""), "");
}

// Only the last dot of the name counts, never a dot in the folder. The extension's case is kept in
// the world file path. The photo path always ends in ".jpg". The folder and name are joined by one
// added slash, so "/" gives "//" and "" gives "/a.jgw".
TEST(DerivePhotoPaths, RemovesOnlyTheFinalExtensionOfTheName) {
    struct Row {
        const char* folder;
        const char* name;
        const char* worldFile;
        const char* basePath;
        const char* baseName;
        const char* photo;
    };
    const Row rows[] = {
        {"/photos", "a.jgw", "/photos/a.jgw", "/photos/a", "a", "/photos/a.jpg"},
        {"/x.jgw", "a.jgw", "/x.jgw/a.jgw", "/x.jgw/a", "a", "/x.jgw/a.jpg"},
        {"/p", "A.JGW", "/p/A.JGW", "/p/A", "A", "/p/A.jpg"},
        {"/p", "a.jgwx", "/p/a.jgwx", "/p/a", "a", "/p/a.jpg"},
        {"/p", "a.b.jgw", "/p/a.b.jgw", "/p/a.b", "a.b", "/p/a.b.jpg"},
        {"/p.d", "noext", "/p.d/noext", "/p.d/noext", "noext", "/p.d/noext.jpg"},
        {"/", "a.jgw", "//a.jgw", "//a", "a", "//a.jpg"},
        {"", "a.jgw", "/a.jgw", "/a", "a", "/a.jpg"},
        {"/航照", "台北.jgw", "/航照/台北.jgw", "/航照/台北", "台北", "/航照/台北.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " " + row.name);
        const PhotoPaths p = DerivePhotoPaths(row.folder, row.name);
        EXPECT_EQ(p.worldFilePath, row.worldFile);
        EXPECT_EQ(p.basePath, row.basePath);
        EXPECT_EQ(p.baseName, row.baseName);
        EXPECT_EQ(p.photoPath, row.photo);
    }
}

// North is F (2650000) and west is C (250000). South is F + E·height = 2650000 − 0.5·800 =
// 2649600, and east is C + A·width = 250000 + 0.5·1000 = 250500.
TEST(WholeImageBox, SpansThePhotographFromTheUpperLeftCorner) {
    const WorldFile world{0.5L, -0.5L, 250000, 2650000};
    const GeoBox box = WholeImageBox(world, 1000, 800);
    EXPECT_EQ(box.north, 2650000);
    EXPECT_EQ(box.south, 2649600);
    EXPECT_EQ(box.east, 250500);
    EXPECT_EQ(box.west, 250000);
    EXPECT_EQ(box.rotation, 0);
    // A negative A puts east west of west; nothing reorders the edges.
    const GeoBox flipped = WholeImageBox(WorldFile{-1, -1, 100, 200}, 10, 10);
    // East is 100 + (−1)·10 = 90, which is less than west at 100.
    EXPECT_LT(flipped.east, flipped.west);
}

// One world file in many layouts gives the same values; the failures come
// in the order the values are fetched (C, F, A, E).
TEST(ReadGeoreferencedPhoto, ReadsEveryLayoutAndReportsTheFirstFailure) {
    struct Row {
        const char* name;
        std::string worldFile;
        std::string message;  // empty: reads 0.5, -0.5, 250000, 2650000
        long double c = 250000;
    };
    // "Invalid world file" naming the world file's path.
    const std::string kInvalid = "Invalid world file";
    // Items 1, 4, 5 and 6 give A, E, C and F; items 2 and 3 are never parsed, so "x y" passes. A
    // missing value reports its 0-based index: 4 for C, 5 for F. A byte-order mark stays in the
    // first item. Text cut at its first NUL keeps only "0", so C is missing. Too large or zero
    // values are refused only after all four parse, which is why a bad E still wins over a huge A.
    const std::vector<Row> rows = {
        {"one per line", "0.5\r\n0\r\n0\r\n-0.5\r\n250000\r\n2650000\r\n", ""},
        {"commas on one line", "0.5,0,0,-0.5,250000,2650000", ""},
        {"spaces and tabs", "0.5 0\t0 -0.5  250000 2650000\n", ""},
        {"blank lines, LF", "0.5\n\n0\n0\n\n-0.5\n250000\n2650000", ""},
        {"CR only", "0.5\r0\r0\r-0.5\r250000\r2650000\r", ""},
        {"quoted", "\"0.5\" 0 0 \"-0.5\" \"250000\" 2650000", ""},
        {"extra values ignored", "0.5 0 0 -0.5 250000 2650000 7 8 x", ""},
        {"rotation terms need not be numbers", "0.5 x y -0.5 250000 2650000", ""},
        {"four values", "0.5 0 0 -0.5", "List index out of bounds (4)"},
        {"five values", "0.5 0 0 -0.5 250000", "List index out of bounds (5)"},
        {"five values, bad C", "0.5 0 0 -0.5 C", "'C' is not a valid floating point value"},
        {"bad C before bad A", "A 0 0 -0.5 C F", "'C' is not a valid floating point value"},
        {"bad F before bad A", "A 0 0 -0.5 1 F", "'F' is not a valid floating point value"},
        {"bad A before bad E", "A 0 0 E 1 2", "'A' is not a valid floating point value"},
        {"bad E", "1 0 0 E 1 2", "'E' is not a valid floating point value"},
        {"empty item", "0.5,0,0,,250000,2650000", "'' is not a valid floating point value"},
        {"byte-order mark", "\xEF\xBB\xBF" "0.5\n0\n0\n-0.5\n250000\n2650000\n",
         "'\xEF\xBB\xBF" "0.5' is not a valid floating point value"},
        {"16-bit text ends at its first NUL", std::string("0\0.\0" "5\0", 6), "List index out of bounds (4)"},
        // Values that cannot place a photograph, refused once all four are
        // read, so that the failures above keep their order.
        {"A beyond a double", "1e400 0 0 -0.5 250000 2650000", kInvalid},
        {"E beyond a double", "0.5 0 0 -1e309 250000 2650000", kInvalid},
        {"C beyond a double", "0.5 0 0 -0.5 2e308 2650000", kInvalid},
        {"F beyond a double", "0.5 0 0 -0.5 250000 1E400", kInvalid},
        {"A of 0", "0 0 0 -0.5 250000 2650000", kInvalid},
        {"E of 0", "0.5 0 0 -0.0 250000 2650000", kInvalid},
        {"bad E before a huge A", "1e400 0 0 E 250000 2650000", "'E' is not a valid floating point value"},
        {"largest double is fine", "0.5 0 0 -0.5 1.7976931348623157e308 2650000", "",
         1.7976931348623157e308L},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        // Writes a 40 x 30 baseline JPEG with base name "a", beside a world file holding the row's
        // text.
        testing::WritePhoto(dir.str(), "a", 40, 30, testing::JpegKind::Baseline, row.worldFile);
        const PhotoPaths paths = DerivePhotoPaths(dir.str(), "a.jgw");
        if (row.message.empty()) {
            const GeoreferencedPhoto photo = ReadGeoreferencedPhoto(paths);
            EXPECT_EQ(photo.world.A, 0.5L);
            EXPECT_EQ(photo.world.E, -0.5L);
            // Relative tolerance: for C = 250000 this allows a difference of 2.5e-10.
            EXPECT_LE(std::fabs(photo.world.C - row.c), std::fabs(row.c) * 1e-15L);
            EXPECT_EQ(photo.world.F, 2650000);
            EXPECT_EQ(photo.width, 40);
            EXPECT_EQ(photo.height, 30);
        } else {
            try {
                ReadGeoreferencedPhoto(paths);
                ADD_FAILURE() << "no failure";
            } catch (const Error& e) {
                // Only the invalid-value message carries the world file's path, after one space;
                // the other messages are compared as they stand.
                EXPECT_EQ(e.what(), row.message == kInvalid ? kInvalid + " " + paths.worldFilePath
                                                            : row.message);
            }
        }
    }
}

// Decimal commas split items: the values shift (item 4 is "-0", item 5 is
// "5", A and E are 0) and a pixel size of 0 places nothing.
TEST(ReadGeoreferencedPhoto, RefusesDecimalCommasByTheirPixelSizeOfZero) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a", 40, 30, testing::JpegKind::Baseline,
                        "0,5\n0\n0\n-0,5\n250000\n2650000\n");
    const PhotoPaths paths = DerivePhotoPaths(dir.str(), "a.jgw");
    // Each decimal-comma line splits in two, so six lines give eight items. Item 1 is "0", which
    // is A.
    EXPECT_EQ(ReadWorldFileItems(paths.worldFilePath).size(), 8u);
    try {
        ReadGeoreferencedPhoto(paths);
        ADD_FAILURE() << "no failure";
    } catch (const InvalidWorldFileError& e) {
        EXPECT_EQ(e.what(), "Invalid world file " + paths.worldFilePath);
    }
}

// Each step supplies one more file, so each message shows the next check in order: open the world
// file, open the photograph, decode it, then parse the numbers.
TEST(ReadGeoreferencedPhoto, ReportsMissingFilesBeforeBadNumbers) {
    ScratchDir dir;
    const PhotoPaths paths = DerivePhotoPaths(dir.str(), "a.jgw");
    // Gives back the error text, or "no failure", so each step compares one string.
    auto message = [&] {
        try {
            ReadGeoreferencedPhoto(paths);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message(), "Cannot open file " + paths.worldFilePath);
    WriteText(paths.worldFilePath, "bad bad bad bad bad bad");
    EXPECT_EQ(message(), "Cannot open file " + paths.photoPath);
    WriteText(paths.photoPath, "not a jpeg at all");
    // rfind at position 0 checks that the message starts with "JPEG error #", whatever number
    // follows.
    EXPECT_EQ(message().rfind("JPEG error #", 0), 0u) << message();
    WriteText(paths.photoPath, "");  // an empty photograph reads as 0 x 0
    EXPECT_EQ(message(), "'bad' is not a valid floating point value");
    std::filesystem::remove(paths.worldFilePath);
    // A folder at the world file's path fails the same way as a missing file.
    std::filesystem::create_directory(paths.worldFilePath);  // a folder named like a world file
    EXPECT_EQ(message(), "Cannot open file " + paths.worldFilePath);
}

// After a world file failed, the line a person has to fix and why.
TEST(DiagnoseWorldFile, NamesTheLineAtFaultAndWhy) {
    struct Row {
        const char* name;
        const char* text;
        CauseKind kind;
        int line;
        const char* item;
    };
    const Row rows[] = {
        {"decimal commas", "0,5\n0\n0\n-0,5\n250000,5\n2700000,5\n", CauseKind::DecimalComma, 1, "0,5"},
        {"a comma further down", "0.5\n0\n0\n-0,5\n1\n2\n", CauseKind::DecimalComma, 4, "-0,5"},
        {"letters", "0.5\nabc\n0\n-0.5\n1\n2\n", CauseKind::NotANumber, 2, "abc"},
        {"three lines", "0.5\n0\n0\n", CauseKind::MissingLine, 4, ""},
        {"a blank line counts as a line", "0.5\n\n0\n0\n-0.5\n", CauseKind::MissingLine, 6, ""},
        {"pixel height 0", "0.5\n0\n0\n0\n1\n2\n", CauseKind::ZeroPixelSize, 4, "0"},
        {"pixel width 0 on one line", "0 0 0 -1 1 2", CauseKind::ZeroPixelSize, 1, "0"},
        {"beyond a double", "1e400\n0\n0\n-1\n1\n2\n", CauseKind::TooLarge, 1, "1e400"},
        {"CR line ends", "0.5\r0\r0\r-0.5\r12,5\r3\r", CauseKind::DecimalComma, 5, "12,5"},
        {"nothing found", "0.5\n0\n0\n-0.5\n1\n2\n", CauseKind::WorldFile, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FailureCause cause = DiagnoseWorldFile("/d/a.jgw", row.text);
        EXPECT_EQ(cause.path, "/d/a.jgw");
        EXPECT_EQ(cause.kind, row.kind);
        EXPECT_EQ(cause.line, row.line);
        EXPECT_EQ(cause.item, row.item);
    }
    FailureCause comma;
    comma.kind = CauseKind::DecimalComma;
    comma.path = "/d/a.jgw";
    comma.line = 1;
    comma.item = "0,5";
    // The description joins the path, ", line N: ", the quoted item and the reason.
    EXPECT_EQ(DescribeCause(comma),
              "/d/a.jgw, line 1: \"0,5\" has a decimal comma; world files take a point");
}

}  // namespace
}  // namespace ortholay
