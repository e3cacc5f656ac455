#include "common/text_encoding.h"

#include "common/platform.h"

namespace ortholay {

std::string SystemTextToUtf8(const std::string& text) {
    return platform::SystemTextToUtf8(text);
}

}  // namespace ortholay
