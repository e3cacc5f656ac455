// The one error class of Ortholay and its kinds. Every failure a user can
// meet is one of these, carrying the exact text that is shown to the user.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ortholay {

// Messages are cut to at most this many bytes: a text quoted from a file (a
// world file of 100 MB of digits is one item) must not make a message of
// its size.
inline constexpr std::size_t kMessageLimit = 1000;

// `text` cut to at most `limit` bytes, ending in "..." when cut, never in
// the middle of a UTF-8 sequence.
std::string CutText(const std::string& text, std::size_t limit = kMessageLimit);

// A name as it can be shown on one line: control characters (codes 0 to 31
// and 127) become escapes such as \n, \t or \x01, and a backslash becomes
// two (except on Windows, where it is the separator of every path shown);
// every other byte is kept.
std::string EscapeControls(const std::string& name);

// The entry of a run's list that a failure belongs to.
struct FailedEntry {
    std::size_t index = 0;  // in the list, from 0
    std::string name;       // the world file's name as listed
};

// What a failure is about where its message does not say: a photograph's
// JPEG error names no file, and a world file's errors name neither the line
// at fault nor what is wrong with it. The message stays the system's text;
// the cause is told after it.
enum class CauseKind {
    Photograph,     // the photograph cannot be decoded: cut short or damaged
    DecimalComma,   // a number written with a decimal comma, "0,25"
    NotANumber,     // a line that holds no number
    MissingLine,    // fewer than the six lines a world file has
    ZeroPixelSize,  // line 1 or 4, a pixel's size, is 0
    TooLarge,       // a number beyond what a double holds
    WorldFile,      // the world file, at no line in particular
    TreeInTree,     // a super-overlay tree would lie inside another photograph's (path, item)
};

struct FailureCause {
    CauseKind kind = CauseKind::WorldFile;
    std::string path;  // the file at fault
    int line = 0;      // a world file's line at fault, from 1; 0 when none
    std::string item;  // the text of that line, as it stands
};

// The cause in English on one line, for the command line:
// "/data/a02.jgw, line 1: \"0,25\" has a decimal comma; world files take a point".
std::string DescribeCause(const FailureCause& cause);

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(CutText(message)) {}

    // Set by the conversion run when the failure belongs to one entry; the
    // message itself stays the system's text.
    const std::optional<FailedEntry>& entry() const { return entry_; }
    void setEntry(std::size_t index, const std::string& name) {
        entry_ = FailedEntry{index, name};
    }

    // Set by the conversion run when the file at fault, or what is wrong
    // in it, is not in the message.
    const std::optional<FailureCause>& cause() const { return cause_; }
    void setCause(FailureCause cause) { cause_ = std::move(cause); }

private:
    std::optional<FailedEntry> entry_;
    std::optional<FailureCause> cause_;
};

// "'%s' is not a valid integer value"
class InvalidIntegerError : public Error {
public:
    explicit InvalidIntegerError(const std::string& text);
};

// "'%s' is not a valid floating point value"
class InvalidFloatError : public Error {
public:
    explicit InvalidFloatError(const std::string& text);
};

// "Cut size must be at least 1 pixel: '%s'", with the text as typed. A
// negative cut size would plan no tile, or a negative number of them.
class CutSizeError : public Error {
public:
    explicit CutSizeError(const std::string& text);
};

// "Invalid world file %s", with the world file's path: its values cannot
// place the photograph (beyond what a double holds, a pixel size of 0, or a
// box that is not finite).
class InvalidWorldFileError : public Error {
public:
    explicit InvalidWorldFileError(const std::string& path);
};

// "Too many worker threads: %d (at most %d)": more threads than the machine
// can run would exhaust it before any work is done.
class ThreadCountError : public Error {
public:
    ThreadCountError(long long requested, int limit);
};

// "List index out of bounds (%d)"
class ListIndexError : public Error {
public:
    explicit ListIndexError(int index);
};

// "Cannot open file %s"
class FileOpenError : public Error {
public:
    explicit FileOpenError(const std::string& path);
};

// "Cannot create file %s"
class FileCreateError : public Error {
public:
    explicit FileCreateError(const std::string& path);
};

// "Stream write error"
class StreamWriteError : public Error {
public:
    StreamWriteError();
};

// "JPEG error #%d", numbered as the classic libjpeg message table does.
class JpegError : public Error {
public:
    explicit JpegError(int code);
    int code() const { return code_; }

private:
    int code_;
};

// "Division by zero"
class DivisionByZeroError : public Error {
public:
    DivisionByZeroError();
};

// "Out of memory"
class OutOfMemoryError : public Error {
public:
    OutOfMemoryError();

protected:
    explicit OutOfMemoryError(const std::string& message) : Error(message) {}
};

// "Out of memory while expanding memory stream": the encoded bytes of a tile
// outgrew the memory they are collected in.
class StreamExpansionError : public OutOfMemoryError {
public:
    StreamExpansionError();
};

// "Out of system resources"
class OutOfResourcesError : public Error {
public:
    OutOfResourcesError();
};

// "Unknown coordinate system '%s'": PROJ can make no coordinate system of
// the text naming a source grid.
class UnknownCrsError : public Error {
public:
    explicit UnknownCrsError(const std::string& text);
};

// "Cannot read the coordinate system of %s: %s", with PROJ's reason.
class PrjReadError : public Error {
public:
    PrjReadError(const std::string& path, const std::string& reason);
};

// "The coordinate system of %s is not %s, the one chosen"
class PrjMismatchError : public Error {
public:
    PrjMismatchError(const std::string& path, const std::string& chosen);
};

// "No accurate transformation from %s to WGS84: %s". PROJ knows none but a
// "ballpark" one, which ignores the datum shift (hundreds of metres).
class NoAccurateTransformError : public Error {
public:
    NoAccurateTransformError(const std::string& grid, const std::string& why);
};

// "Cannot convert the point (%s, %s) of %s to WGS84"
class PointTransformError : public Error {
public:
    PointTransformError(long double x, long double y, const std::string& grid);
};

// "%s lies outside the area of use of %s (longitude %s to %s, latitude %s to
// %s)" or "%s lies partly outside ...", with the world file's path: the
// warning of a photograph outside its grid's area of use, as the strict
// option makes it a failure.
class AreaOfUseError : public Error {
public:
    // `where`: the warning's text, "outside the area of use of ...".
    AreaOfUseError(const std::string& worldFilePath, const std::string& where);
};

// "Not a complete part document: %s": a file given to merge that is not
// a shard's document, one cut short, or one whose bytes are not those its
// shard wrote. `detail` says what of it failed (an archive's entry and why),
// for a line of its own below the message; it may be empty.
class PartDocumentError : public Error {
public:
    explicit PartDocumentError(const std::string& name, std::string detail = {});
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

// "Part %s belongs to another run" (other settings or entries), or
// "Part %s is one of %zu shards, not %zu".
class ForeignPartError : public Error {
public:
    explicit ForeignPartError(const std::string& name);
    ForeignPartError(const std::string& name, std::size_t count, std::size_t expected);
};

// "Parts %s and %s are both shard %zu/%zu"
class DuplicatePartError : public Error {
public:
    DuplicatePartError(const std::string& first, const std::string& second, std::size_t index,
                       std::size_t count);
};

// "Missing part for shard %s" or "Missing parts for shards %s, %s...", each
// shard written K/N.
class MissingPartError : public Error {
public:
    explicit MissingPartError(const std::vector<std::string>& shards);
};

// "%s is being written by another run": a document, a tile set or a
// super-overlay folder that a run still at work holds (its lock is taken).
class OutputInUseError : public Error {
public:
    explicit OutputInUseError(const std::string& path);
};

// "Cannot read the image %s: %s": a PNG (a cached thumbnail) that libpng
// cannot read, with libpng's reason.
class PngError : public Error {
public:
    PngError(const std::string& what, const std::string& reason);
};

// A run stopped on request. Never shown to the user.
class SilentAbort : public Error {
public:
    SilentAbort();
};

// Throws SilentAbort once `cancel` (if any) has been set from another thread.
inline void ThrowIfCancelled(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        throw SilentAbort();
    }
}

// The message as the user is shown it: a period is appended when the text
// is not empty and its last byte sorts above '.' (a multi-byte character
// always does, its last byte being >= 0x80).
std::string MessageForDisplay(const std::string& message);

}  // namespace ortholay
