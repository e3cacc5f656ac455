#include "run/folder_listing.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/error.h"
#include "common/platform.h"

namespace ortholay {

namespace {

// Compares ASCII letters without regard to case, as the C locale does; the
// bytes of other characters as they are.
int CompareIgnoringCase(const std::string& a, const std::string& b) {
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = fold(static_cast<unsigned char>(a[i]));
        const int y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x - y;
        }
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool MatchesWorldFilePattern(const std::string& name) {
    return name.size() >= 4 && CompareIgnoringCase(name.substr(name.size() - 4), ".jgw") == 0;
}

}  // namespace

std::vector<std::string> ListWorldFiles(const std::string& folder) {
    std::vector<std::string> entries;
    if (folder.empty() || platform::ListFolder(folder, &entries) != 0) {
        throw FileOpenError(folder);
    }
    std::vector<std::string> names;
    for (std::string& entry : entries) {
        if (MatchesWorldFilePattern(entry)) {
            names.push_back(std::move(entry));
        }
    }
    // The order a case-insensitive file system returns names in: sorted
    // without regard to case (ties kept apart by their bytes, so the order
    // is the same on every run).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int folded = CompareIgnoringCase(a, b);
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

void CheckFolderListable(const std::string& folder) {
    if (!platform::CanListFolder(folder)) {
        throw FileOpenError(folder);
    }
}

std::string HrefPrefixForFolder(const std::string& folder) {
    return platform::FolderHrefPrefix(folder);
}

std::string UrlPrefixForFolder(const std::string& folder) {
    return platform::FolderUrlPrefix(folder);
}

std::string HrefPrefixRelativeTo(const std::string& folder, const std::string& documentPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path documentFolder =
        fs::absolute(platform::PathFromUtf8(documentPath), error).parent_path();
    const fs::path from = fs::weakly_canonical(documentFolder, error);
    const fs::path to =
        fs::weakly_canonical(fs::absolute(platform::PathFromUtf8(folder), error), error);
    const fs::path relative = to.lexically_relative(from);
    if (relative.empty()) {
        return UrlPrefixForFolder(folder);
    }
    if (relative == ".") {
        return "";
    }
    return platform::Utf8FromPath(relative, true) + "/";
}

}  // namespace ortholay
