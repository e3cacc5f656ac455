/*
 * Composes the user-facing text of each Error kind declared in common/error.h and hands it to
 * Error, whose constructor cuts it once more to kMessageLimit. Quoted and CutText keep text taken
 * from files short, and EscapeControls keeps names on one line. DescribeCause renders a
 * FailureCause for the line after a message, and MessageForDisplay adds the closing period when
 * the message is shown.
 */
#include "common/error.h"

#include <cstdio>

#include "common/platform.h"

namespace {

// The text between two quotes. Built by appending: GCC 12 warns falsely
// (-Wrestrict) about the inlined copies of "'" + text + "'".
// The text is cut first, so that a huge item never makes a huge string, and
// short enough that the words after it stay within the message's limit.
std::string Quoted(const std::string& text, const char* rest) {
    // Leaves 64 bytes for the quotes and the words around them. For example, a 936-byte cut plus 2
    // quotes plus the 36-byte " is not a valid floating point value" makes 974 bytes, so Error's
    // own cut never trims the ending.
    const std::string cut = ortholay::CutText(text, ortholay::kMessageLimit - 64);
    std::string message;
    // The extra 40 bytes cover the quotes and the rest texts used here; append still grows the
    // string if a longer rest is passed.
    message.reserve(cut.size() + 40);
    message.append("'").append(cut).append("'").append(rest);
    return message;
}

// A coordinate as the user typed it in the world file, near enough: up to
// 15 significant digits, no exponent for ordinary grid values.
std::string FormatPoint(long double value) {
    char text[64];
    // %.15Lg gives 15 significant digits with trailing zeros dropped, so 500000.25 prints as
    // "500000.25". It switches to an exponent only when the decimal exponent is below -4 or at
    // least 15.
    std::snprintf(text, sizeof text, "%.15Lg", value);
    return text;
}

}  // namespace

namespace ortholay {

std::string CutText(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    static constexpr char kEllipsis[] = "...";
    // The ellipsis counts toward the limit: with a limit of 10 on a 20-byte text, 7 bytes are kept
    // and "..." is added, giving 10.
    std::size_t keep = limit >= 3 ? limit - 3 : 0;
    // Back up over continuation bytes so that no UTF-8 sequence is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return text.substr(0, keep) + kEllipsis;
}

std::string EscapeControls(const std::string& name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // The switch uses c, but the range test below uses u: char may be signed, and bytes of
        // 0x80 and above must count as printable so that UTF-8 passes through unchanged.
        switch (c) {
            case '\\':
                // Where it separates folders (Windows) it stays as it is.
                out += platform::PathSeparator() == '\\' ? "\\" : "\\\\";
                break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The remaining control bytes become \x and two lowercase hex digits, high nibble
                // first; byte 0x1B, for example, gives "\x1b".
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

InvalidIntegerError::InvalidIntegerError(const std::string& text)
    : Error(Quoted(text, " is not a valid integer value")) {}

InvalidFloatError::InvalidFloatError(const std::string& text)
    : Error(Quoted(text, " is not a valid floating point value")) {}

CutSizeError::CutSizeError(const std::string& text)
    : Error(std::string("Cut size must be at least 1 pixel: ").append(Quoted(text, ""))) {}

InvalidWorldFileError::InvalidWorldFileError(const std::string& path)
    : Error("Invalid world file " + path) {}

ThreadCountError::ThreadCountError(long long requested, int limit)
    : Error("Too many worker threads: " + std::to_string(requested) + " (at most " +
            std::to_string(limit) + ")") {}

ListIndexError::ListIndexError(int index)
    : Error("List index out of bounds (" + std::to_string(index) + ")") {}

FileOpenError::FileOpenError(const std::string& path) : Error("Cannot open file " + path) {}

FileCreateError::FileCreateError(const std::string& path) : Error("Cannot create file " + path) {}

OutputInUseError::OutputInUseError(const std::string& path)
    : Error(path + " is being written by another run") {}

StreamWriteError::StreamWriteError() : Error("Stream write error") {}

JpegError::JpegError(int code) : Error("JPEG error #" + std::to_string(code)), code_(code) {}

DivisionByZeroError::DivisionByZeroError() : Error("Division by zero") {}

OutOfMemoryError::OutOfMemoryError() : Error("Out of memory") {}

// This goes through OutOfMemoryError's protected constructor, so a handler catching
// OutOfMemoryError also catches this kind, with its own message.
StreamExpansionError::StreamExpansionError()
    : OutOfMemoryError("Out of memory while expanding memory stream") {}

OutOfResourcesError::OutOfResourcesError() : Error("Out of system resources") {}

UnknownCrsError::UnknownCrsError(const std::string& text)
    : Error("Unknown coordinate system " + Quoted(text, "")) {}

PrjReadError::PrjReadError(const std::string& path, const std::string& reason)
    : Error("Cannot read the coordinate system of " + path + ": " + reason) {}

PrjMismatchError::PrjMismatchError(const std::string& path, const std::string& chosen)
    : Error("The coordinate system of " + path + " is not " + chosen + ", the one chosen") {}

NoAccurateTransformError::NoAccurateTransformError(const std::string& grid, const std::string& why)
    : Error("No accurate transformation from " + grid + " to WGS84: " + why) {}

AreaOfUseError::AreaOfUseError(const std::string& worldFilePath, const std::string& where)
    : Error(worldFilePath + " lies " + where) {}

PointTransformError::PointTransformError(long double x, long double y, const std::string& grid)
    : Error("Cannot convert the point (" + FormatPoint(x) + ", " + FormatPoint(y) + ") of " + grid +
            " to WGS84") {}

// The detail is cut on its own because it bypasses Error's constructor.
PartDocumentError::PartDocumentError(const std::string& name, std::string detail)
    : Error("Not a complete part document: " + name), detail_(CutText(detail)) {}

ForeignPartError::ForeignPartError(const std::string& name)
    : Error("Part " + name + " belongs to another run") {}

ForeignPartError::ForeignPartError(const std::string& name, std::size_t count,
                                   std::size_t expected)
    : Error("Part " + name + " is one of " + std::to_string(count) + " shards, not " +
            std::to_string(expected)) {}

DuplicatePartError::DuplicatePartError(const std::string& first, const std::string& second,
                                       std::size_t index, std::size_t count)
    : Error("Parts " + first + " and " + second + " are both shard " + std::to_string(index) +
            "/" + std::to_string(count)) {}

namespace {

std::string MissingPartMessage(const std::vector<std::string>& shards) {
    // The wording follows the count: {"1/4", "3/4"} gives "Missing parts for shards 1/4, 3/4". An
    // empty list gives the plural words with nothing after them.
    std::string message = shards.size() == 1 ? "Missing part for shard " : "Missing parts for shards ";
    for (std::size_t i = 0; i < shards.size(); ++i) {
        message.append(i == 0 ? "" : ", ").append(shards[i]);
    }
    return message;
}

}  // namespace

MissingPartError::MissingPartError(const std::vector<std::string>& shards)
    : Error(MissingPartMessage(shards)) {}

PngError::PngError(const std::string& what, const std::string& reason)
    : Error("Cannot read the image " + what + ": " + reason) {}

SilentAbort::SilentAbort() : Error("Operation aborted") {}

std::string MessageForDisplay(const std::string& message) {
    // The comparison is on the unsigned byte: "Done" gets a period, while a text ending in '.',
    // ')' or '!' (all at or below '.') gets none, and an empty text stays empty.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
        return message + ".";
    }
    return message;
}

}  // namespace ortholay

namespace ortholay {

std::string DescribeCause(const FailureCause& cause) {
    // The item is cut to 80 bytes before escaping, so the escapes can make the quoted part longer
    // than 80.
    const std::string item = "\"" + EscapeControls(CutText(cause.item, 80)) + "\"";
    std::string text = EscapeControls(cause.path);
    // A line of 0 means the cause names no line, so only the path comes before the colon.
    if (cause.line > 0) {
        text += ", line " + std::to_string(cause.line);
    }
    text += ": ";
    switch (cause.kind) {
        case CauseKind::Photograph:
            return text + "the photograph cannot be decoded; it is cut short or damaged";
        case CauseKind::DecimalComma:
            return text + item + " has a decimal comma; world files take a point";
        case CauseKind::NotANumber:
            return text + item + " is not a number";
        case CauseKind::MissingLine:
            return text + "missing; a world file has six lines, one number each";
        case CauseKind::ZeroPixelSize:
            return text + "a pixel size of 0";
        case CauseKind::TooLarge:
            return text + item + " is beyond what a double holds";
        case CauseKind::TreeInTree:
            return text + "the super-overlay tree of " + item + ", which would hold this one";
        case CauseKind::WorldFile:
            break;
    }
    // Reached for WorldFile, and for any value outside the listed kinds, with the generic wording.
    return text + "the world file cannot place the photograph";
}

}  // namespace ortholay
