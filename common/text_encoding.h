// Text in the system's 8-bit code set (the locale's) and its UTF-8 form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ortholay {

// The UTF-8 form of a text in the locale's code set. On a UTF-8 (or plain ASCII)
// locale the text is returned unchanged; otherwise it is converted with iconv, and bytes
// the code set cannot map are replaced by U+FFFD. Characters beyond the
// Basic Multilingual Plane come out as one 4-byte sequence.
std::string SystemTextToUtf8(const std::string& text);

// One UTF-8 sequence of two to four bytes at text[i]: its length and code
// point. Length 0 where the bytes there are ASCII, not well-formed UTF-8, or
// an overlong form.
struct Utf8Sequence {
    std::size_t length = 0;
    std::uint32_t code = 0;
};
Utf8Sequence DecodeUtf8Sequence(std::string_view text, std::size_t i);

}  // namespace ortholay
