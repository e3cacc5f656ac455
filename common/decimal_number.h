// Numbers read from text that Ortholay writes itself or takes on its command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ortholay {

// A number written in decimal digits alone (no sign, no spaces), of at most
// `max_digits` digits so that the caller can rule out overflow: its value, or
// nothing for any other text.
inline std::optional<std::size_t> ParseDecimalDigits(std::string_view text,
                                                     std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

}  // namespace ortholay
