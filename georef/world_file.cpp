/*
 * Turns a world file's bytes into its six terms and explains failures. The bytes are first
 * normalized to CR LF lines, then split into items by blanks, commas and quotes, and each item is
 * parsed into a long double by a number rule that ignores the locale. WorldFileFromItems builds
 * the terms from item positions. PlacesAPhotograph and IsPlaceable check that the values survive
 * conversion to double. DiagnoseWorldFile walks the same normalized text again, line by line, with
 * the same splitter and number rule, so the cause it names matches what the reader saw.
 */
#include "georef/world_file.h"

#include <cfloat>
#include <cmath>

#include "common/error.h"
#include "common/file_io.h"

namespace ortholay {

namespace {

// NUL (code 0) is not a blank. It never reaches the splitter after normalization, which cuts the
// text at the first NUL.
bool IsBlank(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal separator of world files and KML is "." whatever the locale:
// both are fixed formats shared between machines.
constexpr char kDecimalSeparator = '.';

}  // namespace

std::string NormalizeWorldFileText(const std::string& bytes) {
    const std::size_t nul = bytes.find('\0');
    const std::size_t end = nul == std::string::npos ? bytes.size() : nul;
    std::string text;
    text.reserve(end + 2);
    std::size_t i = 0;
    while (i < end) {
        std::size_t j = i;
        while (j < end && bytes[j] != '\r' && bytes[j] != '\n') {
            ++j;
        }
        text.append(bytes, i, j - i);
        text += "\r\n";
        // CR LF is one break and is consumed whole; a lone CR or LF is one byte. For "1\r2\n\n3"
        // the result is "1\r\n2\r\n\r\n3\r\n": the empty line stays, and a last line without a
        // break still gets one.
        if (j < end && bytes[j] == '\r' && j + 1 < end && bytes[j + 1] == '\n') {
            j += 2;
        } else if (j < end) {
            j += 1;
        }
        i = j;
    }
    return text;
}

std::vector<std::string> SplitItems(const std::string& text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(text[i])) {
            ++i;
        }
    };
    skipBlanks();
    while (i < n) {
        std::string item;
        // A quoted item runs to its closing quote, with a doubled quote kept as one quote. Without
        // a closing quote it takes the rest of the text, blanks and commas included.
        if (text[i] == '"') {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    // Characters right after the closing quote are not joined to this item: for
                    // the text "ab"cd the items are ab and cd.
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            const std::size_t start = i;
            while (i < n && !IsBlank(text[i]) && text[i] != ',') {
                ++i;
            }
            // A blank or comma ends an unquoted item, and an item that begins at a comma is empty.
            // This is how ",1" yields an empty item and then 1, and "1,,2" yields 1, an empty item
            // and 2.
            item.assign(text, start, i - start);
        }
        items.push_back(std::move(item));
        skipBlanks();
        // Only one comma is consumed per item, so a second comma in a row starts an empty item on
        // the next pass.
        if (i < n && text[i] == ',') {
            // A comma as the very last character adds an empty item, so "1," gives two items.
            // Normalized text always ends with CR LF, so this never applies there; the lines
            // DiagnoseWorldFile passes have no line ending.
            if (i == n - 1) {
                items.emplace_back();
            }
            ++i;
            skipBlanks();
        }
    }
    return items;
}

std::optional<long double> ParseWorldFileNumber(const std::string& item) {
    std::size_t i = 0;
    const std::size_t n = item.size();
    // Only spaces are trimmed here. The splitter already drops other blanks around unquoted items,
    // but a quoted item keeps them, and a leading tab then rejects it.
    while (i < n && item[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < n && (item[i] == '+' || item[i] == '-')) {
        negative = item[i] == '-';
        ++i;
    }
    // Integer and fraction digits build one mantissa, and scale counts the fraction digits. For
    // "12.5E2": digits 125, scale -1, then exponent 2 makes scale 1, so the value is 1250.
    long double digits = 0;
    int scale = 0;  // power of ten the fraction digits contribute
    bool seenDigitOrSeparator = false;
    while (i < n && IsDigit(item[i])) {
        digits = digits * 10 + (item[i] - '0');
        seenDigitOrSeparator = true;
        ++i;
    }
    if (i < n && item[i] == kDecimalSeparator) {
        seenDigitOrSeparator = true;
        ++i;
        while (i < n && IsDigit(item[i])) {
            digits = digits * 10 + (item[i] - '0');
            --scale;
            ++i;
        }
    }
    // An item with no digit and no separator before any exponent is rejected: "-" and "E5" return
    // nothing.
    if (!seenDigitOrSeparator) {
        return std::nullopt;
    }
    if (i < n && (item[i] == 'E' || item[i] == 'e')) {
        ++i;
        bool negativeExponent = false;
        if (i < n && (item[i] == '+' || item[i] == '-')) {
            negativeExponent = item[i] == '-';
            ++i;
        }
        int exponent = 0;
        // Exponent digits are taken only while the exponent so far is below
        // 500; any digit left over rejects the item.
        while (i < n && IsDigit(item[i]) && exponent < 500) {
            exponent = exponent * 10 + (item[i] - '0');
            ++i;
        }
        // The exponent's magnitude is at most 4999 here: in "1E5000" the loop stops at 500 with
        // one digit left, which the end check below rejects.
        scale += negativeExponent ? -exponent : exponent;
    }
    while (i < n && item[i] == ' ') {
        ++i;
    }
    if (i != n) {
        return std::nullopt;
    }
    // A mantissa of thousands of digits can overflow even long double, so it is rejected before
    // any scaling.
    if (std::isinf(digits)) {
        return std::nullopt;
    }
    long double value = digits;
    // A positive scale beyond the range of long double is caught by the finiteness check below.
    if (scale > 0) {
        value *= std::pow(10.0L, static_cast<long double>(scale));
    } else if (scale < 0) {
        // 10^4932 and beyond overflow; the smallest values are reached in
        // steps so that they underflow gently instead of becoming 0.
        while (scale < -4000) {
            // Example: "1E-4940" has scale -4940. One division by 10^4000 leaves -940, and then
            // 10^940 divides the rest, giving a subnormal long double.
            value /= std::pow(10.0L, 4000.0L);
            scale += 4000;
        }
        value /= std::pow(10.0L, static_cast<long double>(-scale));
    }
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::vector<std::string> ReadWorldFileItems(const std::string& path) {
    // A file that cannot be read throws here, before any splitting.
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return SplitItems(NormalizeWorldFileText(std::string(bytes.begin(), bytes.end())));
}

WorldFile WorldFileFromItems(const std::vector<std::string>& items) {
    // Position is checked before the number. A list of four items therefore fails with
    // ListIndexError(4), the first fetch, before any parse error in items 0 to 3.
    auto fetch = [&](std::size_t index) -> long double {
        if (index >= items.size()) {
            throw ListIndexError(static_cast<int>(index));
        }
        const std::optional<long double> value = ParseWorldFileNumber(items[index]);
        if (!value) {
            throw InvalidFloatError(items[index]);
        }
        return *value;
    };
    WorldFile world;
    world.C = fetch(4);
    world.F = fetch(5);
    world.A = fetch(0);
    world.E = fetch(3);
    // After fetch(5) succeeded the list has at least six items, so this test always holds here.
    // The rotation terms are taken as a pair: if either item 1 or item 2 fails to parse, both stay
    // 0 and rotationRead stays false.
    if (items.size() > 2) {
        const std::optional<long double> d = ParseWorldFileNumber(items[1]);
        const std::optional<long double> b = ParseWorldFileNumber(items[2]);
        if (d && b) {
            world.D = *d;
            world.B = *b;
            world.rotationRead = true;
        }
    }
    return world;
}

namespace {

bool FitsADouble(long double value) {
    // Being finite is not enough: 1E400 is a finite long double but lies beyond DBL_MAX.
    return std::isfinite(value) && std::fabs(value) <= static_cast<long double>(DBL_MAX);
}

}  // namespace

bool PlacesAPhotograph(const WorldFile& world) {
    // The rotation terms D and B are not checked.
    return FitsADouble(world.A) && FitsADouble(world.E) && FitsADouble(world.C) &&
           FitsADouble(world.F) && world.A != 0 && world.E != 0;
}

bool IsPlaceable(const GeoBox& box) {
    return FitsADouble(box.west) && FitsADouble(box.east) && FitsADouble(box.north) &&
           FitsADouble(box.south);
}

namespace {

// "0,25", "-12,5": digits on both sides of one comma, nothing else but
// blanks. Split at the comma such a line reads as two numbers, which shifts
// every term after it.
bool HasDecimalComma(const std::string& line) {
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && IsBlank(line[i])) ++i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    const std::size_t intStart = i;
    while (i < n && IsDigit(line[i])) ++i;
    // Rejects a line with no integer digits, or with digits not followed directly by a comma:
    // ",5", "12" and "12 ,5" all return false.
    if (i == intStart || i >= n || line[i] != ',') return false;
    const std::size_t fracStart = ++i;
    while (i < n && IsDigit(line[i])) ++i;
    // A comma with no digits after it, as in "12,", is not a decimal comma. Neither is "1,2,3",
    // which fails the end check below.
    if (i == fracStart) return false;
    while (i < n && IsBlank(line[i])) ++i;
    return i == n;
}

}  // namespace

FailureCause DiagnoseWorldFile(const std::string& path, const std::string& bytes) {
    FailureCause cause;
    cause.path = path;
    const std::string text = NormalizeWorldFileText(bytes);
    int lineNumber = 0;
    int values = 0;
    std::size_t start = 0;
    // Values counts items across lines, not lines. The walk stops once six are seen, so nothing
    // after the sixth item is examined.
    while (start < text.size() && values < 6) {
        // Normalized text always ends with CR LF, so this find succeeds while start lies inside
        // the text.
        const std::size_t end = text.find("\r\n", start);
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        ++lineNumber;
        const auto fault = [&](CauseKind kind, const std::string& item) {
            cause.kind = kind;
            cause.line = lineNumber;
            cause.item = item;
            return cause;
        };
        // This is checked before splitting because "0,25" split at the comma reads as 0 and 25,
        // which would shift each later term and misname the fault. HasDecimalComma guarantees a
        // digit on the line, so the search for the first non-space character finds one.
        if (HasDecimalComma(line)) {
            return fault(CauseKind::DecimalComma, line.substr(line.find_first_not_of(" \t")));
        }
        for (const std::string& item : SplitItems(line)) {
            ++values;
            const std::optional<long double> value = ParseWorldFileNumber(item);
            if (!value) {
                // An empty item, as from "1,,2", fails here, and the reported item is empty.
                return fault(CauseKind::NotANumber, item);
            }
            if (!FitsADouble(*value)) {
                return fault(CauseKind::TooLarge, item);
            }
            // Lines 1 and 4 are the pixel's width and height.
            if ((values == 1 || values == 4) && *value == 0) {
                return fault(CauseKind::ZeroPixelSize, item);
            }
            if (values == 6) {
                break;
            }
        }
    }
    if (values < 6) {
        cause.kind = CauseKind::MissingLine;
        cause.line = lineNumber + 1;
    }
    // When no fault is found, the cause keeps its default kind and only the path is set.
    return cause;
}

}  // namespace ortholay
