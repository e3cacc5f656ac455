#include "output/href.h"

#include <cstdint>

#include "common/text_encoding.h"

namespace ortholay {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (IsAsciiDigit(c)) {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The length of the well-formed UTF-8 sequence at text[i] of a character
// beyond ASCII that an IRI carries as it stands (RFC 3987's ucschar, less
// the bidirectional formatting characters it forbids), or 0.
std::size_t IriCharLength(std::string_view text, std::size_t i) {
    const auto [length, code] = DecodeUtf8Sequence(text, i);
    if (length == 0) {
        return 0;
    }
    const bool bidiFormatting = code == 0x200E || code == 0x200F ||
                                (code >= 0x202A && code <= 0x202E) ||
                                (code >= 0x2066 && code <= 0x2069);
    const bool ucschar = (code >= 0xA0 && code <= 0xD7FF) || (code >= 0xF900 && code <= 0xFDCF) ||
                         (code >= 0xFDF0 && code <= 0xFFEF) ||
                         (code >= 0x10000 && code <= 0xEFFFD && (code & 0xFFFF) <= 0xFFFD &&
                          !(code >= 0xE0000 && code <= 0xE0FFF));
    return ucschar && !bidiFormatting ? length : 0;
}

// RFC 3986's unreserved characters and the sub-delimiters, ":" and "@":
// what a path segment holds literally.
bool IsSegmentAscii(char c) {
    if (IsAsciiLetter(c) || IsAsciiDigit(c)) {
        return true;
    }
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@':
            return true;
        default:
            return false;
    }
}

void AppendEscape(std::string& out, char escape, unsigned char byte) {
    out.push_back(escape);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

// Appends `text` with every byte `keep` refuses (and every byte beyond
// ASCII that is no IRI character) percent-encoded.
template <typename Keep>
void AppendEncoded(std::string& out, std::string_view text, Keep keep) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const std::size_t length = IriCharLength(text, i);
            if (length > 0) {
                out.append(text, i, length);
                i += length;
                continue;
            }
            AppendEscape(out, '%', byte);
        } else if (keep(i)) {
            out.push_back(text[i]);
        } else {
            AppendEscape(out, '%', byte);
        }
        ++i;
    }
}

// Device names Windows reserves, with or without an extension.
bool IsReservedDeviceName(std::string_view segment) {
    const std::string_view stem = segment.substr(0, segment.find('.'));
    if (stem.size() != 3 && stem.size() != 4) {
        return false;
    }
    std::string upper;
    for (const char c : stem) {
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
        return true;
    }
    const bool port = upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0;
    return upper.size() == 4 && port && upper[3] >= '1' && upper[3] <= '9';
}

// The characters a kmz entry keeps in ASCII: portable everywhere and
// needing no encoding in a path (so never "~", the entries' own escape).
bool IsEntryAscii(char c) {
    return c != '~' && c != ':' && c != '*' && IsSegmentAscii(c);
}

void AppendEntrySegment(std::string& out, std::string_view segment) {
    if (segment.empty()) {
        out.push_back('~');
        return;
    }
    // The first character is escaped where the segment would otherwise mean
    // something else: "." and "..", a name Windows drops a trailing dot
    // from, a device name.
    const bool escapeFirst = segment == "." || segment == ".." || segment.back() == '.' ||
                             IsReservedDeviceName(segment);
    std::size_t i = 0;
    while (i < segment.size()) {
        const auto byte = static_cast<unsigned char>(segment[i]);
        if (i == 0 && escapeFirst) {
            AppendEscape(out, '~', byte);
            ++i;
            continue;
        }
        if (byte >= 0x80) {
            const std::size_t length = IriCharLength(segment, i);
            if (length > 0) {
                out.append(segment, i, length);
                i += length;
                continue;
            }
            AppendEscape(out, '~', byte);
        } else if (IsEntryAscii(segment[i])) {
            out.push_back(segment[i]);
        } else {
            AppendEscape(out, '~', byte);
        }
        ++i;
    }
}

}  // namespace

std::string NameForHref(const std::string& systemText) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string utf8 = SystemTextToUtf8(systemText);
    const auto replacements = [](std::string_view text) {
        std::size_t count = 0;
        for (std::size_t at = text.find(kReplacement); at != std::string_view::npos;
             at = text.find(kReplacement, at + 1)) {
            ++count;
        }
        return count;
    };
    return replacements(utf8) == replacements(systemText) ? utf8 : systemText;
}

bool IsUrlPrefix(std::string_view prefix) {
    const std::size_t colon = prefix.find(':');
    if (colon == std::string_view::npos || colon < 2 || !IsAsciiLetter(prefix[0]) ||
        prefix.substr(colon + 1, 2) != "//") {
        return false;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = prefix[i];
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::string EncodedPath(std::string_view path, bool firstSegment, bool inQuery) {
    std::string out;
    out.reserve(path.size());
    const std::size_t firstSlash = path.find('/');
    AppendEncoded(out, path, [&](std::size_t i) {
        const char c = path[i];
        if (c == '/') {
            return true;
        }
        if (c == ':') {
            return !(firstSegment && (firstSlash == std::string_view::npos || i < firstSlash));
        }
        if (inQuery && (c == '&' || c == '=' || c == '+' || c == ';')) {
            return false;
        }
        return IsSegmentAscii(c);
    });
    return out;
}

std::string EncodedHrefPrefix(std::string_view prefix) {
    if (!IsUrlPrefix(prefix)) {
        return EncodedPath(prefix, true);
    }
    std::string out;
    out.reserve(prefix.size());
    AppendEncoded(out, prefix, [&](std::size_t i) {
        const char c = prefix[i];
        if (c == '%') {
            // An escape already made stays as it is.
            return i + 2 < prefix.size() && HexValue(prefix[i + 1]) >= 0 &&
                   HexValue(prefix[i + 2]) >= 0;
        }
        switch (c) {
            case '/': case '?': case '#': case '[': case ']':
                return true;
            default:
                return IsSegmentAscii(c);
        }
    });
    return out;
}

std::string ImageHref(const std::string& encodedPrefix, std::string_view path) {
    // Below a prefix that ends in a folder the path is no first segment; a
    // prefix without "/" ("", "photo-") leaves it at the start of the
    // reference, where a ":" would read as a scheme.
    const bool first = encodedPrefix.find('/') == std::string::npos;
    const bool inQuery = encodedPrefix.find('?') != std::string::npos;
    return encodedPrefix + EncodedPath(path, first, inQuery);
}

std::string PercentDecoded(std::string_view href) {
    std::string out;
    out.reserve(href.size());
    for (std::size_t i = 0; i < href.size(); ++i) {
        if (href[i] == '%' && i + 2 < href.size() && HexValue(href[i + 1]) >= 0 &&
            HexValue(href[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(href[i + 1]) * 16 + HexValue(href[i + 2])));
            i += 2;
        } else {
            out.push_back(href[i]);
        }
    }
    return out;
}

std::string KmzEntryName(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::size_t length = slash == std::string_view::npos ? slash : slash - start;
        AppendEntrySegment(out, path.substr(start, length));
        if (slash == std::string_view::npos) {
            break;
        }
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

}  // namespace ortholay
