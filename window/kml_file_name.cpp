#include "window/kml_file_name.h"

#include "common/platform.h"

namespace ortholay {

namespace {

// Where the final component of a path begins. Multi-byte characters need no
// care here: in UTF-8 and in the double-byte code sets Linux offers, no
// trail byte equals "/".
std::size_t FinalComponentStart(const std::string& fileName) {
    // The platform's separators: "/" (and "\\" and a drive's ":" on Windows).
    return platform::FileNameStart(fileName);
}

std::string FoldAsciiCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

std::string FileNameExtension(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot < FinalComponentStart(fileName)) {
        return std::string();
    }
    return fileName.substr(dot);
}

std::string KmlFileName(const std::string& chosen) {
    return FileNameWithExtension(chosen, ".kml");
}

std::string FileNameWithExtension(const std::string& chosen, const std::string& extension) {
    const std::string present = FileNameExtension(chosen);
    if (FoldAsciiCase(present) == FoldAsciiCase(extension)) {
        return chosen;
    }
    return chosen.substr(0, chosen.size() - present.size()) + extension;
}

}  // namespace ortholay
