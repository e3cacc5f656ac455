/*
 * Locale text goes to UTF-8 through the platform layer. One multi-byte UTF-8 sequence is decoded,
 * and ASCII, truncated, badly continued or overlong bytes give length 0.
 */
#include "common/text_encoding.h"

#include "common/platform.h"

namespace ortholay {

std::string SystemTextToUtf8(const std::string& text) {
    return platform::SystemTextToUtf8(text);
}

Utf8Sequence DecodeUtf8Sequence(std::string_view text, std::size_t i) {
    // Requires i < text.size().
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return {};
    }
    // Example: "\xE2\x82" at i 0 has 2 bytes left, fewer than 3, so length 0.
    if (text.size() - i < length) {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, so it is overlong and refused.
    const bool shortest = (length == 2 && code >= 0x80) || (length == 3 && code >= 0x800) ||
                          (length == 4 && code >= 0x10000);
    return shortest ? Utf8Sequence{length, code} : Utf8Sequence{};
}

}  // namespace ortholay
