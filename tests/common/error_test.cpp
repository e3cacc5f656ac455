/*
 * Checks the text of every error kind and the three helpers that shape messages for display.
 * MessageForDisplay decides whether a final period is added, CutText and the error constructors
 * keep any message within kMessageLimit, and EscapeControls puts a name with control bytes on one
 * line.
 */
#include <gtest/gtest.h>

#include "common/error.h"

namespace ortholay {
namespace {

TEST(MessageForDisplay, AppendsAPeriodOnlyAfterCharactersAbovePeriod) {
    struct Row {
        const char* message;
        const char* shown;
    };
    // A period is added only when the last byte is above '.' (0x2E). ')' (0x29), ',' (0x2C), '-'
    // (0x2D) and ' ' (0x20) get none, while '1' (0x31), ':' (0x3A) and UTF-8 bytes above 127 get
    // one. An empty message stays empty.
    const Row rows[] = {
        {"Stream write error", "Stream write error."},
        {"Cannot open file /a/b.jgw", "Cannot open file /a/b.jgw."},
        {"List index out of bounds (4)", "List index out of bounds (4)"},
        {"Already ends.", "Already ends."},
        {"ends in a comma,", "ends in a comma,"},
        {"ends in a dash-", "ends in a dash-"},
        {"ends in a space ", "ends in a space "},
        {"JPEG error #41", "JPEG error #41."},
        {"colon:", "colon:."},
        {"\xE8\x88\xAA\xE7\x85\xA7", "\xE8\x88\xAA\xE7\x85\xA7."},  // a Chinese character
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(MessageForDisplay(row.message), row.shown);
    }
}

TEST(ErrorKinds, CarryTheirExactTexts) {
    EXPECT_STREQ(InvalidIntegerError("abc").what(), "'abc' is not a valid integer value");
    EXPECT_STREQ(InvalidFloatError("").what(), "'' is not a valid floating point value");
    EXPECT_STREQ(ListIndexError(5).what(), "List index out of bounds (5)");
    EXPECT_STREQ(FileOpenError("/x/a.jpg").what(), "Cannot open file /x/a.jpg");
    EXPECT_STREQ(FileCreateError("/x/a.kml").what(), "Cannot create file /x/a.kml");
    EXPECT_STREQ(StreamWriteError().what(), "Stream write error");
    EXPECT_STREQ(JpegError(41).what(), "JPEG error #41");
    EXPECT_STREQ(DivisionByZeroError().what(), "Division by zero");
    EXPECT_STREQ(OutOfMemoryError().what(), "Out of memory");
    EXPECT_STREQ(StreamExpansionError().what(), "Out of memory while expanding memory stream");
}

TEST(ErrorKinds, CarryTheTextsOfRefusedInputs) {
    EXPECT_STREQ(CutSizeError("-800").what(), "Cut size must be at least 1 pixel: '-800'");
    EXPECT_STREQ(CutSizeError("$FFFFFFFF").what(), "Cut size must be at least 1 pixel: '$FFFFFFFF'");
    EXPECT_STREQ(InvalidWorldFileError("/x/a.jgw").what(), "Invalid world file /x/a.jgw");
    EXPECT_STREQ(ThreadCountError(9000000, 256).what(), "Too many worker threads: 9000000 (at most 256)");
}

// A message never grows with its input: a path or an item of any length is
// cut, the words after a quoted item kept, and no UTF-8 sequence split.
TEST(ErrorKinds, CutMessagesAtTheLimit) {
    // A 5,000,000-byte item is cut inside the quotes, with "..." placed before the closing quote
    // so the words after the item survive.
    const std::string huge(5000000, '7');
    const std::string item = InvalidFloatError(huge).what();
    EXPECT_LE(item.size(), kMessageLimit);
    EXPECT_EQ(item.rfind("'777", 0), 0u);
    const std::string tail = "...' is not a valid floating point value";
    EXPECT_EQ(item.substr(item.size() - tail.size()), tail);

    // A 3001-byte path fills the message to exactly kMessageLimit and ends in "...".
    const std::string path = FileOpenError("/" + std::string(3000, 'd')).what();
    EXPECT_EQ(path.size(), kMessageLimit);
    EXPECT_EQ(path.substr(path.size() - 4), "d...");

    // 998 bytes, then a 3-byte character across the limit.
    const std::string chinese = std::string(996, 'a') + "\xE8\x88\xAA\xE7\x85\xA7";
    // The result is 996 'a's plus "...", so the character that would not fit is dropped whole
    // rather than split.
    EXPECT_EQ(CutText(chinese, 1000), std::string(996, 'a') + "...");
    // Texts within the default limit come back unchanged, and 1000 bytes still counts as within
    // it.
    EXPECT_EQ(CutText("short"), "short");
    EXPECT_EQ(CutText(std::string(1000, 'x')), std::string(1000, 'x'));
}

TEST(EscapeControls, ShowsEveryNameOnOneLine) {
    struct Row {
        std::string name;
        const char* shown;
    };
    // Bytes below 32 and 127 become \n, \t, \r or \xNN escapes. A backslash is doubled so an
    // escape cannot be confused with a name that already contains one.
    const Row rows[] = {
        {"a01.jgw", "a01.jgw"},
        {"a\nb.jgw", "a\\nb.jgw"},
        {"tab\there\r", "tab\\there\\r"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\xE8\x88\xAA\xFF", "\xE8\x88\xAA\xFF"},  // bytes above 127 are kept
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(EscapeControls(row.name), row.shown);
    }
}

}  // namespace
}  // namespace ortholay
