/*
 * Lists the world files of a folder and builds the href prefixes that overlays use to reach the
 * photographs. ListWorldFiles scans the folder directly, keeps the names that end in ".jgw" in any
 * case, and sorts them in a fixed order. HrefPrefixRelativeTo writes the photograph folder
 * relative to the saved document, and falls back to HrefPrefixForFolder when no relative path
 * exists.
 */
#include "app/folder_listing.h"

#include <algorithm>
#include <dirent.h>
#include <cstring>
#include <filesystem>
#include <strings.h>

namespace ortholay {

namespace {

// Any name of four or more bytes ending in ".jgw" in any case matches, for example "A01.JGW".
bool MatchesWorldFilePattern(const char* name) {
    const std::size_t length = std::strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".jgw") == 0;
}

}  // namespace

std::vector<std::string> ListWorldFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    // An empty folder yields an empty list rather than the current directory's files.
    if (folder.empty() || dir == nullptr) {
        if (dir != nullptr) {
            ::closedir(dir);
        }
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (MatchesWorldFilePattern(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // The order a case-insensitive file system returns names in: sorted
    // without regard to case (ties kept apart by their bytes, so the order
    // is the same on every run).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int folded = strcasecmp(a.c_str(), b.c_str());
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

std::string HrefPrefixForFolder(const std::string& folder) {
    if (folder == "/") {
        return "/";
    }
    return folder + "/";
}

std::string HrefPrefixRelativeTo(const std::string& folder, const std::string& documentPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path documentFolder = fs::absolute(fs::path(documentPath), error).parent_path();
    const fs::path from = fs::weakly_canonical(documentFolder, error);
    const fs::path to = fs::weakly_canonical(fs::absolute(fs::path(folder), error), error);
    const fs::path relative = to.lexically_relative(from);
    // An empty relative path means none could be formed, so the folder's own prefix is used.
    if (relative.empty()) {
        return HrefPrefixForFolder(folder);
    }
    // When the photographs sit beside the document, the prefix is empty and the hrefs are bare
    // file names.
    if (relative == ".") {
        return "";
    }
    return relative.generic_string() + "/";
}

}  // namespace ortholay
